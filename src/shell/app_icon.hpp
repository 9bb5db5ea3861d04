#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quilltap::shell {

inline constexpr int kAppIconSize = 32;
inline constexpr std::size_t kAppIconBytes = 4096;

// The program's 32 x 32 picture, for the window and the tray: a cream cup on a saucer whose
// surface shows a terminal prompt, on a white tile with rounded corners. A new copy of 4,096
// bytes, 4 per pixel in red, green, blue, alpha order, rows from the top. Pure.
std::vector<std::uint8_t> app_icon_rgba();

}  // namespace quilltap::shell
