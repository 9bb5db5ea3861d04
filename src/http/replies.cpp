/*
 * Builds the responses that handlers and the router return, each with its status, body and
 * matching content type. The JSON replies funnel into json_text_reply, error_reply by way of
 * json_reply, so the JSON content type is set in one place.
 */
#include "http/replies.hpp"

#include <utility>

namespace quilltap::http {

Response json_reply(unsigned status, const json::Value& value) {
  return json_text_reply(status, json::write_compact(value));
}

Response json_text_reply(unsigned status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", std::string(kJsonContentType)});
  r.body = std::move(json_text);
  return r;
}

Response error_reply(unsigned status, std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  v["success"] = false;
  return json_reply(status, v);
}

Response text_reply(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", std::string(kTextContentType)});
  r.body = std::move(text);
  return r;
}

// Sets no content type either, since there is no body to describe.
Response empty_reply(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace quilltap::http
