#pragma once

#include <cstddef>
#include <optional>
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

// Decodes one UTF-8 scalar value at `pos`. Returns the value and its length in bytes, or nothing
// when the bytes there are not valid UTF-8 (overlong forms and surrogates included).
struct DecodedChar {
  char32_t value;
  std::size_t length;
};
std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos);

// Appends `c` as UTF-8.
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view text);

// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text (invalid bytes count one each).
std::size_t count_chars(std::string_view text);

// ASCII-only lower-casing.
std::string ascii_lower(std::string_view text);

}  // namespace quilltap::util
