/*
 * Answers the LAN requests that read or change the approval mode, list pending approvals and
 * decide one of them. The handlers all work on the approval gate shared through the state and turn
 * its results into JSON replies. A decision is resolved in the gate first; only then is a denial
 * noted in the conversation, or the approved text submitted through the same message pipeline that
 * takes other messages. approval_handlers ties the handlers to the names under which they are
 * handed out.
 */
#include "lan/approval_routes.hpp"

#include <string>
#include <utility>

#include "agents/prompt_room.hpp"
#include "http/json_record_body.hpp"
#include "http/replies.hpp"
#include "lan/message_pipeline.hpp"
#include "lan/state_routes.hpp"
#include "log/log.hpp"
#include "records/lan_replies.hpp"
#include "records/lan_requests.hpp"
#include "util/save_error.hpp"

namespace quilltap::lan::approval_routes {
namespace {

namespace asio = boost::asio;
using conversations::approval_gate::ApprovalMode;
using http::Request;
using http::Response;

constexpr log::Target kLog("quilltap_lib::services::http_server");

constexpr std::string_view kModeExpected = R"(expected JSON body {"mode": "safe"|"askAll"|"auto"})";

// Shared by the get and set handlers, so both answer in one shape, for example {"mode": "safe",
// "success": true}.
Response mode_reply(ApprovalMode mode) {
  json::Value reply = json::Value::object();
  reply["mode"] = std::string(conversations::approval_gate::approval_mode_text(mode));
  reply["success"] = true;
  return http::json_reply(200, reply);
}

}  // namespace

asio::awaitable<Response> handle_get_approval_mode(const ApiState& state, Request& /*request*/) {
  co_return mode_reply(state.approvals->current_approval_mode());
}

asio::awaitable<Response> handle_set_approval_mode(const ApiState& state, Request& request) {
  auto body =
      co_await http::read_json_body<records::ApprovalModeBody>(request, http::kLanBodyLimit);
  // Without a value, refusal already holds the complete reply to send, so it is passed on as it
  // is.
  if (!body.value) {
    co_return std::move(body.refusal);
  }
  const auto mode = conversations::approval_gate::approval_mode_from_text(body.value->mode);
  if (!mode) {
    co_return http::error_reply(400, kModeExpected);
  }
  // The reply and the log line come only after the gate has accepted the change; a failure to do
  // so answers 500 with the gate's own message.
  if (auto stored = state.approvals->change_approval_mode(*mode); !stored) {
    co_return http::error_reply(500, stored.error().message);
  }
  kLog.info("Approval mode set to: {}", conversations::approval_gate::approval_mode_text(*mode));
  co_return mode_reply(*mode);
}

asio::awaitable<Response> handle_list_approvals(const ApiState& state, Request& /*request*/) {
  // Created as an array up front, so with nothing pending the client gets an empty list rather
  // than a missing or null field.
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
    // The test is on the prefix, so an id such as "mode1" is refused as well. The body has been
    // read by now, so a bad body gets its own refusal before this 404.
    co_return http::error_reply(404, "unknown approval");
  }
  auto resolved = state.approvals->resolve_approval(id, body.value->action);
  // Has to come before the next check, which would turn every error into a 404. A failed save is
  // the server's problem and answers 500; any other error, or a result without a decision, means
  // there is no approval to act on.
  if (!resolved.ok() && is_save_failed(resolved.error())) {
    co_return http::error_reply(500, resolved.error().message);
  }
  if (!resolved.ok() || !resolved.value()) {
    co_return http::error_reply(404, "unknown or expired approval");
  }
  const conversations::approval_gate::ApprovalDecision decision = std::move(*resolved.value());
  if (decision.action == "deny") {
    // An approval without a conversation has nowhere to put the note; the denial still counts and
    // is answered the same way.
    if (decision.conversation_id) {
      message_pipeline::append_message_and_notify(state, *decision.conversation_id, "system",
                                                  "Command denied by user.", std::nullopt,
                                                  std::nullopt);
    }
    json::Value reply = json::Value::object();
    reply["status"] = "denied";
    reply["success"] = true;
    co_return http::json_reply(200, reply);
  }
  // Reached for any action other than "deny". The text kept with the approval is submitted to its
  // conversation, and a missing text is passed as an empty one.
  const auto outcome =
      message_pipeline::process_message(state, decision.text.value_or(std::string()),
                                        decision.conversation_id, std::nullopt, std::nullopt);
  // The outcome holds either the pipeline's reply or a refusal. write_api_reply already yields
  // JSON text, hence json_text_reply instead of json_reply.
  if (const auto* reply = std::get_if<records::ApiReply>(&outcome)) {
    co_return http::json_text_reply(200, records::write_api_reply(*reply));
  }
  const auto& refusal = std::get<message_pipeline::SubmitRefusal>(outcome);
  // Handled ahead of refusal.error because this message is built from the byte limit the refusal
  // carries, whatever its error text says.
  if (refusal.status == 413) {
    co_return http::error_reply(
        413, agents::prompt_room::prompt_too_long_text(refusal.max_prompt_bytes));
  }
  if (!refusal.error.empty()) {
    co_return http::error_reply(refusal.status, refusal.error);
  }
  // Last resort for a refusal without text, so the client still gets a reason: status 503 gives
  // "submit failed (HTTP 503)".
  co_return http::error_reply(refusal.status,
                              "submit failed (HTTP " + std::to_string(refusal.status) + ")");
}

// A handler added to this code also needs a pair here, or the returned set will not contain it.
http_server::LanHandlers approval_handlers(const ApiState& state) {
  return state_routes::handlers_over(state,
                                     {
                                         {"handle_get_approval_mode", &handle_get_approval_mode},
                                         {"handle_set_approval_mode", &handle_set_approval_mode},
                                         {"handle_list_approvals", &handle_list_approvals},
                                         {"handle_decide_approval", &handle_decide_approval},
                                     });
}

}  // namespace quilltap::lan::approval_routes
