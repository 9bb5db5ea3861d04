#pragma once

#include <cstddef>
#include <span>

namespace quilltap::platform {

// Fills `out` from the operating system's random source. Any thread. Aborts when the source
// cannot be read at all (there is nothing safe to fall back to).
void fill_random(std::span<unsigned char> out);

}  // namespace quilltap::platform
