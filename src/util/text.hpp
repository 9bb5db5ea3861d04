#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quilltap::util {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Trims White_Space code points from UTF-8 text. Decoding stops at the first byte that is not
// valid UTF-8, so invalid text is never cut into. Pure; any thread.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// ASCII-only lower-casing.
std::string ascii_lower(std::string_view text);

}  // namespace quilltap::util
