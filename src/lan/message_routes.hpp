#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "lan/api_state.hpp"
#include "lan/http_server.hpp"

// The LAN API routes that submit prompts and follow them: POST /api/message, GET
// /api/message/{id}, the approval routes and the session routes. Each handler works on the
// state it is given (a copy that shares every store) and answers one request; none holds a
// lock across a wait. The state must outlive the handler's coroutine.
namespace quilltap::lan::http_server {

// POST /api/message {text, conversationId?, agentId?}: 400 "text is empty" for blank text;
// the held prompt as {"success":true,"status":"pending_approval","approval":{...}}; else the
// pipeline's ApiReply, 404 "conversation not found" or 409 "conversation is archived — restore
// it first".
boost::asio::awaitable<http::Response> handle_post_message(const ApiState& state,
                                                           http::Request& request);
// GET /api/message/{id}: the command's status record, 404 "unknown commandId".
boost::asio::awaitable<http::Response> handle_get_message_status(const ApiState& state,
                                                                 http::Request& request);
// GET /api/approvals/mode: {"mode","success"}.
boost::asio::awaitable<http::Response> handle_get_approval_mode(const ApiState& state,
                                                                http::Request& request);
// POST /api/approvals/mode {mode}: exactly "safe", "askAll" or "auto", else 400.
boost::asio::awaitable<http::Response> handle_set_approval_mode(const ApiState& state,
                                                                http::Request& request);
// GET /api/approvals: {"approvals":[...],"success":true}, oldest first, expired ones dropped.
boost::asio::awaitable<http::Response> handle_list_approvals(const ApiState& state,
                                                             http::Request& request);
// POST /api/approvals/{id} {action}: deny, approve or always_approve one held prompt.
boost::asio::awaitable<http::Response> handle_decide_approval(const ApiState& state,
                                                              http::Request& request);
// POST /api/session/start and /api/session/stop. Neither reads the body.
boost::asio::awaitable<http::Response> handle_start_session(const ApiState& state,
                                                            http::Request& request);
boost::asio::awaitable<http::Response> handle_stop_session(const ApiState& state,
                                                           http::Request& request);

// The handlers above by their route names, each over its own copy of `state`.
LanHandlers message_handlers(const ApiState& state);

}  // namespace quilltap::lan::http_server
