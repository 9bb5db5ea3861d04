#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
namespace quilltap::lan::api_state {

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
  // The run's last message is stored in its conversation under the command's id, and the table
  // no longer holds its text: the response (completed) or error (failed) is that message's.
  bool reply_stored = false;

  bool operator==(const CommandStatus&) const = default;
};

// Finished commands are kept this long, and at most this many; queued and working ones always.
inline constexpr std::chrono::hours kFinishedCommandLife{24};
inline constexpr std::size_t kMaxFinishedCommands = 1000;

// The commands submitted while the process runs, by command id. A finished command's text
// leaves the table once its reply is stored in the conversation; finished commands leave it
// after kFinishedCommandLife, the oldest first beyond kMaxFinishedCommands. Any thread; every
// member holds the table's lock for one step. With a journal, a command is recorded there from
// its queueing until it completes or fails, so a later start can answer for it; one that fails
// as "interrupted" (the program is ending) stays recorded.
class CommandTable final : public agents::command_runner::RunCommands {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit CommandTable(
      std::shared_ptr<conversations::run_journal::RunJournal> journal = nullptr,
      Now now = [] { return std::chrono::steady_clock::now(); })
      : journal_(std::move(journal)), now_(std::move(now)), table_("command table poisoned") {}
  explicit CommandTable(Now now) : CommandTable(nullptr, std::move(now)) {}

  // A new "queued" entry for the conversation; an entry of the same id is replaced whole.
  void insert_queued(std::string_view command_id, std::string_view session_id);
  // An entry as it is, for a command of an earlier process; the journal is not told.
  void restore(std::string_view command_id, CommandStatus status);
  // The record as the table holds it (see CommandStatus::reply_stored).
  std::optional<CommandStatus> find(std::string_view command_id) const;
  // Removes the command (its stored reply is gone).
  void forget(std::string_view command_id);
  // Commands held, and the bytes of response and error text among them.
  struct Kept {
    std::size_t commands = 0;
    std::size_t text_bytes = 0;
  };
  Kept kept() const;

  void mark_command_working(std::string_view command_id) override;
  void mark_command_completed(std::string_view command_id, const std::string& response,
                              double duration_seconds) override;
  // "failed"; error, failureReason and duration are overwritten, a missing value clears its
  // field. An unknown id changes nothing.
  void mark_command_failed(std::string_view command_id, const std::string& error,
                           const std::optional<std::string>& failure_reason,
                           std::optional<double> duration_seconds) override;
  void mark_reply_stored(std::string_view command_id) override;
  void mark_reply_not_stored(std::string_view command_id, const std::string& text,
                             const std::string& reason) override;

 private:
  enum class Reply { kPending, kStored, kNotStored };
  struct Entry {
    CommandStatus status;
    Reply reply = Reply::kPending;
    std::string unsaved_text;  // for kNotStored: the reply that is nowhere else
    std::string save_failure;
    std::optional<std::chrono::steady_clock::time_point> finished_at;
  };
  struct Table {
    std::map<std::string, Entry, std::less<>> entries;
    // Finished commands in the order they finished; an id whose entry went or was replaced
    // since is skipped when it comes up.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> finished;
    std::size_t finished_count = 0;  // entries with finished_at
  };
  // Applies what is known of the reply to a finished entry's texts.
  static void settle_locked(Entry& entry);
  void finished_locked(Table& table, const std::string& id, Entry& entry);
  static void erase_locked(Table& table, std::map<std::string, Entry, std::less<>>::iterator it);
  void prune_locked(Table& table);
  template <typename F>
  void change(std::string_view command_id, F&& step);

  std::shared_ptr<conversations::run_journal::RunJournal> journal_;
  Now now_;
  util::Locked<Table, std::shared_mutex> table_;
};

using AgentList = SharedValue<std::vector<agents::agent_discovery::AgentEntry>>;

// How long a run waits for the start-up agent discovery before it looks its agent up anyway.
inline constexpr std::chrono::seconds kDiscoveryWait{30};

// Whether the start-up agent discovery has filled the agent list. Any thread.
class DiscoveryDone {
 public:
  explicit DiscoveryDone(bool done) : done_(done) {}
  void mark_done();
  // True once done; false when `limit` passed first.
  bool wait(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool done_;  // Guarded by mutex_.
};

// The agent run's view of the shared agent list: a lookup first waits (kDiscoveryWait at most)
// for the start-up discovery, so a prompt sent right after a start finds its agent.
class RunAgentsOnList final : public agents::command_runner::RunAgents {
 public:
  RunAgentsOnList(AgentList agents, std::shared_ptr<const DiscoveryDone> discovery)
      : agents_(std::move(agents)), discovery_(std::move(discovery)) {}
  std::optional<agents::agent_discovery::AgentEntry> find_agent(
      std::string_view agent_id) const override;

 private:
  AgentList agents_;
  std::shared_ptr<const DiscoveryDone> discovery_;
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
  // A start-up discovery will fill the agent list and mark the state's `discovery` done;
  // until then runs wait for it. False: the list is complete as it is.
  bool await_discovery = false;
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
  std::shared_ptr<DiscoveryDone> discovery;
  pairing_store::PairingStoreHandle pairing;
  std::shared_ptr<conversations::approval_gate::ApprovalGate> approvals;
  std::shared_ptr<providers::model_prefs::ModelPrefs> model_prefs;
  std::shared_ptr<providers::workdir_prefs::WorkdirPrefs> workdir_prefs;
  shell::EventSink events;  // may be empty: events are then dropped
  // The unfinished work as written down for the next start; may be null.
  std::shared_ptr<conversations::run_journal::RunJournal> journal;
  // Agent runs execute one at a time, first come first served, on this worker.
  std::shared_ptr<AgentRuns> run_worker;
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

  // The most bytes a prompt for `agent_id` run with `model` may have, with the agent's program
  // as found so far and the environment its child gets now. Any thread.
  std::size_t max_prompt_bytes(std::string_view agent_id,
                               const std::optional<std::string>& model) const;

 private:
  ApiState stores_;  // the state without its run worker
  std::function<std::optional<std::map<std::string, std::string>>()> child_environment_;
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

// The command's record with its reply's text: a stored reply is read from its conversation;
// when that message no longer exists the command leaves the table and nothing is returned.
// Any thread.
std::optional<CommandStatus> read_command_status(const ApiState& state,
                                                 std::string_view command_id);

// Sends the event through the state's sink; dropped without one.
void emit_ui_event(const ApiState& state, std::string_view name, const json::Value& payload);

}  // namespace quilltap::lan::api_state
