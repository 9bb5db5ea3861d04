#pragma once

#include <cstddef>

namespace quilltap::util {

// The most bytes one output line of a child (an agent run, a set-up command) may hold; a longer
// line is cut (util::utf8_cut) and the rest goes on as the next line.
inline constexpr std::size_t kOutputLineBytes = std::size_t{64} * 1024;

}  // namespace quilltap::util
