// The seven commands that change one stored conversation. Each is one store operation (which has
// written the conversation's file and the index before it returns), then, in most, the event
// "conversations-changed" {"id"}. All answer null.
#include "commands/command_groups.hpp"
#include "log/log.hpp"

namespace quilltap::commands {
namespace {

using conversations::conversation_store::ConversationStore;

constexpr log::Target kLog("quilltap_lib");

// Called only after the store has reported success, so a listener that reads the conversation
// again finds the new state.
void conversations_changed(const CallContext& c, const std::string& id) {
  shell::emit(c.app.emit, "conversations-changed", json::Value{{"id", id}});
}

// Shared ending for commands whose whole work is one store call. Only success or the error message
// is read from the result, so any value type fits. A failure returns before the event, so the page
// is not told of a change that was not stored.
template <typename T>
Reply stored_then_changed(const Result<T>& stored, const CallContext& c, const std::string& id) {
  if (!stored) {
    return fail(stored.error().message);
  }
  conversations_changed(c, id);
  return ok_null();
}

// Queued or working in the command table.
bool command_in_flight(const CallContext& c, const std::string& command_id) {
  // An id that the command table does not hold counts as not in flight, as does any status other
  // than these two.
  const auto entry = c.core.api.commands->find(command_id);
  return entry && (entry->status == "queued" || entry->status == "working");
}

Reply rename_conversation(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(id, args.required_text("conversationId"));
  QUILLTAP_ARG(title, args.required_text("title"));
  // The three optional arguments are title, archived and pinned, in that order; nullopt marks the
  // ones this command does not change.
  const auto stored =
      c.core.api.conversations->update_conversation_meta(id, title, std::nullopt, std::nullopt);
  // Success is answered without "conversations-changed", unlike pinning, so the caller has only
  // the reply to go by.
  return stored ? ok_null() : fail(stored.error().message);
}

Reply toggle_pin_conversation(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(id, args.required_text("conversationId"));
  QUILLTAP_ARG(pinned, args.flag("pinned"));
  return stored_then_changed(
      c.core.api.conversations->update_conversation_meta(id, std::nullopt, std::nullopt, pinned), c,
      id);
}

Reply set_conversation_workdir(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(id, args.required_text("conversationId"));
  QUILLTAP_ARG(workdir, args.optional_text("workdir"));
  // The optional folder goes to the store as it was sent; this body neither trims nor checks it,
  // and a refusal comes back as the store's message.
  return stored_then_changed(c.core.api.conversations->update_conversation_workdir(id, workdir), c,
                             id);
}

Reply set_conversation_approval_mode(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(id, args.required_text("conversationId"));
  QUILLTAP_ARG(mode, args.optional_text("mode"));
  // The mode stays plain text here, whereas set_approval_mode parses the global one first; what
  // the store refuses becomes the error reply.
  return stored_then_changed(c.core.api.conversations->update_conversation_approval_mode(id, mode),
                             c, id);
}

Reply set_conversation_model(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(id, args.required_text("conversationId"));
  QUILLTAP_ARG(model_id, args.optional_text("modelId"));
  QUILLTAP_ARG(provider_id, args.optional_text("providerId"));
  const auto stored =
      c.core.api.conversations->update_conversation_model(id, model_id, provider_id);
  if (!stored) {
    return fail(stored.error().message);
  }
  // Logged only once the override is stored. This command ends with the log line and sends no
  // event.
  kLog.info("Conversation {} model override set to {} (provider {})", id,
            log::debug_optional(model_id ? &*model_id : nullptr),
            log::debug_optional(provider_id ? &*provider_id : nullptr));
  return ok_null();
}

Reply delete_conversation(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(id, args.required_text("conversationId"));
  // The event names the conversation that has just been removed, so the id in it serves to drop an
  // entry, not to load one.
  return stored_then_changed(c.core.api.conversations->remove_conversation(id), c, id);
}

Reply set_conversation_archived(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(id, args.required_text("conversationId"));
  QUILLTAP_ARG(archived, args.flag("archived"));
  auto& store = *c.core.api.conversations;
  // The guards read the conversation before the store works; a missing one is reported by it.
  if (const auto found = store.find_conversation(id)) {
    // Applies to archiving alone, and looks only at the latest command. A conversation that has
    // had no command passes, and restoring is not held up by a running one.
    if (archived && found->latest_command_id && command_in_flight(c, *found->latest_command_id)) {
      return fail("conversation has a command in flight");
    }
    if (!archived) {
      // Applies to restoring alone: a conversation whose folder is gone stays archived until
      // set_conversation_workdir gives it another. Archiving needs no folder and skips the check.
      if (const auto missing = ConversationStore::missing_conversation_workdir(*found)) {
        return fail("workdir no longer exists: " + *missing +
                    " — change the working folder before restoring");
      }
    }
  }
  const auto stored = store.update_conversation_meta(id, std::nullopt, archived, std::nullopt);
  if (!stored) {
    return fail(stored.error().message);
  }
  // Runs after the store has succeeded, so a failed archive leaves the active conversation as it
  // was. Restoring does not make the conversation active again; that takes activate_conversation.
  if (archived) {
    auto active = c.core.api.active_conversation_id;
    active.update([&](std::optional<std::string>& current) {
      // With "c1" active, archiving "c1" clears the value and sends null. Archiving "c2", or
      // archiving while none is active, changes nothing and sends no event, since an empty
      // optional never equals an id.
      if (current == id) {
        current.reset();
        shell::emit(c.app.emit, "active-conversation-changed", json::Value(nullptr));
      }
    });
  }
  // Sent last, so a page showing the archived conversation is first told that none is active and
  // then that the stored conversations changed.
  conversations_changed(c, id);
  return ok_null();
}

}  // namespace

void add_conversation_edit_commands(CommandTable& table) {
  // Every one writes the conversation's file and the index; the workdir checks stat the disk.
  table["rename_conversation"] = {Placement::kBlocking, true, rename_conversation};
  table["set_conversation_archived"] = {Placement::kBlocking, true, set_conversation_archived};
  table["delete_conversation"] = {Placement::kBlocking, true, delete_conversation};
  table["toggle_pin_conversation"] = {Placement::kBlocking, true, toggle_pin_conversation};
  table["set_conversation_workdir"] = {Placement::kBlocking, true, set_conversation_workdir};
  table["set_conversation_approval_mode"] = {Placement::kBlocking, true,
                                             set_conversation_approval_mode};
  table["set_conversation_model"] = {Placement::kBlocking, true, set_conversation_model};
}

}  // namespace quilltap::commands
