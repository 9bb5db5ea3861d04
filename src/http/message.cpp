/*
 * Gives handlers their view of a request: the target is cut at its first "?", headers and path
 * parameters are found by a linear scan, and body reads and hang-up handling are passed on to the
 * body source and guard held in the request. The views and pointers handed out point into the
 * request itself, so they last only while its strings and vectors stay unchanged.
 */
#include "http/message.hpp"

namespace quilltap::http {
namespace {

// Folds only A-Z, whatever the locale, so bytes outside ASCII must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view Request::path() const {
  std::string_view t = target;
  const auto q = t.find('?');
  if (q != std::string_view::npos) {
    t = t.substr(0, q);
  }
  return t.empty() ? std::string_view("/") : t;
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  const auto q = t.find('?');
  if (q == std::string_view::npos) {
    return std::nullopt;
  }
  // "/a?" gives an empty text here, while "/a" has already returned nothing.
  return t.substr(q + 1);
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) {
      return &h.value;
    }
  }
  return nullptr;
}

const std::string* Request::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) {
      return &value;
    }
  }
  return nullptr;
}

boost::asio::awaitable<Result<std::string>> Request::read_body(std::size_t limit) {
  if (body == nullptr) {
    co_return make_error(std::string(kBodyReadFailed), "no request body");
  }
  co_return co_await body->read_all(limit);
}

boost::asio::awaitable<Response> Request::until_hangup(boost::asio::awaitable<Response> work) {
  // Not a coroutine itself: the guard's coroutine owns `work` from here.
  if (!hangup_guard) {
    return work;
  }
  return hangup_guard(std::move(work));
}

}  // namespace quilltap::http
