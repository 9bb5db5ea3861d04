// list_conversations, get_conversation and activate_conversation. No log lines.
#include "commands/command_groups.hpp"
#include "records/conversation.hpp"

namespace quilltap::commands {
namespace {

Reply list_conversations(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(include_archived, args.optional_flag("includeArchived"));
  std::string out;
  // An absent flag counts as false, so archived conversations are listed only when the caller asks
  // for them.
  records::write_conversation_summaries(
      c.core.api.conversations->list_conversation_summaries(include_archived.value_or(false)), out);
  return ok_json(std::move(out));
}

Reply get_conversation(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(conversation_id, args.required_text("conversationId"));
  const auto conversation = c.core.api.conversations->find_conversation(conversation_id);
  if (!conversation) {
    return fail("conversation not found");
  }
  return ok_json(records::serialize_conversation_json(*conversation));
}

Reply activate_conversation(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(conversation_id, args.required_text("conversationId"));
  // Looked up before the active id is touched, so an unknown id is refused and the earlier
  // conversation stays active.
  const auto conversation = c.core.api.conversations->find_conversation(conversation_id);
  if (!conversation) {
    return fail("conversation not found");
  }
  // Together with set_conversation_archived, which clears the active id when it archives that
  // conversation, this keeps archived conversations from being the active one.
  if (conversation->archived) {
    return fail("conversation is archived — restore it first");
  }
  auto active = c.core.api.active_conversation_id;
  // The cell is a copy that shares its value with the application, so setting it here is seen
  // everywhere.
  active.set(conversation->id);
  // After the lock is released, and again even when it was already the active one.
  shell::emit(c.app.emit, "active-conversation-changed", json::Value(conversation->id));
  return ok_null();
}

}  // namespace

void add_conversation_read_commands(CommandTable& table) {
  // Inline, unlike the edit commands: these bodies ask the store and at most set the shared active
  // id, but write no file.
  table["list_conversations"] = {Placement::kInline, true, list_conversations};
  table["get_conversation"] = {Placement::kInline, true, get_conversation};
  table["activate_conversation"] = {Placement::kInline, true, activate_conversation};
}

}  // namespace quilltap::commands
