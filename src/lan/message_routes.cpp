/*
 * Answers the HTTP requests that post a prompt and that ask how its command is doing. The POST
 * handler reads the body, hands it to message_pipeline::submit and turns whichever of the three
 * outcomes comes back into a reply. The commandId in a queued reply is what the client then passes
 * to the GET handler, which looks up the status entry in the shared state.
 */
#include "lan/message_routes.hpp"

#include <utility>

#include "agents/prompt_room.hpp"
#include "http/json_record_body.hpp"
#include "http/replies.hpp"
#include "lan/message_pipeline.hpp"
#include "lan/state_routes.hpp"
#include "records/lan_replies.hpp"
#include "records/lan_requests.hpp"
#include "util/text.hpp"

namespace quilltap::lan::message_routes {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

Response api_reply(const records::ApiReply& reply) {
  return http::json_text_reply(200, records::write_api_reply(reply));
}

}  // namespace

asio::awaitable<Response> handle_post_message(const ApiState& state, Request& request) {
  auto body = co_await http::read_json_body<records::MessageBody>(request, http::kLanBodyLimit);
  // On a bad body the reader has already built the error reply, which is sent as it is.
  if (!body.value) {
    co_return std::move(body.refusal);
  }
  const records::MessageBody& message = *body.value;
  // Trimming only decides whether the text is blank; the prompt goes on with its outer blanks
  // intact.
  if (util::trim(message.text).empty()) {
    co_return http::error_reply(400, "text is empty");
  }
  const auto outcome = message_pipeline::submit(state, message.text, message.conversation_id,
                                                message.agent_id, std::nullopt);
  if (const auto* reply = std::get_if<records::ApiReply>(&outcome)) {
    co_return api_reply(*reply);
  }
  // A held prompt is answered with 200 like a queued one, so the client has to read `status` to
  // tell them apart.
  if (const auto* held = std::get_if<conversations::approval_gate::PendingApproval>(&outcome)) {
    records::PendingApprovalReply reply;
    reply.approval = conversations::approval_gate::pending_approval_form(*held);
    co_return http::json_text_reply(200, records::write_pending_approval_reply(reply));
  }
  // Only the refusal is left of the three alternatives, so this get cannot throw.
  const auto& refusal = std::get<message_pipeline::SubmitRefusal>(outcome);
  // The pipeline sends 404 and 409 with an empty error, so their texts are supplied here; 413
  // builds its text from the byte limit and 500 passes on the pipeline's own.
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
  // Without an id the entry stays empty and the 404 is sent before `*id` is read below.
  const auto entry = id != nullptr ? api_state::read_command_status(state, *id) : std::nullopt;
  if (!entry) {
    co_return http::error_reply(404, "unknown commandId");
  }
  records::CommandStatusReply reply;
  reply.command_id = *id;
  // An entry may lack a conversation, while the reply's sessionId is filled in either way.
  reply.session_id = entry->session_id.value_or("unknown");
  reply.status = entry->status;
  reply.response = entry->response;
  reply.error = entry->error;
  reply.failure_reason = entry->failure_reason;
  reply.model_id = entry->model_id;
  reply.duration = entry->duration;
  co_return http::json_text_reply(200, records::write_command_status_reply(reply));
}

LanHandlers message_handlers(const ApiState& state) {
  return state_routes::handlers_over(state,
                                     {
                                         {"handle_post_message", &handle_post_message},
                                         {"handle_get_message_status", &handle_get_message_status},
                                     });
}

}  // namespace quilltap::lan::message_routes
