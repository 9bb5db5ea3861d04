#pragma once

#include <cstddef>
#include <string_view>

namespace quilltap::util {

// The most bytes one output line of a child (an agent run, a set-up command) may hold; a longer
// line is cut and the rest goes on as the next line.
inline constexpr std::size_t kOutputLineBytes = std::size_t{64} * 1024;

// Where to cut `text` so the first part holds at most `limit` bytes: `limit` moved back to the
// start of the UTF-8 sequence it would split (never by more than three bytes), or the whole
// size when the text fits.
std::size_t utf8_cut(std::string_view text, std::size_t limit);

}  // namespace quilltap::util
