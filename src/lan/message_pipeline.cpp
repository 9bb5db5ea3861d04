/*
 * Takes a prompt from its text to a queued agent run. submit is the way in for prompts that need
 * the approval gate: it checks the length, asks the gate and calls the process function it was
 * given. process_message checks the length again, settles the conversation, stores the prompt,
 * registers the command and hands the job to the run worker, in that order, since each step relies
 * on the one before. Conversations, approvals, commands, terminals and the active id live in the
 * shared ApiState.
 */
#include "lan/message_pipeline.hpp"

#include <utility>

#include "agents/prompt_room.hpp"
#include "log/log.hpp"
#include "records/ids.hpp"
#include "util/utf8.hpp"

namespace quilltap::lan::message_pipeline {
namespace {

constexpr log::Target kLog("quilltap_lib::services::http_server");

// Where a prompt goes once that is settled. The agent is the one the conversation belongs to; for
// a new conversation it is the default agent.
struct Target {
  std::string conversation_id;
  std::string agent_id;
};

// The conversation a prompt goes to: the named one, else the active one when it is still there
// and not archived, else a new conversation of the default agent, which becomes the active one.
std::variant<Target, SubmitRefusal> resolve_target(
    const ApiState& state, const std::optional<std::string>& conversation_id) {
  auto& store = *state.conversations;
  // A named id never falls back to another conversation, so a client's prompt cannot land in one
  // it did not name.
  if (conversation_id) {
    const auto conversation = store.find_conversation_summary(*conversation_id);
    if (!conversation) {
      return SubmitRefusal{404, 0, {}};
    }
    if (conversation->archived) {
      return SubmitRefusal{409, 0, {}};
    }
    return Target{conversation->id, conversation->agent_id};
  }
  // Unlike a named id, a stale active id is no error: control falls through to the creation below,
  // which then replaces it.
  if (const auto active = state.active_conversation_id.get()) {
    const auto conversation = store.find_conversation_summary(*active);
    if (conversation && !conversation->archived) {
      return Target{conversation->id, conversation->agent_id};
    }
  }
  const std::string agent_id = state.default_agent.get();
  // This also moves the active id, so a later prompt without an id joins this conversation instead
  // of opening another.
  const auto created = start_conversation(state, agent_id);
  if (!created) {
    return SubmitRefusal{500, 0, created.error().message};
  }
  return Target{created->id, agent_id};
}

// The mode a prompt is checked under: the named conversation's own when it has one of the
// three, else the global one. Whether the conversation is archived does not matter here.
conversations::approval_gate::ApprovalMode approval_mode_for(
    const ApiState& state, const std::optional<std::string>& conversation_id) {
  // An unknown id is not refused here, and a stored mode text that cannot be read counts as no
  // mode; both end at the global mode.
  if (conversation_id) {
    if (const auto conversation = state.conversations->find_conversation(*conversation_id)) {
      if (conversation->approval_mode) {
        if (auto mode = conversations::approval_gate::approval_mode_from_text(
                *conversation->approval_mode)) {
          return *mode;
        }
      }
    }
  }
  return state.approvals->current_approval_mode();
}

// The name the agent list gives the agent, else its id.
std::string agent_display_name(const ApiState& state, const std::string& agent_id) {
  // Both returns yield a string by value, so the result does not point into the list after read
  // has returned.
  return state.agents.read([&](const auto& agents) {
    for (const auto& entry : agents) {
      if (entry.id == agent_id) {
        return entry.name;
      }
    }
    return agent_id;
  });
}

}  // namespace

std::optional<std::size_t> prompt_too_long_for(
    const ApiState& state, const std::string& text, const std::string& agent_id,
    const conversations::conversation_store::ConversationSummary* conversation) {
  std::optional<std::string> model;
  std::optional<std::string> provider;
  // The model the run will choose, by the run's own rule.
  if (conversation != nullptr && conversation->model_override) {
    model = conversation->model_override;
    provider = conversation->model_provider_override;
  } else {
    model = state.model_prefs->preferred_model(agent_id);
    provider = state.model_prefs->preferred_provider(agent_id);
  }
  // The limit depends on agent and model together, so the same text may fit one conversation and
  // not another.
  const std::size_t max = state.run_worker->max_prompt_bytes(
      agent_id, agents::prompt_room::run_model(agent_id, model, provider));
  // Bytes are compared, not characters, and the limit itself still fits: with a limit of 8000, a
  // text of 8000 bytes gives nothing and one of 8001 gives 8000.
  if (text.size() <= max) {
    return std::nullopt;
  }
  return max;
}

// Makes the same choice as resolve_target but creates nothing, so the length can be judged before
// a conversation exists. The two have to stay in step, or a prompt would be measured by the limit
// of an agent it does not go to.
std::optional<std::size_t> prompt_too_long(const ApiState& state, const std::string& text,
                                           const std::optional<std::string>& conversation_id) {
  auto& store = *state.conversations;
  std::optional<conversations::conversation_store::ConversationSummary> conversation;
  if (conversation_id) {
    conversation = store.find_conversation_summary(*conversation_id);
    if (!conversation) {
      return std::nullopt;
    }
  } else if (const auto active = state.active_conversation_id.get()) {
    conversation = store.find_conversation_summary(*active);
    // An archived active conversation counts as none, because resolve_target would start a new one
    // with the default agent. A named archived one is still measured, so an overlong prompt to it
    // is refused with 413 and not 409.
    if (conversation && conversation->archived) {
      conversation.reset();
    }
  }
  if (conversation) {
    return prompt_too_long_for(state, text, conversation->agent_id, &*conversation);
  }
  return prompt_too_long_for(state, text, state.default_agent.get(), nullptr);
}

Result<records::Conversation> start_conversation(const ApiState& state, const std::string& agent_id,
                                                 const std::optional<std::string>& workdir,
                                                 const std::optional<std::string>& approval_mode) {
  auto created = state.conversations->create_conversation(agent_id, workdir, approval_mode);
  if (!created) {
    return created;
  }
  // The state is const here, so the value is set through a copy of its handle.
  auto active = state.active_conversation_id;  // shares the one cell
  active.set(created->id);
  // The active id is set before either event, so a listener that reads it on the first event
  // already finds the new conversation.
  api_state::emit_ui_event(state, "conversations-changed", json::Value{{"id", created->id}});
  api_state::emit_ui_event(state, "active-conversation-changed", json::Value(created->id));
  return created;
}

Submission submit(const ApiState& state, const std::string& text,
                  const std::optional<std::string>& conversation_id,
                  const std::optional<std::string>& agent_id,
                  const std::optional<std::string>& source, const ProcessMessage& process) {
  if (const auto max = prompt_too_long(state, text, conversation_id)) {
    return SubmitRefusal{413, *max, {}};
  }
  const auto mode = approval_mode_for(state, conversation_id);
  // The gate gets the id as the client sent it, possibly none; no conversation is created for a
  // prompt that is held.
  if (auto held = state.approvals->check_command_approval(text, mode, conversation_id)) {
    return std::move(*held);
  }
  // Submission has one alternative more than the outcome, so each alternative is moved across by
  // hand.
  auto outcome = process(state, text, conversation_id, agent_id, source);
  if (auto* reply = std::get_if<records::ApiReply>(&outcome)) {
    return std::move(*reply);
  }
  return std::get<SubmitRefusal>(std::move(outcome));
}

void append_message_and_notify(const ApiState& state, const std::string& conversation_id,
                               const std::string& role, const std::string& text,
                               const std::optional<std::string>& source,
                               const std::optional<std::string>& command_id) {
  if (state.conversations->append_conversation_message(conversation_id, role, text, source,
                                                       command_id)) {
    api_state::emit_ui_event(state, "conversations-changed", json::Value{{"id", conversation_id}});
  }
}

SubmitOutcome process_message(const ApiState& state, const std::string& text,
                              const std::optional<std::string>& conversation_id,
                              const std::optional<std::string>& /*agent_id*/,
                              const std::optional<std::string>& source) {
  // Checked here too, because callers may come without passing through submit. It has to precede
  // resolve_target, which may create a conversation that a refused prompt would leave behind
  // empty.
  if (const auto max = prompt_too_long(state, text, conversation_id)) {
    kLog.info("Message refused: {} bytes, at most {} fit the agent's command line", text.size(),
              *max);
    return SubmitRefusal{413, *max, {}};
  }
  auto resolved = resolve_target(state, conversation_id);
  if (const auto* refusal = std::get_if<SubmitRefusal>(&resolved)) {
    return *refusal;
  }
  const Target target = std::get<Target>(std::move(resolved));

  // Comes before push_line below, so that the prompt's line has a terminal to go to.
  state.terminals->ensure_terminal(target.agent_id, agent_display_name(state, target.agent_id));

  // This one id ties together the stored prompt, the command's entry, the worker's job and the
  // reply the client follows it with.
  const std::string command_id = records::new_command_id();
  // The prompt itself is the user's text: only its length at info, the whole text at debug.
  kLog.info("Message received: {} chars -> {} (command: {}, agent: {})", util::count_chars(text),
            target.conversation_id, command_id, target.agent_id);
  kLog.debug("Message text of {}: '{}'", command_id, text);

  // The message and the id of the run it starts reach the file in one write; a prompt the file
  // does not hold is refused before any command exists.
  auto stored = state.conversations->append_conversation_prompt(target.conversation_id, text,
                                                                source, command_id);
  // The conversation existed when resolve_target looked but may have been removed since, so a
  // not-found error here gets the same 404 as an unknown id.
  if (!stored) {
    if (stored.error().code == conversations::conversation_store::kCodeNotFound) {
      return SubmitRefusal{404, 0, {}};
    }
    return SubmitRefusal{500, 0, stored.error().message};
  }
  // Registered before the worker gets the job, so the entry is there when the run starts or a
  // client asks for its status.
  state.commands->insert_queued(command_id, target.conversation_id);
  api_state::emit_ui_event(state, "conversations-changed",
                           json::Value{{"id", target.conversation_id}});
  state.terminals->push_line(target.agent_id, "> " + text,
                             conversations::terminal_state::TerminalLineKind::kSystem);
  api_state::emit_ui_event(state, "terminal-updated", json::Value::object());

  // The run may begin before this function returns, so all that it relies on has to be in place by
  // now.
  state.run_worker->submit({command_id, target.conversation_id, target.agent_id, text});

  records::ApiReply reply;
  reply.success = true;
  reply.session_id = target.conversation_id;
  reply.status = "queued";
  reply.command_id = command_id;
  return reply;
}

}  // namespace quilltap::lan::message_pipeline
