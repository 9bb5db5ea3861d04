/*
 * Keeps routes in a tree with one level per path segment and finds the handler for a request by
 * walking it. add() grows the tree, and match() and handle() search it through find_path and
 * find_node, which pick a node by path alone; the method is looked up only on the node found. For
 * a registered route, handle() then fills the request's parameters and goes through the
 * middleware, if set, to run_route. Handler pointers lead into the tree, so routes must not be
 * added while requests are being served.
 */
#include "http/router.hpp"

#include <cassert>
#include <utility>

#include "http/query.hpp"
#include "http/replies.hpp"
#include "util/utf8.hpp"

namespace quilltap::http {

// One position in the tree. A node whose methods are empty is only a step towards longer patterns
// and does not count as a match.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  // Methods registered on the pattern that ends here, in registration order.
  std::vector<std::pair<std::string, Handler>> methods;
};

namespace {

// Empty segments are kept: "/" gives one empty segment and "/a/" gives "a" and "", so "/a" and
// "/a/" are different routes. A path without a leading "/" gives no segments at all.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty() || path.front() != '/') {
    return segments;
  }
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// The name must have at least one character, so "{}" is a literal segment.
bool is_param(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::add(std::string_view method, std::string_view pattern, Handler handler) {
  Node* node = root_.get();
  for (const auto segment : split_path(pattern)) {
    if (is_param(segment)) {
      const std::string name(segment.substr(1, segment.size() - 2));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param->param_name = name;
      }
      assert(node->param->param_name == name && "two parameter names at one position");
      node = node->param.get();
    } else {
      auto it = node->literals.find(segment);
      if (it == node->literals.end()) {
        it = node->literals.emplace(std::string(segment), std::make_unique<Node>()).first;
      }
      node = it->second.get();
    }
  }
  for ([[maybe_unused]] const auto& [m, h] : node->methods) {
    assert(m != method && "route registered twice");
  }
  node->methods.emplace_back(std::string(method), std::move(handler));
  return *this;
}

Router& Router::set_middleware(Middleware middleware) {
  middleware_ = std::move(middleware);
  return *this;
}

Router& Router::set_fallback(Handler fallback) {
  fallback_ = std::move(fallback);
  return *this;
}

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Tries the literal child first, then the parameter. With "/users/me/log" and "/users/{id}/files",
// the path "/users/me/files" goes down "me", finds no "files" there, comes back and matches with
// id = "me". A template because Router::Node is private and cannot be named here; the member
// functions pass it in.
template <typename NodeT>
const NodeT* find_node(const NodeT* node, const std::vector<std::string_view>& segments,
                       std::size_t index, Params& params) {
  if (index == segments.size()) {
    // The method plays no part: with GET on "/users/{id}" and DELETE on "/users/me", a GET of
    // "/users/me" stops at the literal node and is answered with 405.
    return node->methods.empty() ? nullptr : node;
  }
  const auto segment = segments[index];
  if (auto it = node->literals.find(segment); it != node->literals.end()) {
    if (const NodeT* found = find_node<NodeT>(it->second.get(), segments, index + 1, params)) {
      return found;
    }
  }
  if (node->param && !segment.empty()) {
    params.emplace_back(node->param->param_name, std::string(segment));
    if (const NodeT* found = find_node<NodeT>(node->param.get(), segments, index + 1, params)) {
      return found;
    }
    // Takes back the value of the failed branch, so that params holds only the segments of the
    // pattern that matches.
    params.pop_back();
  }
  return nullptr;
}

template <typename NodeT>
const NodeT* find_path(const NodeT* root, std::string_view path, Params& params) {
  const auto segments = split_path(path);
  if (segments.empty()) {
    return nullptr;
  }
  const NodeT* node = find_node<NodeT>(root, segments, 0, params);
  if (node == nullptr) {
    params.clear();
  }
  return node;
}

}  // namespace

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  const Node* node = find_path<Node>(root_.get(), path, result.raw_params);
  if (node == nullptr) {
    return result;
  }
  result.path_found = true;
  // Runs through all methods even after a hit, because `allowed` must be complete.
  for (const auto& [m, h] : node->methods) {
    result.allowed.push_back(m);
    if (m == method) {
      result.handler = &h;
    }
  }
  return result;
}

namespace {

// Runs inside the middleware, so a middleware can see parameters that are not valid UTF-8. Both
// references must stay valid until the coroutine ends.
boost::asio::awaitable<Response> run_route(Request& request, const Handler& handler) {
  for (const auto& [name, value] : request.params) {
    if (!util::is_valid_utf8(value)) {
      co_return text_reply(400, "Invalid URL: path parameter `" + name + "` is not valid UTF-8");
    }
  }
  co_return co_await handler(request);
}

}  // namespace

boost::asio::awaitable<Response> Router::handle(Request& request) const {
  // The lookup of match() without its list of allowed methods, which only a 405 needs.
  Params raw_params;
  const Node* node = find_path<Node>(root_.get(), request.path(), raw_params);
  if (node == nullptr) {
    if (fallback_) {
      co_return co_await fallback_(request);
    }
    co_return empty_reply(404);
  }
  const Handler* handler = nullptr;
  for (const auto& [m, h] : node->methods) {
    if (m == request.method) {
      handler = &h;
      break;
    }
  }
  if (handler == nullptr) {
    Response r = empty_reply(405);
    std::string allow;
    for (const auto& [m, h] : node->methods) {
      if (!allow.empty()) {
        allow += ", ";
      }
      allow += m;
    }
    r.headers.push_back({"allow", std::move(allow)});
    co_return r;
  }
  request.params.clear();
  for (auto& [name, raw] : raw_params) {
    // Decoded only after the path was split, so "a%2Fb" stays one segment and arrives as "a/b";
    // "+" is not turned into a blank.
    request.params.emplace_back(std::move(name), percent_decode(raw));
  }
  if (!middleware_) {
    co_return co_await run_route(request, *handler);
  }
  // Kept in this coroutine's frame because the middleware gets it by reference and may call it
  // after a suspension. The lambda passes on the handler stored in the tree, not a copy of its
  // own.
  const Handler next = [handler](Request& r) { return run_route(r, *handler); };
  co_return co_await middleware_(request, next);
}

Handler router_handler(std::shared_ptr<const Router> router) {
  // The awaitable from handle() holds no share of the router; the shared pointer lives in the
  // returned Handler, which must therefore outlive the requests it started.
  return [router = std::move(router)](Request& request) { return router->handle(request); };
}

}  // namespace quilltap::http
