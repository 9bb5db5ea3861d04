#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "conversations/conversation_store.hpp"
#include "http/message.hpp"
#include "json/value.hpp"
#include "lan/api_state.hpp"
#include "lan/http_server.hpp"
#include "lan/message_pipeline.hpp"
#include "records/lan_requests.hpp"
#include "util/result.hpp"

// The LAN API's conversation routes: list, create (with an optional first message), get,
// update, delete and activate. Every reply body is a free JSON object, so its keys come out in
// byte order at every level. Handlers take the state's locks one at a time and hold none while a
// store operation runs or the first message goes through the pipeline. Any thread.
namespace quilltap::lan::conversation_routes {

using api_state::ApiState;

// A route's answer before it is written: HTTP status and JSON body.
struct RouteReply {
  unsigned status = 200;
  json::Value body;
};

// The reply status of each conversation store error.
inline constexpr std::pair<conversations::conversation_store::ConversationErrorKind, unsigned>
    kConversationErrorStatus[] = {
        {conversations::conversation_store::ConversationErrorKind::kNotFound, 404},
        {conversations::conversation_store::ConversationErrorKind::kArchived, 409},
        {conversations::conversation_store::ConversationErrorKind::kNotArchived, 409},
        {conversations::conversation_store::ConversationErrorKind::kWorkdirMissing, 409},
        {conversations::conversation_store::ConversationErrorKind::kInvalidWorkdir, 400},
};
// The status kConversationErrorStatus gives the kind.
unsigned conversation_error_status(conversations::conversation_store::ConversationErrorKind kind);

// (the kind's status, {"error": the kind's text, "success": false}).
RouteReply conversation_error_reply(
    const conversations::conversation_store::ConversationError& error);
// The same for an error the store returned (its code names the kind); an unknown code, which the
// store never gives, answers 500.
RouteReply conversation_error_reply(const Error& error);

// What the create route hands a first message that the approval gate let pass to: the
// pipeline's process_message, or a stand-in with the same contract.
using SubmitMessage = message_pipeline::ProcessMessage;

// 200 {"conversations": summaries, "success": true}; archived ones only when includeArchived is
// exactly "1", "yes" or "true".
RouteReply handle_list_conversations(const ApiState& state,
                                     const records::ListConversationsQuery& query);

// 200 {"conversation", "success"} plus "submitStatus", "commandId", "status" and "approval" as
// the first message went; 400 "unknown agent: <id>" (nothing created) when the agent id (the
// body's agentId untrimmed when it is not blank, else the default agent) is not in the agent
// list. The new conversation becomes the active one only when none is active. A first message
// that the pipeline refuses leaves the conversation created and answers 200 with the refusal's
// status as submitStatus.
RouteReply handle_create_conversation(ApiState state, const records::CreateConversationBody& body,
                                      const SubmitMessage& submit);

// 200 {"conversation": the conversation with its messages, "success": true}, or 404.
RouteReply handle_get_conversation(const ApiState& state, std::string_view id);

// Removes an archived conversation and raises "conversations-changed"; 404 or 409 otherwise.
RouteReply handle_delete_conversation(const ApiState& state, std::string_view id);

// Makes a conversation that is not archived the active one and raises
// "active-conversation-changed" with its id; 404 or 409 otherwise.
RouteReply handle_activate_conversation(ApiState state, std::string_view id);

// Checks every guard of the body before it changes anything, in this order: the conversation
// exists (404); archiving while the latest command is queued or working (409); restoring while
// the stored working folder is gone (409); a working folder that is not an existing directory
// (400); an agent id not in the agent list (400). A refused request changes nothing and raises
// nothing. Then the working folder, the agent (which clears the model overrides), the approval
// mode, the model and the title, archived and pinned flags are applied in that order; archiving
// the active conversation clears it and raises "active-conversation-changed" with null; last
// "conversations-changed". 200 {"conversation": the summary, "success": true}.
RouteReply handle_patch_conversation(ApiState state, std::string_view id,
                                     const records::PatchConversationBody& body);

// The handlers of the six routes by their names in kLanRoutes. Query, path and body errors are
// the framework's refusals. Each handler keeps its own copy of the state.
http_server::LanHandlers conversation_handlers(ApiState state, SubmitMessage submit);
// The same with the message pipeline's process_message.
http_server::LanHandlers conversation_handlers(ApiState state);

}  // namespace quilltap::lan::conversation_routes
