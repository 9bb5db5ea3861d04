#pragma once

#include <cstddef>

namespace quilltap::json::detail {

// Length of the valid UTF-8 sequence starting at p (lead byte >= 0x80), or 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  const auto avail = static_cast<std::size_t>(end - p);
  const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return (avail >= 2 && cont(p[1])) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3 || !cont(p[1]) || !cont(p[2])) {
      return 0;
    }
    if (b0 == 0xE0 && p[1] < 0xA0) {
      return 0;
    }
    if (b0 == 0xED && p[1] > 0x9F) {
      return 0;
    }
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) {
      return 0;
    }
    if (b0 == 0xF0 && p[1] < 0x90) {
      return 0;
    }
    if (b0 == 0xF4 && p[1] > 0x8F) {
      return 0;
    }
    return 4;
  }
  return 0;
}

}  // namespace quilltap::json::detail
