#pragma once

#include <boost/asio/awaitable.hpp>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "http/message.hpp"
#include "lan/api_state.hpp"
#include "lan/http_server.hpp"

// Handlers for routes that need nothing but the shared state: every handler of one set shares
// one copy of the state, and each request's coroutine holds that copy for as long as it runs.
namespace quilltap::lan::state_routes {

using StateRoute = boost::asio::awaitable<http::Response> (*)(const api_state::ApiState& state,
                                                              http::Request& request);

// The routes by their names in kLanRoutes, each over the one copy of `state`.
http_server::LanHandlers handlers_over(
    const api_state::ApiState& state,
    std::initializer_list<std::pair<std::string_view, StateRoute>> routes);

}  // namespace quilltap::lan::state_routes
