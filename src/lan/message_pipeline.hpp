#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "lan/api_state.hpp"
#include "records/lan_replies.hpp"

// Every prompt a paired client or the approval route sends to an agent passes through
// process_message: it settles the conversation and agent, queues the command and starts the run.
namespace quilltap::lan::http_server {

// The pipeline's refusal: the HTTP status the caller answers with (404 for an unknown
// conversation, 409 for an archived one, 413 for a prompt longer than max_prompt_bytes, 500 with
// `error` "could not save: <reason>" when the conversation or the prompt could not be written).
struct SubmitRefusal {
  unsigned status = 404;
  std::size_t max_prompt_bytes = 0;  // for 413
  std::string error;
  bool operator==(const SubmitRefusal&) const = default;
};

// The most bytes `text` may have when it goes to `agent_id` in `conversation` (none: a new
// conversation, which has no model of its own), when it has more; nothing when it fits the
// agent's command line. Any thread.
std::optional<std::size_t> prompt_too_long_for(
    const ApiState& state, const std::string& text, const std::string& agent_id,
    const conversations::conversation_store::ConversationSummary* conversation);
// The same for the conversation process_message would pick for `conversation_id`; nothing as
// well when that conversation does not exist (process_message then refuses it).
std::optional<std::size_t> prompt_too_long(const ApiState& state, const std::string& text,
                                           const std::optional<std::string>& conversation_id);

using SubmitOutcome = std::variant<records::ApiReply, SubmitRefusal>;

// Queues `text` (used unchanged, never trimmed) for the given conversation, else the active
// one, else a new conversation of the default agent, and starts its run. Returns at once with
// {success, sessionId, status "queued", commandId}; never waits for the agent. A prompt too long
// for the agent's command line is refused (413) before anything is created or stored.
// `agent_id` is not used. Any thread.
SubmitOutcome process_message(const ApiState& state, const std::string& text,
                              const std::optional<std::string>& conversation_id,
                              const std::optional<std::string>& agent_id,
                              const std::optional<std::string>& source);

// Appends the message to the conversation and, when it was stored, emits
// "conversations-changed" {"id"}. A conversation that does not exist gets nothing and no event.
// Any thread.
void append_message_and_notify(const ApiState& state, const std::string& conversation_id,
                               const std::string& role, const std::string& text,
                               const std::optional<std::string>& source,
                               const std::optional<std::string>& command_id);

}  // namespace quilltap::lan::http_server
