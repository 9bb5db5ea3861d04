/*
 * Copies text code point by code point and replaces those that could disturb a line with visible
 * escapes. Bytes that do not decode take a separate path.
 */
#include "util/escape.hpp"

#include "util/utf8.hpp"

namespace quilltap::util {

namespace {

bool is_line_breaking(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string escape_control(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = decode_utf8(text, pos);
    if (!decoded) {
      const auto byte = static_cast<unsigned char>(text[pos]);
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
      ++pos;
      continue;
    }
    const char32_t c = decoded->value;
    if (!is_line_breaking(c)) {
      out.append(text.substr(pos, decoded->length));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\u";
      // Four digits are enough, since the highest code point escaped is U+2029.
      for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(kHex[(c >> shift) & 0x0F]);
      }
    }
    pos += decoded->length;
  }
  return out;
}

}  // namespace quilltap::util
