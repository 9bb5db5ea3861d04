#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/command_runner.hpp"
#include "conversations/conversation_store.hpp"
#include "providers/model_prefs.hpp"
#include "providers/workdir_prefs.hpp"

// The agent run's views of the real conversation store and preferences (the terminal view is
// command_runner::TerminalStateRunTerminals). Each holds references that must outlive it; every
// member may be called from any thread (the stores lock for themselves).
namespace quilltap::agents::run_stores {

class RunConversationsOnStore final : public command_runner::RunConversations {
 public:
  explicit RunConversationsOnStore(conversations::conversation_store::ConversationStore& store)
      : store_(store) {}
  std::optional<command_runner::RunConversation> find_conversation(
      std::string_view id) const override;
  command_runner::RunEndSaved append_run_end(std::string_view id, const std::string& role,
                                             const std::string& text,
                                             const std::string& command_id) override;
  void clear_latest_command_id(std::string_view id, std::string_view command_id) override;

 private:
  conversations::conversation_store::ConversationStore& store_;
};

class RunPreferencesOnStores final : public command_runner::RunPreferences {
 public:
  RunPreferencesOnStores(const providers::model_prefs::ModelPrefs& models,
                         const providers::workdir_prefs::WorkdirPrefs& workdirs)
      : models_(models), workdirs_(workdirs) {}
  std::optional<std::string> preferred_model(std::string_view agent_id) const override;
  std::optional<std::string> preferred_provider(std::string_view agent_id) const override;
  std::optional<std::string> preferred_workdir(std::string_view agent_id) const override;

 private:
  const providers::model_prefs::ModelPrefs& models_;
  const providers::workdir_prefs::WorkdirPrefs& workdirs_;
};

}  // namespace quilltap::agents::run_stores
