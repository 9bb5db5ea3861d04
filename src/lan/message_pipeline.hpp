#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "conversations/approval_gate.hpp"
#include "lan/api_state.hpp"
#include "records/conversation.hpp"
#include "records/lan_replies.hpp"
#include "util/result.hpp"

// Every prompt sent to an agent passes through process_message: it settles the conversation and
// agent, queues the command and starts the run. A paired client's prompt reaches it through
// submit, which asks the approval gate first; the approval route (a prompt already approved) and
// the desktop's send_command call process_message directly.
namespace quilltap::lan::message_pipeline {

using api_state::ApiState;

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

// What a prompt the gate lets pass is handed to: process_message, or a stand-in with its
// contract.
using ProcessMessage = std::function<SubmitOutcome(
    const ApiState& state, const std::string& text,
    const std::optional<std::string>& conversation_id, const std::optional<std::string>& agent_id,
    const std::optional<std::string>& source)>;

// A held prompt: it waits for a decision in the approval gate and was not queued.
using Submission =
    std::variant<records::ApiReply, SubmitRefusal, conversations::approval_gate::PendingApproval>;

// A paired client's prompt: refused with 413 when it is too long for the agent's command line
// (before the gate, so a prompt that can never start is not held either), then checked by the
// approval gate under the named conversation's own mode when it has one (archived or not), else
// the global mode; a held prompt goes no further. What passes goes to `process` with the same
// arguments. Any thread.
Submission submit(const ApiState& state, const std::string& text,
                  const std::optional<std::string>& conversation_id,
                  const std::optional<std::string>& agent_id,
                  const std::optional<std::string>& source,
                  const ProcessMessage& process = process_message);

// Creates a conversation of `agent_id` with the given working folder and approval mode, makes it
// the active one and emits "conversations-changed" {"id"}, then "active-conversation-changed"
// with its id. When the store refuses, returns its error: nothing is made active and nothing is
// emitted. Any thread.
Result<records::Conversation> start_conversation(
    const ApiState& state, const std::string& agent_id,
    const std::optional<std::string>& workdir = std::nullopt,
    const std::optional<std::string>& approval_mode = std::nullopt);

// Appends the message to the conversation and, when it was stored, emits
// "conversations-changed" {"id"}. A conversation that does not exist gets nothing and no event.
// Any thread.
void append_message_and_notify(const ApiState& state, const std::string& conversation_id,
                               const std::string& role, const std::string& text,
                               const std::optional<std::string>& source,
                               const std::optional<std::string>& command_id);

}  // namespace quilltap::lan::message_pipeline
