#include "lan/state_routes.hpp"

#include <memory>
#include <string>

namespace quilltap::lan::state_routes {
namespace {

// The coroutine frame owns its handle on the state, however long the request takes.
boost::asio::awaitable<http::Response> run_state_route(
    std::shared_ptr<const api_state::ApiState> state, StateRoute route, http::Request& request) {
  co_return co_await route(*state, request);
}

}  // namespace

http_server::LanHandlers handlers_over(
    const api_state::ApiState& state,
    std::initializer_list<std::pair<std::string_view, StateRoute>> routes) {
  auto shared = std::make_shared<const api_state::ApiState>(state);
  http_server::LanHandlers handlers;
  for (const auto& [name, route] : routes) {
    handlers.emplace(std::string(name), [shared, route = route](http::Request& request) {
      return run_state_route(shared, route, request);
    });
  }
  return handlers;
}

}  // namespace quilltap::lan::state_routes
