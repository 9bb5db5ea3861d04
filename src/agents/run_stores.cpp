/*
 * Adapts the run's interfaces call by call: each method forwards to a store and keeps no state of
 * its own. Only the conversation methods reshape what comes back, cutting a summary down to the
 * three overrides a run needs and turning a refused append into a reason.
 */
#include "agents/run_stores.hpp"

#include "util/save_error.hpp"

namespace quilltap::agents::run_stores {

std::optional<command_runner::RunConversation> RunConversationsOnStore::find_conversation(
    std::string_view id) const {
  auto found = store_.find_conversation_summary(id);
  // An unknown id gives nothing, which the caller can tell apart from a conversation that sets no
  // overrides.
  if (!found) {
    return std::nullopt;
  }
  return command_runner::RunConversation{std::move(found->model_override),
                                         std::move(found->model_provider_override),
                                         std::move(found->workdir_override)};
}

command_runner::RunEndSaved RunConversationsOnStore::append_run_end(std::string_view id,
                                                                    const std::string& role,
                                                                    const std::string& text,
                                                                    const std::string& command_id) {
  auto appended = store_.append_run_end(id, role, text, command_id);
  if (appended) {
    return {true, std::nullopt};
  }
  // A refused write leaves the conversation as it was: the reply is only with the command.
  if (is_save_failed(appended.error())) {
    // A view into `appended`, which therefore has to live until the return below copies the text.
    std::string_view reason = appended.error().message;
    // Formatting an empty reason yields the fixed lead-in, so the cut follows the helper's
    // wording; a message that starts differently is passed on whole.
    if (const auto prefix = could_not_save_text(""); reason.starts_with(prefix)) {
      reason.remove_prefix(prefix.size());
    }
    return {false, std::string(reason)};
  }
  // Every error that is not a failed save ends up here.
  return {false, "conversation not found"};
}

void RunConversationsOnStore::clear_latest_command_id(std::string_view id,
                                                      std::string_view command_id) {
  store_.clear_latest_command_id(id, command_id);
}

std::optional<std::string> RunPreferencesOnStores::preferred_model(
    std::string_view agent_id) const {
  return models_.preferred_model(agent_id);
}

std::optional<std::string> RunPreferencesOnStores::preferred_provider(
    std::string_view agent_id) const {
  return models_.preferred_provider(agent_id);
}

std::optional<std::string> RunPreferencesOnStores::preferred_workdir(
    std::string_view agent_id) const {
  return workdirs_.preferred_workdir(agent_id);
}

}  // namespace quilltap::agents::run_stores
