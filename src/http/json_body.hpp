#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "json/reader.hpp"

namespace quilltap::http {

// Request-body limits: the LAN API's and the model proxy's.
inline constexpr std::size_t kLanBodyLimit = 2'097'152;
inline constexpr std::size_t kProxyBodyLimit = 209'715'200;

inline constexpr std::string_view kUnsupportedMediaText =
    "Expected request with `Content-Type: application/json`";

// True when the first Content-Type value is visible ASCII with media type "application" and
// subtype "json" or a "+json" suffix, letter case ignored; parameters may follow.
bool is_json_content_type(const std::string* value);

// The refusal for a body that did not read: 400 for malformed JSON, 422 for JSON that does not
// fit the record. The text names the failing key or element when there is one.
Response json_read_refusal(const json::ReadError& error);

// Either the buffered body text or the refusal to send instead.
struct JsonBodyText {
  std::optional<std::string> text;
  Response refusal;
};

// Steps 1 and 2 of reading a JSON body: the content type (415, body untouched), then buffering
// within `limit` (413 "...: length limit exceeded", other failures 400 with the cause).
boost::asio::awaitable<JsonBodyText> read_json_text(Request& request, std::size_t limit);

}  // namespace quilltap::http
