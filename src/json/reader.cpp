/*
 * Walks JSON text held in memory by moving one byte offset forward, and stops for good at the
 * first failure, which is stored with its position. Scalar reads, container steps and whole-value
 * reads share that offset, a depth count and the stored error. A container is opened with
 * begin_object or begin_array, then next_key or next_element is called until `has` is false, and
 * one value must be read or skipped between two steps. value_at runs these loops itself and
 * recurses, building a Value or only checking. Line and column are worked out from the offset only
 * when a failure is recorded.
 */
#include "json/reader.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "json/string_scan.hpp"
#include "json/writer.hpp"
#include "util/utf8.hpp"

namespace quilltap::json {

namespace {

// 0: plain; 1: quote; 2: backslash; 3: control character; 4: start of a multi-byte sequence.
constexpr auto kStringClass = [] {
  // The array is wrapped in a struct because a function cannot return a bare array by value.
  struct Table {
    unsigned char v[256];
  } t{};
  // 0x7F is not in this range and stays plain, as JSON allows it unescaped.
  for (int i = 0; i < 0x20; ++i) {
    t.v[i] = 3;
  }
  t.v[static_cast<unsigned char>('"')] = 1;
  t.v[static_cast<unsigned char>('\\')] = 2;
  // Bytes that can never start a valid sequence get class 4 too; whether the sequence is valid is
  // decided where the string is scanned.
  for (int i = 0x80; i < 0x100; ++i) {
    t.v[i] = 4;
  }
  return t;
}();

constexpr std::string_view kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";

// Gives 0 to 15 for a digit in either case ('b' is 11), and -1 for any other byte, so callers must
// test the sign before using the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string ReadError::text() const {
  if (!position) {
    return message;
  }
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

// `path` is not carried into the Error, so a caller that needs it must take it from the ReadError.
Error ReadError::to_error() const {
  return make_error(std::string(syntax ? kSyntaxError : kDataError), text());
}

Position Reader::position_at(std::string_view text, std::size_t consumed) {
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = consumed - line_start;
  return p;
}

// Keeps the first failure: a later one, raised while callers unwind, must not replace the message
// and position of the real cause. It returns false in both cases so that callers can fail and
// return in one statement.
bool Reader::fail_at(std::size_t consumed, std::string_view message, bool syntax) {
  if (failed_) {
    return false;
  }
  failed_ = true;
  error_.message = std::string(message);
  error_.syntax = syntax;
  // The "here" variants pass pos_ + 1, which is one too many when the offset is already at the end
  // of the text, so the count is capped.
  error_.position = position_at(text_, consumed < text_.size() ? consumed : text_.size());
  return false;
}

bool Reader::fail_syntax_here(std::string_view message) { return fail_at(pos_ + 1, message, true); }

bool Reader::fail_syntax(std::string_view message) { return fail_at(pos_, message, true); }

// Meant for use after the offending scalar was consumed: in `{"a":5}` the offset is then 6, and
// column 6 is the digit.
bool Reader::fail_data(std::string message) { return fail_at(pos_, message, false); }

bool Reader::fail_data_here(std::string message) { return fail_at(pos_ + 1, message, false); }

bool Reader::fail_eof_value() { return fail_syntax("EOF while parsing a value"); }

// Whitespace is consumed but the returned byte is not, so calling it again gives the same answer.
// After a result of 0 or more, text_[pos_] may be read without a bounds check, which the number
// and container code relies on.
int Reader::peek() {
  const std::size_t n = text_.size();
  while (pos_ < n) {
    const char c = text_[pos_];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++pos_;
      continue;
    }
    // Without the cast a byte such as 0xFF could turn negative and be taken for the end of the
    // text.
    return static_cast<unsigned char>(c);
  }
  return -1;
}

// `out` is changed only on success.
bool Reader::read_string(std::string& out) {
  std::string_view view;
  std::string scratch;
  if (!read_string(view, scratch)) {
    return false;
  }
  // If the string had escapes, its decoded bytes already sit in the local scratch and can be
  // moved; otherwise the view points into the text and has to be copied.
  if (!scratch.empty() && view.data() == scratch.data()) {
    out = std::move(scratch);
  } else {
    out.assign(view);
  }
  return true;
}

// Works in two passes over one pointer: the first looks for the closing quote without copying, and
// the second starts at the first backslash and builds the decoded string in `scratch`. In the
// second case the view holds only until the caller changes or reuses `scratch`. pos_ stays on the
// opening quote until the string ends or fails.
bool Reader::read_string(std::string_view& out, std::string& scratch) {
  if (failed_) {
    return false;
  }
  const int c = peek();
  if (c != '"') {
    return c < 0 ? fail_eof_value() : fail_syntax_here("expected string");
  }
  const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
  const auto* end = base + text_.size();
  const auto* start = base + pos_ + 1;
  const auto* p = start;
  // Fast path: no escape, the view points into the text. Plain runs go eight bytes a step.
  while (p < end) {
    p += detail::plain_prefix_length(p, end, utf8_known_valid_);
    if (p >= end) {
      break;
    }
    // A plain byte at this point would also leave the loop below, which is harmless, because the
    // copying pass handles plain bytes as well.
    const unsigned char cls = kStringClass.v[*p];
    if (cls == 1) {
      out = std::string_view(reinterpret_cast<const char*>(start),
                             static_cast<std::size_t>(p - start));
      // Steps past the closing quote: for `"ab"` at offset 0, p stops at 3, the view has 2 bytes
      // and pos_ becomes 4.
      pos_ = static_cast<std::size_t>(p - base) + 1;
      return true;
    }
    if (cls == 4) {
      // Stepping by one byte may land inside a sequence, which does no harm here: continuation
      // bytes are also class 4 and are stepped over the same way.
      if (utf8_known_valid_) {
        ++p;
        continue;
      }
      const std::size_t n = util::utf8_sequence_length(p, end);
      if (n == 0) {
        // The offset is moved to the bad byte first, so that the reported column is that byte and
        // not the opening quote.
        pos_ = static_cast<std::size_t>(p - base);
        return fail_syntax_here("invalid UTF-8 in string");
      }
      p += n;
      continue;
    }
    if (cls == 3) {
      pos_ = static_cast<std::size_t>(p - base);
      return fail_syntax_here(kControlInString);
    }
    break;  // backslash
  }
  // The loop ends either at the end of the text or on a backslash; only the first is an error.
  if (p >= end) {
    pos_ = text_.size();
    return fail_syntax("EOF while parsing a string");
  }
  // Takes over what the first pass accepted and drops anything left in `scratch` from an earlier
  // string.
  scratch.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  const auto at = [&](const unsigned char* q) { return static_cast<std::size_t>(q - base); };
  // Reads exactly four hex digits and leaves q behind them. On a failure it has already set pos_
  // and the error, so callers just return false.
  const auto read_hex4 = [&](const unsigned char*& q, unsigned& value) -> bool {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (q >= end) {
        pos_ = text_.size();
        return fail_syntax("EOF while parsing a string");
      }
      const int h = hex_value(static_cast<char>(*q));
      if (h < 0) {
        pos_ = at(q);
        return fail_syntax_here("invalid escape");
      }
      value = value * 16 + static_cast<unsigned>(h);
      ++q;
    }
    return true;
  };
  while (p < end) {
    const unsigned char cls = kStringClass.v[*p];
    if (cls == 0 || (cls == 4 && utf8_known_valid_)) {
      // The byte at p is known to belong to the run, so the search starts one further on and adds
      // it back. The run is therefore at least 1 long and the loop always advances.
      const std::size_t run = detail::plain_prefix_length(p + 1, end, utf8_known_valid_) + 1;
      scratch.append(reinterpret_cast<const char*>(p), run);
      p += run;
      continue;
    }
    if (cls == 1) {
      // The view is taken only now, because an earlier append could have moved the buffer of
      // `scratch`.
      out = scratch;
      pos_ = at(p) + 1;
      return true;
    }
    if (cls == 3) {
      pos_ = at(p);
      return fail_syntax_here(kControlInString);
    }
    if (cls == 4) {
      const std::size_t n = util::utf8_sequence_length(p, end);
      if (n == 0) {
        pos_ = at(p);
        return fail_syntax_here("invalid UTF-8 in string");
      }
      scratch.append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    }
    // Escape.
    ++p;
    if (p >= end) {
      pos_ = text_.size();
      return fail_syntax("EOF while parsing a string");
    }
    const unsigned char e = *p;
    ++p;
    switch (e) {
      case '"':
        scratch.push_back('"');
        break;
      case '\\':
        scratch.push_back('\\');
        break;
      case '/':
        scratch.push_back('/');
        break;
      case 'b':
        scratch.push_back('\b');
        break;
      case 'f':
        scratch.push_back('\f');
        break;
      case 'n':
        scratch.push_back('\n');
        break;
      case 'r':
        scratch.push_back('\r');
        break;
      case 't':
        scratch.push_back('\t');
        break;
      case 'u': {
        unsigned cp = 0;
        if (!read_hex4(p, cp)) {
          return false;
        }
        // A low surrogate means something only right after a high one, and that case is consumed
        // below.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          // p is already past the last hex digit, so one step back makes the error point at that
          // digit.
          pos_ = at(p) - 1;
          return fail_syntax_here("lone surrogate in \\u escape");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // The length is tested first so that p[0] and p[1] are inside the text. Input that ends
          // here is reported as a lone surrogate, not as an end of input.
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u') {
            pos_ = at(p) - 1;
            return fail_syntax_here("lone surrogate in \\u escape");
          }
          p += 2;
          unsigned low = 0;
          if (!read_hex4(p, low)) {
            return false;
          }
          if (low < 0xDC00 || low > 0xDFFF) {
            pos_ = at(p) - 1;
            return fail_syntax_here("lone surrogate in \\u escape");
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        util::append_utf8(scratch, static_cast<char32_t>(cp));
        break;
      }
      default:
        pos_ = at(p) - 1;
        return fail_syntax_here("invalid escape");
    }
  }
  pos_ = text_.size();
  return fail_syntax("EOF while parsing a string");
}

// Checks the JSON grammar byte by byte and adds up the integer part on the way; the literal is
// converted to a double only if it has a fraction or exponent or does not fit 64 bits. What
// follows the number is not checked: `12x` reads as 12 and the next step meets the x.
bool Reader::read_number(Number& out) {
  if (failed_) {
    return false;
  }
  const int c0 = peek();
  if (c0 < 0) {
    return fail_eof_value();
  }
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) {
    return fail_eof_value();
  }
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (text_[pos_] == '0') {
    ++pos_;
    // A zero must be the whole integer part, so `01` and `-012` are refused while `0.5` goes on.
    if (pos_ < n && is_digit(text_[pos_])) {
      return fail_syntax_here("invalid number");
    }
  } else if (is_digit(text_[pos_])) {
    while (pos_ < n && is_digit(text_[pos_])) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, as unsigned arithmetic would wrap silently. With magnitude
      // 1844674407370955161 a next digit of 5 still fits and gives the 64-bit maximum, while a 6
      // sets overflow. The digits are consumed either way, so that the literal is complete for the
      // conversion to double.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
      } else {
        magnitude = magnitude * 10 + d;
      }
      ++pos_;
    }
  } else {
    return negative ? fail_syntax_here("invalid number") : fail_syntax_here("expected value");
  }
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) {
      return fail_eof_value();
    }
    if (!is_digit(text_[pos_])) {
      return fail_syntax_here("invalid number");
    }
    while (pos_ < n && is_digit(text_[pos_])) {
      ++pos_;
    }
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) {
      ++pos_;
    }
    if (pos_ >= n) {
      return fail_eof_value();
    }
    if (!is_digit(text_[pos_])) {
      return fail_syntax_here("invalid number");
    }
    while (pos_ < n && is_digit(text_[pos_])) {
      ++pos_;
    }
  }
  if (!is_float && !overflow) {
    if (!negative) {
      out.kind = Number::Kind::kUnsigned;
      out.u = magnitude;
      return true;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (magnitude <= kMinMagnitude) {
      out.kind = Number::Kind::kSigned;
      // A magnitude of 2^63 does not fit a positive int64, so it cannot be cast and negated and is
      // mapped to the minimum directly. A larger negative integer falls through and becomes a
      // double.
      out.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
      return true;
    }
  }
  const std::string_view lit = text_.substr(start, pos_ - start);
  double value = 0.0;
  // from_chars does not depend on the locale and takes a leading minus, so the literal can be
  // passed as it stands.
  const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal exponent of the first significant digit.
    std::size_t i = negative ? 1 : 0;
    // Decimal exponent of the first nonzero digit: 2 for `123`, 0 for `1.5`, -3 for `0.0012`.
    long significant = 0;
    bool found = false;
    std::size_t k = i;
    while (k < lit.size() && is_digit(lit[k])) {
      ++k;
    }
    for (std::size_t j = i; j < k; ++j) {
      if (lit[j] != '0') {
        significant = static_cast<long>(k - j) - 1;
        found = true;
        break;
      }
    }
    if (k < lit.size() && lit[k] == '.') {
      std::size_t j = k + 1;
      long place = -1;
      while (j < lit.size() && is_digit(lit[j])) {
        if (!found && lit[j] != '0') {
          significant = place;
          found = true;
        }
        --place;
        ++j;
      }
      k = j;
    }
    long exponent = 0;
    if (k < lit.size() && (lit[k] == 'e' || lit[k] == 'E')) {
      ++k;
      bool exp_negative = false;
      // lit[k] exists, because the scan above required a digit after the exponent letter and its
      // sign.
      if (lit[k] == '+' || lit[k] == '-') {
        exp_negative = lit[k] == '-';
        ++k;
      }
      for (; k < lit.size(); ++k) {
        // Stops adding digits once the exponent has nine of them, so it stays below 10^9 and fits
        // even a 32-bit long.
        if (exponent < 100000000) {
          exponent = exponent * 10 + (lit[k] - '0');
        }
      }
      if (exp_negative) {
        exponent = -exponent;
      }
    }
    // The value is known to be out of range, so the sum is far from zero and its sign is enough.
    // `123e400` gives 2 + 400 and is refused; `0.0012e-400` gives -3 - 400 and becomes zero with
    // the sign of the literal.
    if (found && significant + exponent > 0) {
      return fail_syntax("number out of range");
    }
    value = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) {
    return fail_syntax("invalid number");
  }
  out.kind = Number::Kind::kFloat;
  out.f = value;
  return true;
}

// Takes the whole word from its first letter, although callers have already seen that letter. It
// does not look at the byte behind the word: `nullx` passes here and the x is refused by whatever
// reads next.
bool Reader::expect_literal(std::string_view word) {
  for (char ch : word) {
    if (pos_ >= text_.size()) {
      return fail_eof_value();
    }
    if (text_[pos_] != ch) {
      return fail_syntax_here("expected ident");
    }
    ++pos_;
  }
  return true;
}

// `out` is set from the first letter alone, so it means nothing when the call returns false.
bool Reader::read_bool(bool& out) {
  if (failed_) {
    return false;
  }
  const int c = peek();
  if (c == 't') {
    out = true;
    return expect_literal("true");
  }
  if (c == 'f') {
    out = false;
    return expect_literal("false");
  }
  return c < 0 ? fail_eof_value() : fail_syntax_here("expected value");
}

bool Reader::read_null() {
  if (failed_) {
    return false;
  }
  const int c = peek();
  if (c == 'n') {
    return expect_literal("null");
  }
  return c < 0 ? fail_eof_value() : fail_syntax_here("expected value");
}

// Expects pos_ on the opening bracket, and tests the depth before consuming it so that the error
// points at the bracket. With 127 levels open, the next bracket fails.
bool Reader::enter() {
  if (depth_ >= kMaxDepth) {
    return fail_syntax_here("recursion limit exceeded");
  }
  ++depth_;
  ++pos_;
  return true;
}

bool Reader::begin_container(char open) {
  if (failed_) {
    return false;
  }
  const int c = peek();
  if (c != open) {
    return c < 0 ? fail_eof_value() : fail_syntax_here("expected value");
  }
  return enter();
}

bool Reader::begin_object() { return begin_container('{'); }

bool Reader::begin_array() { return begin_container('['); }

// Finds out whether another item follows, without reading it. The closing byte is accepted before
// the first item (an empty container) and after an item, but not after a comma.
Reader::ItemStep Reader::next_item(bool first, char close, std::string_view eof_message,
                                   std::string_view separator_message,
                                   bool eof_after_comma_is_ours) {
  if (failed_) {
    return ItemStep::kFailed;
  }
  int c = peek();
  if (c < 0) {
    fail_syntax(eof_message);
    return ItemStep::kFailed;
  }
  if (c == close) {
    ++pos_;
    // Gives back the level that enter() took. Leaving a container before this point keeps its
    // level counted.
    --depth_;
    return ItemStep::kClosed;
  }
  if (!first) {
    if (c != ',') {
      fail_syntax_here(separator_message);
      return ItemStep::kFailed;
    }
    ++pos_;
    c = peek();
    // Decides who reports text that ends after a comma: `{"a":1,` fails here with the object
    // message, while `[1,` returns kItem and fails in the read of the value.
    if (c < 0 && eof_after_comma_is_ours) {
      fail_syntax(eof_message);
      return ItemStep::kFailed;
    }
    if (c == close) {
      fail_syntax_here("trailing comma");
      return ItemStep::kFailed;
    }
  }
  return ItemStep::kItem;
}

// The result and `has` must be read together: false is a failure, true without `has` is a closed
// object, and true with `has` means that a key and its colon were consumed. The key may point into
// `scratch`, so it must be used or copied before the next call.
bool Reader::next_key(bool first, std::string_view& key, std::string& scratch, bool& has) {
  // After a comma an object reports its own end of input; an array leaves it to the value.
  const ItemStep step =
      next_item(first, '}', "EOF while parsing an object", "expected `,` or `}`", true);
  has = step == ItemStep::kItem;
  if (step != ItemStep::kItem) {
    return step == ItemStep::kClosed;
  }
  if (peek() != '"') {
    return fail_syntax_here("key must be a string");
  }
  if (!read_string(key, scratch)) {
    return false;
  }
  const int c = peek();
  if (c != ':') {
    return c < 0 ? fail_syntax("EOF while parsing an object") : fail_syntax_here("expected `:`");
  }
  ++pos_;
  return true;
}

bool Reader::next_element(bool first, bool& has) {
  const ItemStep step =
      next_item(first, ']', "EOF while parsing a list", "expected `,` or `]`", false);
  has = step == ItemStep::kItem;
  return step != ItemStep::kFailed;
}

// `c` must be the byte peek() has just returned, as it picks the branch without looking again. A
// null `out` runs the same checks and stores nothing. Recursion is bounded by the depth limit in
// enter().
bool Reader::value_at(Value* out, int c) {
  switch (c) {
    case '{': {
      if (!begin_object()) {
        return false;
      }
      Value::object_t* obj = nullptr;
      if (out != nullptr) {
        *out = Value::object();
        obj = &out->get_ref<Value::object_t&>();
      }
      std::string scratch;
      std::string_view key;
      for (bool first = true;; first = false) {
        bool has = false;
        if (!next_key(first, key, scratch, has)) {
          return false;
        }
        if (!has) {
          return true;
        }
        Value* slot = nullptr;
        if (obj != nullptr) {
          // For a repeated key this resets the existing member to null before the new value is
          // read into it, so no part of the earlier value survives. The slot stays valid during
          // the recursion, because nothing else is inserted into this object meanwhile.
          slot = &obj->insert_or_assign(std::string(key), Value()).first->second;
        }
        if (!value_at(slot, peek())) {
          return false;
        }
      }
    }
    case '[': {
      if (!begin_array()) {
        return false;
      }
      Value::array_t* arr = nullptr;
      if (out != nullptr) {
        *out = Value::array();
        arr = &out->get_ref<Value::array_t&>();
      }
      for (bool first = true;; first = false) {
        bool has = false;
        if (!next_element(first, has)) {
          return false;
        }
        if (!has) {
          return true;
        }
        Value* slot = nullptr;
        if (arr != nullptr) {
          arr->emplace_back();
          // Taken after emplace_back, which may move the whole array; the pointer is not kept
          // beyond this round.
          slot = &arr->back();
        }
        if (!value_at(slot, peek())) {
          return false;
        }
      }
    }
    case '"': {
      std::string_view view;
      std::string scratch;
      if (!read_string(view, scratch)) {
        return false;
      }
      if (out != nullptr) {
        *out = std::string(view);
      }
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!read_bool(b)) {
        return false;
      }
      if (out != nullptr) {
        *out = b;
      }
      return true;
    }
    case 'n':
      if (!read_null()) {
        return false;
      }
      if (out != nullptr) {
        *out = nullptr;
      }
      return true;
    case -1:
      return fail_eof_value();
    default: {
      if (c != '-' && !(c >= '0' && c <= '9')) {
        return fail_syntax_here("expected value");
      }
      Number num;
      if (!read_number(num)) {
        return false;
      }
      if (out != nullptr) {
        // The kind decides the stored type, so integers keep all their 64 bits and do not pass
        // through a double.
        switch (num.kind) {
          case Number::Kind::kUnsigned:
            *out = num.u;
            break;
          case Number::Kind::kSigned:
            *out = num.i;
            break;
          case Number::Kind::kFloat:
            *out = num.f;
            break;
        }
      }
      return true;
    }
  }
}

// Malformed text fails with the same message and position as in read_value, since both use the
// same walk.
bool Reader::skip_value() {
  if (failed_) {
    return false;
  }
  return value_at(nullptr, peek());
}

// After a failure `out` may hold the part that was built so far.
bool Reader::read_value(Value& out) {
  if (failed_) {
    return false;
  }
  return value_at(&out, peek());
}

// Call it after the top-level value; without it, text such as `{} x` would be accepted.
bool Reader::finish() {
  if (failed_) {
    return false;
  }
  if (peek() >= 0) {
    return fail_syntax_here("trailing characters");
  }
  return true;
}

// Scalars are read in full and not judged by their first byte, so a malformed one is reported as a
// syntax error and not as a wrong type.
bool Reader::describe_next(std::string& out) {
  if (failed_) {
    return false;
  }
  const int c = peek();
  switch (c) {
    case '{':
      out = "map";
      return true;
    case '[':
      out = "sequence";
      return true;
    case '"': {
      std::string_view view;
      std::string scratch;
      if (!read_string(view, scratch)) {
        return false;
      }
      out = "string ";
      append_quoted(out, view);
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!read_bool(b)) {
        return false;
      }
      out = b ? "boolean `true`" : "boolean `false`";
      return true;
    }
    case 'n':
      if (!read_null()) {
        return false;
      }
      out = "null";
      return true;
    case -1:
      return fail_eof_value();
    default: {
      if (c != '-' && !(c >= '0' && c <= '9')) {
        return fail_syntax_here("expected value");
      }
      Number num;
      if (!read_number(num)) {
        return false;
      }
      switch (num.kind) {
        case Number::Kind::kUnsigned:
          out = "integer `" + std::to_string(num.u) + "`";
          break;
        case Number::Kind::kSigned:
          out = "integer `" + std::to_string(num.i) + "`";
          break;
        case Number::Kind::kFloat:
          out = "floating point `" + format_double(num.f) + "`";
          break;
      }
      return true;
    }
  }
}

// Works on a built value, so there is nothing to consume and no way to fail. Both integer types
// give the same wording.
std::string describe_value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + format_double(value.get<double>()) + "`";
    case Value::value_t::string: {
      std::string out = "string ";
      append_quoted(out, value.get_ref<const Value::string_t&>());
      return out;
    }
    case Value::value_t::object:
      return "map";
    case Value::value_t::array:
    case Value::value_t::binary:
      return "sequence";
  }
  return "null";
}

}  // namespace quilltap::json
