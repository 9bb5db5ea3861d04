#pragma once

// Finding the next byte of a JSON string that needs a closer look (a quote, a backslash, a control
// byte, and optionally any byte of 0x80 or more), eight bytes a step. Pure.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quilltap::json::detail {

// Offset of the first byte in [p, end) that is a quote, a backslash or below 0x20, or (unless
// `high_is_plain`) 0x80 or more; end - p when there is none.
inline std::size_t plain_prefix_length(const unsigned char* p, const unsigned char* end,
                                       bool high_is_plain) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const unsigned char* const start = p;
  // Each term flags its lowest matching byte exactly (a borrow only starts at a matching byte),
  // so the lowest flag of their union is the first byte to look at.
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    const std::uint64_t high = high_is_plain ? 0 : (w & kHigh);
    const std::uint64_t flags =
        has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | below_space | high;
    if (flags != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(p - start) +
               static_cast<std::size_t>(std::countr_zero(flags) / 8);
      }
      break;
    }
    p += 8;
  }
  for (; p < end; ++p) {
    const unsigned char b = *p;
    if (b == '"' || b == '\\' || b < 0x20 || (!high_is_plain && b >= 0x80)) {
      break;
    }
  }
  return static_cast<std::size_t>(p - start);
}

}  // namespace quilltap::json::detail
