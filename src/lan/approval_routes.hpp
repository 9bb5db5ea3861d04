#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "lan/api_state.hpp"
#include "lan/http_server.hpp"

// The LAN API's approval routes: the global approval mode, the held prompts and the decision on
// one of them. Each handler works on the state it is given (a copy that shares every store) and
// answers one request; none holds a lock across a wait. The state must outlive the handler's
// coroutine.
namespace quilltap::lan::approval_routes {

using api_state::ApiState;

// GET /api/approvals/mode: {"mode","success"}.
boost::asio::awaitable<http::Response> handle_get_approval_mode(const ApiState& state,
                                                                http::Request& request);
// POST /api/approvals/mode {mode}: exactly "safe", "askAll" or "auto", else 400.
boost::asio::awaitable<http::Response> handle_set_approval_mode(const ApiState& state,
                                                                http::Request& request);
// GET /api/approvals: {"approvals":[...],"success":true}, oldest first, expired ones dropped.
boost::asio::awaitable<http::Response> handle_list_approvals(const ApiState& state,
                                                             http::Request& request);
// POST /api/approvals/{id} {action}: deny, approve or always_approve one held prompt. An
// approved prompt goes to the message pipeline's process_message, past the gate.
boost::asio::awaitable<http::Response> handle_decide_approval(const ApiState& state,
                                                              http::Request& request);

// The handlers above by their route names, each over its own copy of `state`.
http_server::LanHandlers approval_handlers(const ApiState& state);

}  // namespace quilltap::lan::approval_routes
