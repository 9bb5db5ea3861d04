#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <utility>

#include "http/json_body.hpp"
#include "json/record.hpp"

namespace quilltap::http {

template <class T>
struct JsonBody {
  std::optional<T> value;
  Response refusal;  // meaningful when value is empty
};

// g++ 12 misreads Asio's coroutine frame allocator in function templates as a new/delete mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Reads the request body as the record T, in this order: content type (415), buffering within
// `limit` (413 / 400), JSON syntax (400), fit to the record (422). Runs after routing and auth.
template <json::Bindable T>
boost::asio::awaitable<JsonBody<T>> read_json_body(Request& request, std::size_t limit) {
  JsonBody<T> out;
  JsonBodyText text = co_await read_json_text(request, limit);
  if (!text.text) {
    out.refusal = std::move(text.refusal);
    co_return out;
  }
  T value{};
  json::ReadError error;
  if (!json::read_text<T>(*text.text, value, error)) {
    out.refusal = json_read_refusal(error);
    co_return out;
  }
  out.value = std::move(value);
  co_return out;
}

#pragma GCC diagnostic pop

}  // namespace quilltap::http
