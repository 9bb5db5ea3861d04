#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quilltap::http {

// Decodes %XX escapes (hex digits in either case); a "%" not followed by two hex digits stays as
// it is, and "+" stays "+". The result may be any bytes. Pure.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded decoding of one key or value: "+" is a blank, then %XX
// escapes; invalid UTF-8 in the result becomes U+FFFD. Pure.
std::string form_decode(std::string_view text);

// Error code of a refused query.
inline constexpr std::string_view kQueryError = "query";

// Reads a query string into the declared keys. Without a query every key is absent. The text is
// split at "&", each pair at its first "="; a pair without "=" has the value "". Keys are
// matched after decoding; undeclared keys are skipped. A declared key given twice fails with
// kQueryError and the text "Failed to deserialize query string: duplicate field `<key>`".
Result<std::map<std::string, std::string>> read_query(std::optional<std::string_view> query,
                                                      std::span<const std::string_view> keys);

}  // namespace quilltap::http
