#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"
#include "json/value.hpp"

namespace quilltap::http {

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// A free JSON object (or any value) as compact JSON; object keys come out in ascending byte
// order at every level.
Response json_reply(unsigned status, const json::Value& value);
// JSON text already written by a record writer (keys in the record's declaration order).
Response json_text_reply(unsigned status, std::string json_text);
// {"error": message, "success": false}.
Response error_reply(unsigned status, std::string_view message);
// A plain-text refusal.
Response text_reply(unsigned status, std::string text);
// No body at all.
Response empty_reply(unsigned status);

}  // namespace quilltap::http
