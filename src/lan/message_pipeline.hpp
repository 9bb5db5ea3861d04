#pragma once

#include <optional>
#include <string>
#include <variant>

#include "lan/api_state.hpp"
#include "records/lan_replies.hpp"

// Every prompt a paired client or the approval route sends to an agent passes through
// process_message: it settles the conversation and agent, queues the command and starts the run.
namespace quilltap::lan::http_server {

// The pipeline's refusal: the HTTP status the caller answers with (404 for an unknown
// conversation, 409 for an archived one, 500 with `error` "could not save: <reason>" when the
// conversation or the prompt could not be written).
struct SubmitRefusal {
  unsigned status = 404;
  std::string error;
  bool operator==(const SubmitRefusal&) const = default;
};

using SubmitOutcome = std::variant<records::ApiReply, SubmitRefusal>;

// Queues `text` (used unchanged, never trimmed) for the given conversation, else the active
// one, else a new conversation of the default agent, and starts its run. Returns at once with
// {success, sessionId, status "queued", commandId}; never waits for the agent. `agent_id` is not
// used. Any thread.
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
