/*
 * Turns the raw text of a query into decoded key/value pairs, keeping only the keys the caller
 * declared. The text is split while still encoded and each half is decoded afterwards, so an
 * escaped "&" or "=" stays part of its key or value.
 */
#include "http/query.hpp"

#include "util/utf8.hpp"

namespace quilltap::http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the "%": for "%41", 0 + 2 < 3 holds and 4 * 16 + 1 gives "A",
    // while "%4" is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string plus;
  plus.reserve(text.size());
  for (char c : text) {
    // Done before the escapes are decoded, so that "%2B" still yields a real "+" and not a blank.
    plus.push_back(c == '+' ? ' ' : c);
  }
  std::string decoded = percent_decode(plus);
  if (util::is_valid_utf8(decoded)) {
    return decoded;
  }
  return util::lossy_utf8(decoded);
}

Result<std::map<std::string, std::string>> read_query(std::optional<std::string_view> query,
                                                      std::span<const std::string_view> keys) {
  std::map<std::string, std::string> out;
  if (!query) {
    return out;
  }
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      std::string key = form_decode(pair.substr(0, eq));
      std::string value =
          eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      bool declared = false;
      for (const auto k : keys) {
        if (k == key) {
          declared = true;
          break;
        }
      }
      if (declared) {
        // Compared after decoding: with "a" declared, "a=1&%61=2" fails. Undeclared keys never get
        // here and may repeat.
        if (out.contains(key)) {
          return make_error(std::string(kQueryError),
                            "Failed to deserialize query string: duplicate field `" + key + "`");
        }
        out.emplace(std::move(key), std::move(value));
      }
    }
    if (amp == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace quilltap::http
