#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "lan/api_state.hpp"
#include "lan/http_server.hpp"

// The LAN API's session routes: a new active conversation, and no active conversation. Neither
// reads the body. The state must outlive the handler's coroutine.
namespace quilltap::lan::session_routes {

using api_state::ApiState;

// POST /api/session/start: a new conversation of the default agent becomes the active one;
// {"sessionId","status":"running"}, 500 "could not save: <reason>" when it cannot be stored.
boost::asio::awaitable<http::Response> handle_start_session(const ApiState& state,
                                                            http::Request& request);
// POST /api/session/stop: clears the active conversation; {"sessionId": the previous one or
// null, "status":"stopped"}.
boost::asio::awaitable<http::Response> handle_stop_session(const ApiState& state,
                                                           http::Request& request);

// The handlers above by their route names, each over its own copy of `state`.
http_server::LanHandlers session_handlers(const ApiState& state);

}  // namespace quilltap::lan::session_routes
