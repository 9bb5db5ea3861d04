#include "shell/app_icon.hpp"

#include <cmath>
#include <cstdlib>

namespace quilltap::shell {
namespace {

struct Colour {
  std::uint8_t r, g, b;
};

constexpr Colour kTile{255, 255, 255};
constexpr Colour kCup{243, 229, 204};
constexpr Colour kRim{139, 94, 60};
constexpr Colour kPrompt{74, 53, 38};

void put(std::vector<std::uint8_t>& px, int x, int y, Colour c, std::uint8_t alpha = 255) {
  if (x < 0 || y < 0 || x >= kAppIconSize || y >= kAppIconSize) {
    return;
  }
  const std::size_t at = (static_cast<std::size_t>(y) * kAppIconSize + x) * 4;
  px[at] = c.r;
  px[at + 1] = c.g;
  px[at + 2] = c.b;
  px[at + 3] = alpha;
}

// Inside a rounded square tile of radius 6.
bool in_tile(int x, int y) {
  constexpr int kRadius = 6;
  const int cx =
      x < kRadius ? kRadius : (x > kAppIconSize - 1 - kRadius ? kAppIconSize - 1 - kRadius : x);
  const int cy =
      y < kRadius ? kRadius : (y > kAppIconSize - 1 - kRadius ? kAppIconSize - 1 - kRadius : y);
  const int dx = x - cx;
  const int dy = y - cy;
  return dx * dx + dy * dy <= kRadius * kRadius;
}

}  // namespace

std::vector<std::uint8_t> app_icon_rgba() {
  std::vector<std::uint8_t> px(kAppIconBytes, 0);
  for (int y = 0; y < kAppIconSize; ++y) {
    for (int x = 0; x < kAppIconSize; ++x) {
      if (in_tile(x, y)) {
        put(px, x, y, kTile);
      }
    }
  }
  // The cup: a bowl from row 10 to 22, narrowing towards the bottom, with a brown rim.
  for (int y = 10; y <= 22; ++y) {
    const int inset = (y - 10) / 3;
    for (int x = 6 + inset; x <= 23 - inset; ++x) {
      const bool edge = y == 10 || y == 22 || x == 6 + inset || x == 23 - inset;
      put(px, x, y, edge ? kRim : kCup);
    }
  }
  // The handle: a ring on the right side.
  for (int y = 12; y <= 18; ++y) {
    for (int x = 23; x <= 28; ++x) {
      const double d = std::hypot(x - 23.5, y - 15.0);
      if (d >= 2.2 && d <= 3.6) {
        put(px, x, y, kRim);
      }
    }
  }
  // The saucer.
  for (int x = 3; x <= 28; ++x) {
    put(px, x, 24, kRim);
    if (x > 4 && x < 27) {
      put(px, x, 25, kRim);
    }
  }
  // The prompt on the surface: a chevron and an underscore.
  const int chevron[][2] = {{10, 13}, {11, 14}, {12, 15}, {11, 16}, {10, 17}};
  for (const auto& p : chevron) {
    put(px, p[0], p[1], kPrompt);
  }
  for (int x = 14; x <= 18; ++x) {
    put(px, x, 17, kPrompt);
  }
  return px;
}

}  // namespace quilltap::shell
