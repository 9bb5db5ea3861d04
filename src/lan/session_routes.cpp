/*
 * Starts and stops the active conversation for LAN clients, answering with a small JSON reply.
 * Starting is left to the message pipeline, while stopping empties the shared cell here and then
 * tells the UI.
 */
#include "lan/session_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "http/replies.hpp"
#include "lan/message_pipeline.hpp"
#include "lan/state_routes.hpp"
#include "log/log.hpp"
#include "records/lan_replies.hpp"

namespace quilltap::lan::session_routes {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

constexpr log::Target kLog("quilltap_lib::services::http_server");

}  // namespace

asio::awaitable<Response> handle_start_session(const ApiState& state, Request& /*request*/) {
  const auto created = message_pipeline::start_conversation(state, state.default_agent.get());
  if (!created) {
    co_return http::error_reply(500, created.error().message);
  }
  kLog.info("Session started (conversation: {})", created->id);
  records::ApiReply reply;
  reply.session_id = created->id;
  reply.status = "running";
  co_return http::json_text_reply(200, records::write_api_reply(reply));
}

asio::awaitable<Response> handle_stop_session(const ApiState& state, Request& /*request*/) {
  auto active = state.active_conversation_id;  // shares the one cell
  // Takes the old id and empties the cell in a single update, so the reply names exactly what this
  // call cleared. With nothing active it yields nullopt, and the route still answers 200 "stopped"
  // and still sends the event.
  const std::optional<std::string> previous =
      active.update([](std::optional<std::string>& id) { return std::exchange(id, std::nullopt); });
  kLog.info("Session stopped: {}", log::debug_optional(previous ? &*previous : nullptr));
  api_state::emit_ui_event(state, "active-conversation-changed", json::Value(nullptr));
  records::ApiReply reply;
  reply.session_id = previous;
  reply.status = "stopped";
  co_return http::json_text_reply(200, records::write_api_reply(reply));
}

http_server::LanHandlers session_handlers(const ApiState& state) {
  // Names must match those in kLanRoutes. handlers_over copies `state`, so the caller's object may
  // go away afterwards.
  return state_routes::handlers_over(state, {
                                                {"handle_start_session", &handle_start_session},
                                                {"handle_stop_session", &handle_stop_session},
                                            });
}

}  // namespace quilltap::lan::session_routes
