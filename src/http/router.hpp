#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace quilltap::http {

// A route handler: one request in, one response out. Runs on the connection's strand.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// Wraps the handlers of the registered routes (only those): answers itself or calls `next`.
using Middleware =
    std::function<boost::asio::awaitable<Response>(Request& request, const Handler& next)>;

// Method + path-pattern table. Patterns are "/"-separated segments, each a literal or a
// "{name}" parameter that matches one non-empty segment. Matching runs on the raw (still
// percent-encoded) path, byte for byte; a literal segment beats a parameter, and a dead end
// below a literal falls back to the parameter at that level. Set up on one thread, then
// shared read-only by every connection.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers one method on one pattern. Registering the same pair twice, or two parameter
  // names at one position, is a programming error (asserts).
  Router& add(std::string_view method, std::string_view pattern, Handler handler);
  Router& set_middleware(Middleware middleware);
  // Answers every request whose path matches no pattern; without one such requests get 404.
  Router& set_fallback(Handler fallback);

  // Routes one request: no path → fallback; path without this method → 405, empty body, no
  // middleware; else the middleware, then a 400 when a parameter does not decode to UTF-8,
  // then the handler (with `request.params` filled).
  boost::asio::awaitable<Response> handle(Request& request) const;

  // What the path alone matches, for tests and for HEAD handling by callers.
  struct Match {
    bool path_found = false;
    const Handler* handler = nullptr;  // null when the method is not registered on the path
    std::vector<std::string> allowed;  // methods registered on the matched path
    std::vector<std::pair<std::string, std::string>> raw_params;
  };
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  Middleware middleware_;
  Handler fallback_;
};

// Turns a router into the connection handler. The router must not change afterwards.
Handler router_handler(std::shared_ptr<const Router> router);

}  // namespace quilltap::http
