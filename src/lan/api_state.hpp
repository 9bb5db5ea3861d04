#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_discovery.hpp"
#include "agents/command_runner.hpp"
#include "agents/run_stores.hpp"
#include "conversations/approval_gate.hpp"
#include "conversations/conversation_store.hpp"
#include "conversations/run_journal.hpp"
#include "conversations/terminal_state.hpp"
#include "lan/pairing_store.hpp"
#include "platform/process.hpp"
#include "providers/model_prefs.hpp"
#include "providers/workdir_prefs.hpp"
#include "records/stored_settings.hpp"
#include "shell/event_sink.hpp"
#include "util/locked.hpp"

// The state that the LAN API handlers, the message pipeline and the background tasks share.
// Copying an ApiState copies its texts and identity and shares every other field.
namespace quilltap::lan::http_server {

// A value behind its own reader-writer lock, shared by every copy of the state. Each access
// holds the lock for one step.
template <typename T>
class SharedValue {
 public:
  SharedValue(std::string poison_message, T value)
      : cell_(std::make_shared<util::Locked<T, std::shared_mutex>>(std::move(poison_message),
                                                                   std::move(value))) {}

  T get() const {
    return std::as_const(*cell_).with([](const T& value) { return value; });
  }
  void set(T value) {
    cell_->with([&](T& current) { current = std::move(value); });
  }
  // Runs `step` on the value under the write lock.
  template <typename F>
  decltype(auto) update(F&& step) {
    return cell_->with(std::forward<F>(step));
  }
  // Runs `step` on the value under the read lock.
  template <typename F>
  decltype(auto) read(F&& step) const {
    return std::as_const(*cell_).with(std::forward<F>(step));
  }

 private:
  std::shared_ptr<util::Locked<T, std::shared_mutex>> cell_;
};

// One command's record in the command table.
struct CommandStatus {
  std::string status;  // "queued", "working", "completed", "failed"
  std::optional<std::string> response;
  std::optional<std::string> error;
  std::optional<std::string> failure_reason;  // "process_exited", "invalid_workdir"
  std::optional<std::string> model_id;        // never set
  std::optional<std::string> session_id;      // the conversation the command belongs to
  std::optional<double> duration;             // seconds

  bool operator==(const CommandStatus&) const = default;
};

// Every command submitted while the process runs, by command id. Nothing is ever removed. Any
// thread; every member holds the table's lock for one step. With a journal, a command is
// recorded there from its queueing until it completes or fails, so a later start can answer for
// it; one that fails as "interrupted" (the program is ending) stays recorded.
class CommandTable final : public agents::command_runner::RunCommands {
 public:
  explicit CommandTable(std::shared_ptr<conversations::run_journal::RunJournal> journal = nullptr)
      : journal_(std::move(journal)), map_("command table poisoned") {}

  // A new "queued" entry for the conversation; an entry of the same id is replaced whole.
  void insert_queued(std::string_view command_id, std::string_view session_id);
  // An entry as it is, for a command of an earlier process; the journal is not told.
  void restore(std::string_view command_id, CommandStatus status);
  std::optional<CommandStatus> find(std::string_view command_id) const;

  void mark_command_working(std::string_view command_id) override;
  void mark_command_completed(std::string_view command_id, const std::string& response,
                              double duration_seconds) override;
  // "failed"; error, failureReason and duration are overwritten, a missing value clears its
  // field. An unknown id changes nothing.
  void mark_command_failed(std::string_view command_id, const std::string& error,
                           const std::optional<std::string>& failure_reason,
                           std::optional<double> duration_seconds) override;

 private:
  std::shared_ptr<conversations::run_journal::RunJournal> journal_;
  util::Locked<std::map<std::string, CommandStatus, std::less<>>, std::shared_mutex> map_;
};

using AgentList = SharedValue<std::vector<agents::agent_discovery::AgentEntry>>;

// The agent run's view of the shared agent list.
class RunAgentsOnList final : public agents::command_runner::RunAgents {
 public:
  explicit RunAgentsOnList(AgentList agents) : agents_(std::move(agents)) {}
  std::optional<agents::agent_discovery::AgentEntry> find_agent(
      std::string_view agent_id) const override;

 private:
  AgentList agents_;
};

// The stores an ApiState is built over.
struct ApiStores {
  pairing_store::PairingStoreHandle pairing;
  std::shared_ptr<conversations::approval_gate::ApprovalGate> approvals;
  std::shared_ptr<providers::model_prefs::ModelPrefs> model_prefs;
  std::shared_ptr<providers::workdir_prefs::WorkdirPrefs> workdir_prefs;
  std::shared_ptr<conversations::conversation_store::ConversationStore> conversations;
  // The unfinished work; none keeps nothing across a restart.
  std::shared_ptr<conversations::run_journal::RunJournal> journal = nullptr;
};

// How agent children are started.
struct AgentLaunch {
  // Must outlive every run; null = the real launcher.
  platform::ProcessLauncher* launcher = nullptr;
  // The agent child's environment, asked once per run; nothing = inherit.
  std::function<std::optional<std::map<std::string, std::string>>()> child_environment;
};

class AgentRuns;

struct ApiState {
  records::DeviceIdentity device;
  std::string lan_ip;  // as found at start-up, "0.0.0.0" when none; never changes
  AgentList agents{"agent list poisoned", {}};
  SharedValue<std::string> default_agent{"default agent poisoned", "opencode"};
  std::shared_ptr<conversations::conversation_store::ConversationStore> conversations;
  SharedValue<std::optional<std::string>> active_conversation_id{"active conversation poisoned",
                                                                 std::nullopt};
  std::shared_ptr<conversations::terminal_state::Terminals> terminals;
  SharedValue<std::string> active_agent_id{"active agent poisoned", "opencode"};
  std::shared_ptr<CommandTable> commands;
  pairing_store::PairingStoreHandle pairing;
  std::shared_ptr<conversations::approval_gate::ApprovalGate> approvals;
  std::shared_ptr<providers::model_prefs::ModelPrefs> model_prefs;
  std::shared_ptr<providers::workdir_prefs::WorkdirPrefs> workdir_prefs;
  shell::EventSink events;  // may be empty: events are then dropped
  // The unfinished work as written down for the next start; may be null.
  std::shared_ptr<conversations::run_journal::RunJournal> journal;
  // Agent runs execute one at a time, first come first served, on this worker.
  std::shared_ptr<AgentRuns> run_lock;
};

// The run worker over the state's stores. It keeps every store it reads alive.
class AgentRuns {
 public:
  AgentRuns(const ApiState& state, AgentLaunch launch);
  AgentRuns(const AgentRuns&) = delete;
  AgentRuns& operator=(const AgentRuns&) = delete;

  // Queues the run; its command stays "queued" until the worker takes it. Any thread.
  void submit(agents::command_runner::PromptRun run);
  // The program is ending: see RunQueue::shut_down. Any thread.
  void shut_down(std::chrono::milliseconds limit);

 private:
  ApiState stores_;  // the state without its run worker
  RunAgentsOnList agents_;
  agents::run_stores::RunConversationsOnStore conversations_;
  agents::command_runner::TerminalStateRunTerminals terminals_;
  agents::run_stores::RunPreferencesOnStores preferences_;
  // Declared last: its destructor waits for the current run, which uses the members above.
  std::unique_ptr<agents::command_runner::RunQueue> queue_;
};

// A state with empty agent list, "opencode" as default and active agent, no active conversation,
// new terminals and command table, the given stores, and its run worker. With a journal, the
// worker first ends the agent process group that the journal's previous process left running.
ApiState make_api_state(records::DeviceIdentity device, std::string lan_ip, ApiStores stores,
                        shell::EventSink events, AgentLaunch launch);

// Sends the event through the state's sink; dropped without one.
void emit_ui_event(const ApiState& state, std::string_view name, const json::Value& payload);

}  // namespace quilltap::lan::http_server
