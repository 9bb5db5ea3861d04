// send_command: the desktop's submission of a prompt through the shared message pipeline,
// without the approval gate.
#include "agents/prompt_room.hpp"
#include "commands/command_groups.hpp"
#include "lan/message_pipeline.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

namespace quilltap::commands {
namespace {

constexpr log::Target kLog("quilltap_lib");

// Settles on a target conversation, either the one named or a new one made from the draft, then
// submits the text to it once. The reply is the target's id, which is how the caller learns the id
// of a new conversation. The workdir and approval mode count only for a new conversation.
Reply send_command(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(raw_text, args.required_text("text"));
  QUILLTAP_ARG(conversation_id, args.optional_text("conversationId"));
  QUILLTAP_ARG(workdir, args.optional_text("workdir"));
  QUILLTAP_ARG(approval_mode, args.optional_text("approvalMode"));

  // The trimmed text is what gets measured and sent, so "  hi " is submitted as "hi" and a prompt
  // of blanks alone is refused.
  const std::string text(util::trim(raw_text));
  if (text.empty()) {
    return fail("text is empty");
  }
  const auto& api = c.core.api;
  std::string target;
  if (conversation_id) {
    const auto conversation = api.conversations->find_conversation(*conversation_id);
    if (!conversation) {
      return fail("conversation not found: " + *conversation_id);
    }
    if (conversation->archived) {
      return fail("conversation is archived — restore it first");
    }
    // Checked before the active conversation changes, so a prompt that is too long does not switch
    // the view.
    if (const auto max = lan::message_pipeline::prompt_too_long(api, text, conversation->id)) {
      return fail(agents::prompt_room::prompt_too_long_text(*max));
    }
    auto active = api.active_conversation_id;
    active.update([&](std::optional<std::string>& current) {
      // Sending to the conversation that is already active changes nothing and emits no event.
      if (current != conversation->id) {
        current = conversation->id;
        // Under the lock, so no other activation can slip between the change and its event.
        shell::emit(c.app.emit, "active-conversation-changed", json::Value(conversation->id));
      }
    });
    target = conversation->id;
  } else {
    // Read once, so the length check and the new conversation use the same agent even if the
    // selection changes in between.
    const std::string agent_id = api.active_agent_id.get();
    // Refused before the draft becomes a conversation.
    if (const auto max = lan::message_pipeline::prompt_too_long_for(api, text, agent_id, nullptr)) {
      return fail(agents::prompt_room::prompt_too_long_text(*max));
    }
    const auto created =
        lan::message_pipeline::start_conversation(api, agent_id, workdir, approval_mode);
    if (!created) {
      return fail(created.error().message);
    }
    kLog.info("Draft materialized as conversation {}", created->id);
    target = created->id;
  }

  // The active id or the new conversation is already in place by now, and a refusal below does not
  // undo it.
  const auto outcome = lan::message_pipeline::process_message(api, text, target, std::nullopt,
                                                              std::string("desktop"));
  if (const auto* refusal = std::get_if<lan::message_pipeline::SubmitRefusal>(&outcome)) {
    // The limit comes from the refusal itself, and the wording matches that of the earlier length
    // checks.
    if (refusal->status == 413) {
      return fail(agents::prompt_room::prompt_too_long_text(refusal->max_prompt_bytes));
    }
    if (!refusal->error.empty()) {
      return fail(refusal->error);
    }
    // Last resort when the refusal brings no text: status 503 gives "submit failed (HTTP 503)".
    return fail("submit failed (HTTP " + std::to_string(refusal->status) + ")");
  }
  return ok_text(target);
}

}  // namespace

void add_message_commands(CommandTable& table) {
  // Creating the conversation and storing the user message write files.
  table["send_command"] = {Placement::kBlocking, true, send_command};
}

}  // namespace quilltap::commands
