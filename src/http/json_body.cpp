/*
 * Gets the text of a JSON request body and turns what goes wrong into replies. read_json_text
 * checks the content type first, so a wrong one is refused without reading the body, then waits
 * for the whole body within the limit. json_read_refusal serves the step after that, when the
 * buffered text did not parse or did not fit the record.
 */
#include "http/json_body.hpp"

#include "http/replies.hpp"
#include "util/text.hpp"

namespace quilltap::http {
namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  // Makes "application/" fail for its empty subtype.
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (!is_tchar(c)) {
      return false;
    }
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_json_content_type(const std::string* value) {
  if (value == nullptr) {
    return false;
  }
  // Covers the whole value, so a byte outside ASCII in a parameter also fails it.
  for (const unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) {
      return false;
    }
  }
  std::string_view essence = *value;
  const auto semicolon = essence.find(';');
  if (semicolon != std::string_view::npos) {
    essence = essence.substr(0, semicolon);
  }
  // "Application/JSON ; charset=utf-8" is down to "Application/JSON" here. Blanks around the slash
  // stay and fail the token check.
  essence = trim_ows(essence);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) {
    return false;
  }
  const std::string type = util::ascii_lower(essence.substr(0, slash));
  const std::string subtype = util::ascii_lower(essence.substr(slash + 1));
  if (!is_token(type) || !is_token(subtype) || type != "application") {
    return false;
  }
  // "vnd.api+json" passes; a bare "+json" has only five characters and does not.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Response json_read_refusal(const json::ReadError& error) {
  std::string detail = error.path.empty() ? error.text() : error.path + ": " + error.text();
  if (error.syntax) {
    return text_reply(400, "Failed to parse the request body as JSON: " + detail);
  }
  return text_reply(422, "Failed to deserialize the JSON body into the target type: " + detail);
}

// The request is held by reference across the wait, so it must outlive the coroutine.
boost::asio::awaitable<JsonBodyText> read_json_text(Request& request, std::size_t limit) {
  JsonBodyText out;
  if (!is_json_content_type(request.header("content-type"))) {
    out.refusal = text_reply(415, std::string(kUnsupportedMediaText));
    co_return out;
  }
  auto body = co_await request.read_body(limit);
  if (!body.ok()) {
    if (body.error().code == kBodyTooLarge) {
      out.refusal = text_reply(413, "Failed to buffer the request body: length limit exceeded");
    } else {
      out.refusal = text_reply(400, "Failed to buffer the request body: " + body.error().message);
    }
    co_return out;
  }
  out.text = std::move(*body);
  co_return out;
}

}  // namespace quilltap::http
