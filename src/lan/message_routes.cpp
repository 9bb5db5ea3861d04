#include "lan/message_routes.hpp"

#include <utility>

#include "agents/prompt_room.hpp"
#include "http/json_record_body.hpp"
#include "http/replies.hpp"
#include "lan/message_pipeline.hpp"
#include "log/log.hpp"
#include "records/lan_replies.hpp"
#include "records/lan_requests.hpp"
#include "util/save_error.hpp"
#include "util/text.hpp"

namespace quilltap::lan::http_server {
namespace {

namespace asio = boost::asio;
using conversations::approval_gate::ApprovalMode;
using http::Request;
using http::Response;

constexpr log::Target kLog("quilltap_lib::services::http_server");

constexpr std::string_view kModeExpected = R"(expected JSON body {"mode": "safe"|"askAll"|"auto"})";

Response mode_reply(ApprovalMode mode) {
  json::Value reply = json::Value::object();
  reply["mode"] = std::string(conversations::approval_gate::approval_mode_text(mode));
  reply["success"] = true;
  return http::json_reply(200, reply);
}

using Route = asio::awaitable<Response> (*)(const ApiState&, Request&);

// The coroutine frame owns its copy of the state, however long the request takes.
asio::awaitable<Response> run_route(std::shared_ptr<const ApiState> state, Route route,
                                    Request& request) {
  co_return co_await route(*state, request);
}

Response api_reply(const records::ApiReply& reply) {
  return http::json_text_reply(200, records::write_api_reply(reply));
}

}  // namespace

asio::awaitable<Response> handle_post_message(const ApiState& state, Request& request) {
  auto body = co_await http::read_json_body<records::MessageBody>(request, http::kLanBodyLimit);
  if (!body.value) {
    co_return std::move(body.refusal);
  }
  const records::MessageBody& message = *body.value;
  if (util::trim(message.text).empty()) {
    co_return http::error_reply(400, "text is empty");
  }
  const auto outcome =
      submit(state, message.text, message.conversation_id, message.agent_id, std::nullopt);
  if (const auto* reply = std::get_if<records::ApiReply>(&outcome)) {
    co_return api_reply(*reply);
  }
  if (const auto* held = std::get_if<conversations::approval_gate::PendingApproval>(&outcome)) {
    records::PendingApprovalReply reply;
    reply.approval = conversations::approval_gate::pending_approval_form(*held);
    co_return http::json_text_reply(200, records::write_pending_approval_reply(reply));
  }
  const auto& refusal = std::get<SubmitRefusal>(outcome);
  switch (refusal.status) {
    case 413:
      co_return http::error_reply(
          413, agents::prompt_room::prompt_too_long_text(refusal.max_prompt_bytes));
    case 404:
      co_return http::error_reply(404, "conversation not found");
    case 409:
      co_return http::error_reply(409, "conversation is archived — restore it first");
    case 500:
      co_return http::error_reply(500, refusal.error);
    default:
      co_return http::error_reply(400, "failed to resolve command target");
  }
}

asio::awaitable<Response> handle_get_message_status(const ApiState& state, Request& request) {
  const std::string* id = request.param("id");
  const auto entry = id != nullptr ? read_command_status(state, *id) : std::nullopt;
  if (!entry) {
    co_return http::error_reply(404, "unknown commandId");
  }
  records::CommandStatusReply reply;
  reply.command_id = *id;
  reply.session_id = entry->session_id.value_or("unknown");
  reply.status = entry->status;
  reply.response = entry->response;
  reply.error = entry->error;
  reply.failure_reason = entry->failure_reason;
  reply.model_id = entry->model_id;
  reply.duration = entry->duration;
  co_return http::json_text_reply(200, records::write_command_status_reply(reply));
}

asio::awaitable<Response> handle_get_approval_mode(const ApiState& state, Request& /*request*/) {
  co_return mode_reply(state.approvals->current_approval_mode());
}

asio::awaitable<Response> handle_set_approval_mode(const ApiState& state, Request& request) {
  auto body =
      co_await http::read_json_body<records::ApprovalModeBody>(request, http::kLanBodyLimit);
  if (!body.value) {
    co_return std::move(body.refusal);
  }
  const auto mode = conversations::approval_gate::approval_mode_from_text(body.value->mode);
  if (!mode) {
    co_return http::error_reply(400, kModeExpected);
  }
  if (auto stored = state.approvals->change_approval_mode(*mode); !stored) {
    co_return http::error_reply(500, stored.error().message);
  }
  kLog.info("Approval mode set to: {}", conversations::approval_gate::approval_mode_text(*mode));
  co_return mode_reply(*mode);
}

asio::awaitable<Response> handle_list_approvals(const ApiState& state, Request& /*request*/) {
  json::Value approvals = json::Value::array();
  for (const auto& approval : state.approvals->list_pending_approvals()) {
    approvals.push_back(conversations::approval_gate::pending_approval_value(approval));
  }
  json::Value reply = json::Value::object();
  reply["approvals"] = std::move(approvals);
  reply["success"] = true;
  co_return http::json_reply(200, reply);
}

asio::awaitable<Response> handle_decide_approval(const ApiState& state, Request& request) {
  const std::string id = request.param("id") != nullptr ? *request.param("id") : std::string();
  auto body =
      co_await http::read_json_body<records::ApprovalDecisionBody>(request, http::kLanBodyLimit);
  if (!body.value) {
    co_return std::move(body.refusal);
  }
  // The mode routes own this prefix; a percent-encoded "mode" still reaches this handler.
  if (id.starts_with("mode")) {
    co_return http::error_reply(404, "unknown approval");
  }
  auto resolved = state.approvals->resolve_approval(id, body.value->action);
  if (!resolved.ok() && is_save_failed(resolved.error())) {
    co_return http::error_reply(500, resolved.error().message);
  }
  if (!resolved.ok() || !resolved.value()) {
    co_return http::error_reply(404, "unknown or expired approval");
  }
  const conversations::approval_gate::ApprovalDecision decision = std::move(*resolved.value());
  if (decision.action == "deny") {
    if (decision.conversation_id) {
      append_message_and_notify(state, *decision.conversation_id, "system",
                                "Command denied by user.", std::nullopt, std::nullopt);
    }
    json::Value reply = json::Value::object();
    reply["status"] = "denied";
    reply["success"] = true;
    co_return http::json_reply(200, reply);
  }
  const auto outcome = process_message(state, decision.text.value_or(std::string()),
                                       decision.conversation_id, std::nullopt, std::nullopt);
  if (const auto* reply = std::get_if<records::ApiReply>(&outcome)) {
    co_return api_reply(*reply);
  }
  const auto& refusal = std::get<SubmitRefusal>(outcome);
  if (refusal.status == 413) {
    co_return http::error_reply(
        413, agents::prompt_room::prompt_too_long_text(refusal.max_prompt_bytes));
  }
  if (!refusal.error.empty()) {
    co_return http::error_reply(refusal.status, refusal.error);
  }
  co_return http::error_reply(refusal.status,
                              "submit failed (HTTP " + std::to_string(refusal.status) + ")");
}

asio::awaitable<Response> handle_start_session(const ApiState& state, Request& /*request*/) {
  const auto created = start_conversation(state, state.default_agent.get());
  if (!created) {
    co_return http::error_reply(500, created.error().message);
  }
  kLog.info("Session started (conversation: {})", created->id);
  records::ApiReply reply;
  reply.session_id = created->id;
  reply.status = "running";
  co_return api_reply(reply);
}

asio::awaitable<Response> handle_stop_session(const ApiState& state, Request& /*request*/) {
  auto active = state.active_conversation_id;  // shares the one cell
  const std::optional<std::string> previous =
      active.update([](std::optional<std::string>& id) { return std::exchange(id, std::nullopt); });
  kLog.info("Session stopped: {}", log::debug_optional(previous ? &*previous : nullptr));
  emit_ui_event(state, "active-conversation-changed", json::Value(nullptr));
  records::ApiReply reply;
  reply.session_id = previous;
  reply.status = "stopped";
  co_return api_reply(reply);
}

LanHandlers message_handlers(const ApiState& state) {
  const std::pair<std::string_view, Route> routes[] = {
      {"handle_post_message", &handle_post_message},
      {"handle_get_message_status", &handle_get_message_status},
      {"handle_get_approval_mode", &handle_get_approval_mode},
      {"handle_set_approval_mode", &handle_set_approval_mode},
      {"handle_list_approvals", &handle_list_approvals},
      {"handle_decide_approval", &handle_decide_approval},
      {"handle_start_session", &handle_start_session},
      {"handle_stop_session", &handle_stop_session},
  };
  auto shared = std::make_shared<const ApiState>(state);
  LanHandlers handlers;
  for (const auto& [name, route] : routes) {
    handlers.emplace(std::string(name), [shared, route = route](Request& request) {
      return run_route(shared, route, request);
    });
  }
  return handlers;
}

}  // namespace quilltap::lan::http_server
