/*
 * Trims and lower-cases UTF-8 text. The trim functions return views into the caller's text, which
 * must outlive them, while ascii_lower() returns a copy.
 */
#include "util/text.hpp"

#include "util/utf8.hpp"

namespace quilltap::util {

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = decode_utf8(text, pos);
    if (!decoded || !is_unicode_white_space(decoded->value)) {
      break;
    }
    pos += decoded->length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Walk back to the lead byte of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto decoded = decode_utf8(text, start);
    // The sequence must end exactly at `end`; otherwise stray continuation bytes follow it and
    // trimming stops. For `a` plus U+00A0 (61 C2 A0), start walks from 2 to 1, two bytes decode,
    // and end becomes 1.
    if (!decoded || start + decoded->length != end || !is_unicode_white_space(decoded->value)) {
      break;
    }
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters are outside this range, so UTF-8 stays intact.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace quilltap::util
