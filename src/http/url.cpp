/*
 * Parses an absolute http or https URL into its parts and joins the parts back into text.
 * parse_url trims its input, then cuts it from left to right into scheme, authority, path, query
 * and fragment, and stops at the first error. The host goes through parse_host, which
 * percent-decodes it, maps it to ASCII and then decides between a domain and an IPv4 address;
 * bracketed text goes to the IPv6 parser instead. Parts are stored already encoded and normalized,
 * so request_url and href only have to concatenate them. Failures carry the code kUrlError and
 * differ by message.
 */
#include "http/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <vector>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quilltap::http {
namespace {

Result<Url> fail(std::string message) {
  return make_error(std::string(kUrlError), std::move(message));
}

// These tests compare ASCII ranges directly, so the locale has no say and no byte of a multi-byte
// UTF-8 character matches.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepts; anything else gives a meaningless number. Both cases
// work: 'b' and 'B' give 11.
int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The percent-encode sets of the standard, for bytes below 0x80 (every byte above is encoded).
enum class EncodeSet { kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// True when the byte must be written as %XX in the given part of the URL. '%' is in none of the
// sets, so escapes already present in the input pass through and are not encoded twice.
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) {
    return true;
  }
  const char c = static_cast<char>(b);
  const auto any = [c](std::string_view chars) { return chars.find(c) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::kFragment:
      return any(" \"<>`");
    case EncodeSet::kQuery:
      return any(" \"#<>");
    case EncodeSet::kSpecialQuery:
      return any(" \"#<>'");
    case EncodeSet::kPath:
      return any(" \"#<>?`{}");
    case EncodeSet::kUserinfo:
      return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

// Appends to `out` and works on single bytes, so a multi-byte character becomes one escape per
// byte: "é" (C3 A9) gives "%C3%A9".
void percent_encode(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (in_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
}

// A '%' without two hex digits after it is kept as it stands: "%4a%" gives "J%". The result may be
// any bytes, not necessarily UTF-8, which is why parse_host repairs it before going on.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- IPv4 -------------------------------------------------------------------------------------

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x" prefix).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) {
    return std::nullopt;
  }
  // The prefix picks the radix: "10" is 10, "010" is 8 and "0x10" is 16. A bare "0x" has no digits
  // left and counts as 0, while "08" fails because 8 is no octal digit.
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) {
      digit = hex_digit(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    }
    if (digit < 0) {
      return std::nullopt;
    }
    // Anything above 2^32 fails anyway; keep it from wrapping.
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + digit, 1ull << 40);
  }
  return value;
}

// Returns at least one part, so callers may use back() unchecked; "a." gives "a" and "". The parts
// are views into `text`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    parts.push_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) {
      return parts;
    }
    start = dot + 1;
  }
}

// Decides whether a host has to be an IPv4 address, judging by its last label alone; one trailing
// dot is ignored.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) {
      return false;
    }
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // All-digit labels count even where ipv4_number refuses them, so "1.08" goes to parse_ipv4 and
  // fails there instead of passing as a domain name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) {
    return true;
  }
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) {
    parts.pop_back();
  }
  if (parts.size() > 4) {
    return make_error(std::string(kUrlError), "invalid IPv4 address");
  }
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) {
      return make_error(std::string(kUrlError), "invalid IPv4 address");
    }
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      return make_error(std::string(kUrlError), "invalid IPv4 address");
    }
  }
  // With n parts the last may take 5 - n bytes: one part must be below 2^32, four parts leave it
  // below 256. The check for more than four parts above keeps this shift valid.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) {
    return make_error(std::string(kUrlError), "invalid IPv4 address");
  }
  std::uint64_t address = numbers.back();
  // Leading parts are placed from the top byte down, so part 0 is shifted by 24 bits and part 1 by
  // 16.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- IPv6 -------------------------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view input) {
  const auto bad = [] { return make_error(std::string(kUrlError), "invalid IPv6 address"); };
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  // Reads past the end yield -1, so lookahead needs no bounds check. The unsigned cast keeps a
  // 0xFF byte from looking like that end mark.
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Eight groups are filled and input remains. This also keeps the writes to `address` below in
    // range.
    if (piece == 8) return bad();
    if (at(p) == ':') {
      // A second "::" would leave the number of skipped groups ambiguous.
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_digit(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      // The digits just read as hex belong to a dotted IPv4 tail, so go back and read them again
      // as decimal.
      p -= static_cast<std::size_t>(length);
      // The tail fills two groups, so the last place it can start is group 6.
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return bad();
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return bad();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return bad();
          ++p;
        }
        // Two decimal numbers share one group: 192 then 168 gives 192 * 256 + 168 = 0xC0A8. The
        // index moves on after the second and the fourth number.
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(
            address[static_cast<std::size_t>(piece)] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon may not end the address; for "1::" the second colon is still there and the
      // next round takes it as the compression.
      if (at(p) == -1) return bad();
    } else if (at(p) != -1) {
      return bad();
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // The groups read after "::" sit right behind it and have to move to the end. For "1::2",
  // `compress` is 2 and `piece` is 3, so one swap exchanges group 2 with group 7 and leaves zeros
  // between.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(*compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  // Serialize: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1;
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // Elsewhere than at the start, the previous group has already written its own ':', so one
      // more completes the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = address[static_cast<std::size_t>(i)];
    std::string hex;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is always written: 0x00A0 gives "a0" and 0
      // gives "0".
      if (!hex.empty() || d != 0 || shift == 0) hex += kHex[d];
    }
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- Domains ----------------------------------------------------------------------------------

// UTS #46 to ASCII with the standard's flags: nontransitional, CheckBidi and CheckJoiners on,
// CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off.
Result<std::string> domain_to_ascii(const std::string& domain) {
  // An ASCII domain without a punycode label is only lower-cased.
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string lower = util::ascii_lower(domain);
    bool punycode = false;
    for (const auto label : split_dots(lower)) {
      punycode = punycode || label.starts_with("xn--");
    }
    // A name with an "xn--" label goes on to ICU even though it is ASCII, because the encoded
    // label has to be validated.
    if (!punycode) {
      if (lower.empty()) {
        return make_error(std::string(kUrlError), "invalid international domain name");
      }
      return lower;
    }
  }
  const auto bad = [] {
    return make_error(std::string(kUrlError), "invalid international domain name");
  };
  UErrorCode status = U_ZERO_ERROR;
  // Opened once, by the first name that needs it, and reused by later calls. C++ makes the
  // initialization of a function-local static thread-safe.
  static UIDNA* const idna = [] {
    UErrorCode open_status = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                               UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                           &open_status);
  }();
  if (idna == nullptr) {
    return bad();
  }
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  // A result too long for the buffer also ends here, as ICU reports the overflow through `status`.
  if (U_FAILURE(status)) {
    return bad();
  }
  // ICU reports label and length problems in `info.errors` whatever the options, so the checks
  // that are meant to be off are masked out here.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) {
    return bad();
  }
  out.resize(static_cast<std::size_t>(length));
  // A name can map to nothing, for example a lone soft hyphen.
  if (out.empty()) {
    return bad();
  }
  return out;
}

// Looks at the host after decoding and mapping, so it catches delimiters that were hidden as
// escapes, such as "%2F". '%' itself is refused too: "%2541" decodes once to "%41" and fails.
bool is_forbidden_domain_byte(unsigned char b) {
  if (b <= 0x20 || b == 0x7F) {
    return true;
  }
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(static_cast<char>(b)) != std::string_view::npos;
}

Result<std::string> parse_host(std::string_view input) {
  if (input.starts_with("[")) {
    if (!input.ends_with("]")) {
      return make_error(std::string(kUrlError), "invalid IPv6 address");
    }
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  const std::string domain = util::lossy_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii.ok()) {
    return ascii;
  }
  for (const char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return make_error(std::string(kUrlError), "invalid international domain name");
    }
  }
  // Tested after the mapping, so digits written as escapes or in full-width form are recognized as
  // an IPv4 address as well.
  if (ends_in_a_number(*ascii)) {
    return parse_ipv4(*ascii);
  }
  return ascii;
}

// ---- Path -------------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || util::ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const std::string lower = util::ascii_lower(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Builds the path segment by segment and resolves dot segments on the way: "/a/./b/../c" gives
// "/a/c".
std::string parse_path(std::string_view input) {
  // The leading "/" or "\" (if any) only starts the path.
  if (!input.empty() && (input[0] == '/' || input[0] == '\\')) {
    input.remove_prefix(1);
  }
  std::vector<std::string> segments;
  std::string buffer;
  for (std::size_t i = 0;; ++i) {
    const bool end = i == input.size();
    const bool slash = !end && (input[i] == '/' || input[i] == '\\');
    if (end || slash) {
      if (is_double_dot(buffer)) {
        // Going up from the root stays at the root, so "/../a" gives "/a".
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the very end leaves an empty segment to keep the trailing slash:
        // "/a/b/.." gives "/a/".
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer) && !slash) {
        segments.emplace_back();
      } else if (!is_single_dot(buffer)) {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
      continue;
    }
    // Bytes are encoded before the dot tests see them. '%' is left alone, so "%2e" reaches those
    // tests unchanged.
    percent_encode(buffer, input.substr(i, 1), EncodeSet::kPath);
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

}  // namespace

std::string Url::request_url() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) {
      out += ':';
      out += password;
    }
    out += '@';
  }
  out += host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  return out;
}

std::string Url::href() const {
  std::string out = request_url();
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

Result<Url> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, then every tab and line break.
  std::string text = util::lossy_utf8(raw);
  // Without the unsigned cast, bytes of multi-byte characters could be negative and would be
  // trimmed as if they were controls.
  const auto keep = [](char c) { return static_cast<unsigned char>(c) > 0x20; };
  const auto first = std::find_if(text.begin(), text.end(), keep);
  const auto last = std::find_if(text.rbegin(), text.rend(), keep).base();
  // When nothing is worth keeping, `first` is the end and `last` the beginning, hence the
  // comparison before the range is used.
  text = first < last ? std::string(first, last) : std::string();
  std::erase_if(text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  std::string_view input = text;

  // Scheme.
  if (input.empty() || !is_alpha(input[0])) {
    return fail("relative URL without a base");
  }
  std::size_t colon = 1;
  while (colon < input.size() &&
         (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
          input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') {
    return fail("relative URL without a base");
  }
  Url url;
  url.scheme = util::ascii_lower(input.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") {
    return fail("unsupported scheme " + url.scheme);
  }
  input.remove_prefix(colon + 1);

  // Any run of slashes and backslashes leads to the authority.
  while (!input.empty() && (input[0] == '/' || input[0] == '\\')) {
    input.remove_prefix(1);
  }
  // The authority ends at the first delimiter or at the end of the text. It must be cut off before
  // searching for '@', which may also occur in the path or query.
  const std::size_t authority_end = std::min(input.find_first_of("/\\?#"), input.size());
  std::string_view authority = input.substr(0, authority_end);
  input.remove_prefix(authority_end);

  // User info: everything before the last "@", earlier ones kept as "%40".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const auto split = info.find(':');
    // Only the first ':' separates name and password; later ones are encoded into the password, so
    // "a:b:c" gives "a" and "b%3Ac".
    percent_encode(url.username, info.substr(0, split), EncodeSet::kUserinfo);
    if (split != std::string_view::npos) {
      percent_encode(url.password, info.substr(split + 1), EncodeSet::kUserinfo);
    }
    authority.remove_prefix(at + 1);
    if (authority.empty()) {
      return fail("empty host");
    }
  }

  // Host and port: the port starts at the first ":" outside brackets.
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    // Colons inside brackets belong to an IPv6 address: in "[::1]:8080" only the last one starts
    // the port.
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_colon);
  if (host_text.empty()) {
    return fail("empty host");
  }
  auto host = parse_host(host_text);
  if (!host.ok()) {
    return host.error();
  }
  url.host = std::move(*host);
  if (port_colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(port_colon + 1);
    if (!std::all_of(digits.begin(), digits.end(), is_digit)) {
      return fail("invalid port number");
    }
    // A colon with nothing after it is allowed and means the default port.
    if (!digits.empty()) {
      std::uint64_t value = 0;
      for (const char c : digits) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so a long run of digits cannot overflow; leading zeros do no
        // harm, and "0080" is 80.
        if (value > 65535) {
          return fail("invalid port number");
        }
      }
      const std::uint64_t default_port = url.scheme == "http" ? 80 : 443;
      if (value != default_port) {
        url.port = static_cast<std::uint16_t>(value);
      }
    }
  }

  // Path, query, fragment.
  const std::size_t hash = input.find('#');
  if (hash != std::string_view::npos) {
    url.fragment.emplace();
    percent_encode(*url.fragment, input.substr(hash + 1), EncodeSet::kFragment);
    input = input.substr(0, hash);
  }
  const std::size_t question = input.find('?');
  if (question != std::string_view::npos) {
    // Set even when nothing follows the '?', so that request_url can write a bare "?" back.
    url.query.emplace();
    percent_encode(*url.query, input.substr(question + 1), EncodeSet::kSpecialQuery);
    input = input.substr(0, question);
  }
  url.path = parse_path(input);
  if (url.path.empty()) {
    url.path = "/";
  }
  return url;
}

}  // namespace quilltap::http
