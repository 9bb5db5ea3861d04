#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "lan/api_state.hpp"
#include "lan/http_server.hpp"

// The LAN API routes that submit prompts and follow them: POST /api/message and GET
// /api/message/{id}. Each handler works on the state it is given (a copy that shares every
// store) and answers one request; none holds a lock across a wait. The state must outlive the
// handler's coroutine.
namespace quilltap::lan::message_routes {

using api_state::ApiState;
using http_server::LanHandlers;

// POST /api/message {text, conversationId?, agentId?}: 400 "text is empty" for blank text;
// the held prompt as {"success":true,"status":"pending_approval","approval":{...}}; else the
// pipeline's ApiReply, 404 "conversation not found" or 409 "conversation is archived — restore
// it first".
boost::asio::awaitable<http::Response> handle_post_message(const ApiState& state,
                                                           http::Request& request);
// GET /api/message/{id}: the command's status record, 404 "unknown commandId".
boost::asio::awaitable<http::Response> handle_get_message_status(const ApiState& state,
                                                                 http::Request& request);

// The handlers above by their route names, each over its own copy of `state`.
LanHandlers message_handlers(const ApiState& state);

}  // namespace quilltap::lan::message_routes
