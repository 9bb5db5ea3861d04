#pragma once

// Finding the members of a JSON object's top level in its text, without building the value: a
// request body of any size can have one member changed at the cost of one copy. Pure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilltap::json {

// Where one member's value sits in the text: [begin, end).
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The value spans of every member named `key` (escapes in names decoded) at the top level of
// `text`, in text order; nothing when `text` is not one JSON object (its nested values are
// checked for balance and well-formed strings only, not parsed).
std::optional<std::vector<TextSpan>> top_level_member_values(std::string_view text,
                                                             std::string_view key);

// `text` with the value of every top-level member `key` replaced by `value_json` (a JSON text);
// nothing when `text` is not one JSON object or has no such member.
std::optional<std::string> replace_top_level_member(std::string_view text, std::string_view key,
                                                    std::string_view value_json);

}  // namespace quilltap::json
