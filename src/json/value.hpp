#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quilltap::json {

// The in-memory JSON value. Objects are std::map, so keys come out in ascending byte order.
using Value = nlohmann::json;

// Error codes of a failed read: a syntax fault (malformed text) or a data fault (well-formed text
// that does not fit what was asked for). The LAN layer answers 400 and 422 from these.
inline constexpr std::string_view kSyntaxError = "json_syntax";
inline constexpr std::string_view kDataError = "json_data";

// Reads one JSON document strictly (UTF-8, no BOM, depth 127, nothing but whitespace after the
// value); a repeated key keeps its last value. On failure the message ends in
// " at line L column C". Pure; any thread.
Result<Value> parse_value(std::string_view text);

// Compact (no whitespace) and pretty (two-space indent, no final newline) text of a value.
// Never throws: invalid UTF-8 in strings is written as U+FFFD.
std::string write_compact(const Value& value);
std::string write_pretty(const Value& value);

}  // namespace quilltap::json
