#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agents/agent_discovery.hpp"
#include "conversations/terminal_state.hpp"
#include "platform/process.hpp"
#include "shell/event_sink.hpp"

// One prompt as one run of an agent CLI: its command line, the child process and its output
// stream, and the run that turns the output into terminal lines, UI events, the stored reply
// and the command's final status. Runs execute one at a time, first come first served.
namespace quilltap::agents::command_runner {

// ---- Command line and child process ----

// The agent's arguments (without the program): the options, then "--", then the prompt, so a
// prompt can never be read as an option. "--model M" is added when a model is given.
//   claude-code: -p --output-format text [--model M] -- <prompt>
//   codex:       exec --skip-git-repo-check -s workspace-write [--model M] -- <prompt>
//   pi:          -p [--model M] -- <prompt>
//   any other:   run [--model M] -- <prompt>
// The id is compared exactly. Pure.
std::vector<std::string> agent_prompt_args(std::string_view agent_id, std::string_view prompt,
                                           const std::optional<std::string>& model);

// One message from the agent process to its run.
struct AgentOutputEvent {
  enum class Kind { standard_output, standard_error, exit_code, process_error };
  Kind kind = Kind::standard_output;
  // A chunk of output (valid UTF-8, never empty) or the process error's text.
  std::string text;
  // The exit status for `exit_code`: the code, or 128 + the signal for a child ended by one.
  int code = 0;

  bool operator==(const AgentOutputEvent&) const = default;
};

namespace detail {
struct ChannelState;
}

// The sending end of an unbounded channel of output events. Copies share the channel; the
// channel closes when the last sender is gone. Any thread.
class OutputSender {
 public:
  OutputSender(const OutputSender& other);
  OutputSender(OutputSender&& other) noexcept;
  OutputSender& operator=(const OutputSender&) = delete;
  ~OutputSender();
  // False only when the receiving end is gone.
  bool send(AgentOutputEvent event) const;

 private:
  friend std::pair<OutputSender, class OutputReceiver> make_output_channel();
  explicit OutputSender(std::shared_ptr<detail::ChannelState> state);
  std::shared_ptr<detail::ChannelState> state_;
};

// The one receiving end.
class OutputReceiver {
 public:
  OutputReceiver(OutputReceiver&&) = default;
  ~OutputReceiver();
  // Blocks for the next event; nothing once the channel is closed and drained.
  std::optional<AgentOutputEvent> receive();

 private:
  friend std::pair<OutputSender, OutputReceiver> make_output_channel();
  explicit OutputReceiver(std::shared_ptr<detail::ChannelState> state);
  std::shared_ptr<detail::ChannelState> state_;
};

std::pair<OutputSender, OutputReceiver> make_output_channel();

// Sends `bytes` decoded (invalid sequences as U+FFFD) as one chunk of `kind`; nothing for an
// empty text. False only when the receiver is gone.
bool forward_output_chunk(const OutputSender& sender, AgentOutputEvent::Kind kind,
                          std::string_view bytes);

// Reads one stream of the child in reads of 4096 bytes until it ends and forwards each read at
// once as whole characters: an incomplete character at the end of a read waits for the next
// read, invalid bytes become U+FFFD with the chunk cut after them. Stops early when the receiver
// is gone. Closes the stream before it returns.
void pump_child_output(platform::ChildProcess& child, platform::OutputStream stream,
                       const OutputSender& sender, AgentOutputEvent::Kind kind);

// What to start for one run.
struct AgentProcess {
  std::string executable;
  std::vector<std::string> args;
  std::optional<std::string> workdir;
  // The child's environment; nothing inherits this process's.
  std::optional<std::map<std::string, std::string>> environment;
  // Called on the job's thread once the child runs, with its process id (the id of the process
  // group it leads), before any of its output is read. May be empty.
  std::function<void(int process_id)> started = nullptr;
};

// How long the output pipes may stay open after the agent has exited (a program it started in
// the background can hold them for as long as it lives).
inline constexpr std::chrono::milliseconds kOutputGrace(2000);

// Starts the agent (stdin /dev/null), reads standard output and standard error on a plain thread
// each and waits for the child on the calling thread. Once the child has exited, the pipes get
// kOutputGrace to reach their end; then they are closed. Sends the output, then the exit status.
// A start failure sends "Failed to start process: <cause>", a failed wait "Failed to wait
// process: <cause>". The child is never killed. Blocks until the child has ended and both
// readers are done; the channel closes once `sender` and the readers' copies are gone.
void spawn_agent_process(platform::ProcessLauncher& launcher, const AgentProcess& process,
                         OutputSender sender);

// The environment for agent children: this process's, with PATH = the extra folders of agent
// discovery in front of the inherited PATH. Nothing (inherit unchanged) when there is no PATH.
std::optional<std::map<std::string, std::string>> agent_child_environment(
    const agent_discovery::AgentDiscovery& discovery);

// ---- What the run reads and writes: the shared state's stores ----

enum class TerminalLineKind { normal, system, error };
enum class TerminalStatus { idle, running, error };

struct TerminalLineText {
  std::string text;
  TerminalLineKind kind = TerminalLineKind::normal;
  bool operator==(const TerminalLineText&) const = default;
};

// The agents' terminals. Any thread.
class RunTerminals {
 public:
  virtual ~RunTerminals() = default;
  // Under one write lock: pushes `lines` in order to the agent's terminal, then sets `status`
  // when given. Does nothing when the agent has no terminal.
  virtual void update_terminal(std::string_view agent_id,
                               const std::vector<TerminalLineText>& lines,
                               std::optional<TerminalStatus> status) = 0;
};

// The run's view of the shared terminals: the lines and the status of one update go in under
// one hold of the terminals' lock.
class TerminalStateRunTerminals final : public RunTerminals {
 public:
  explicit TerminalStateRunTerminals(conversations::terminal_state::Terminals& terminals)
      : terminals_(terminals) {}
  void update_terminal(std::string_view agent_id, const std::vector<TerminalLineText>& lines,
                       std::optional<TerminalStatus> status) override;

 private:
  conversations::terminal_state::Terminals& terminals_;
};

// The command table. A command id that is not in the table changes nothing. Any thread.
class RunCommands {
 public:
  virtual ~RunCommands() = default;
  virtual void mark_command_working(std::string_view command_id) = 0;
  // Leaves error and failureReason as they are.
  virtual void mark_command_completed(std::string_view command_id, const std::string& response,
                                      double duration_seconds) = 0;
  virtual void mark_command_failed(std::string_view command_id, const std::string& error,
                                   const std::optional<std::string>& failure_reason,
                                   std::optional<double> duration_seconds) = 0;
  // The run's last message is stored in its conversation under the command's id, so the table
  // need not keep its text. Either order with the marks above.
  virtual void mark_reply_stored(std::string_view command_id) = 0;
  // It could not be stored: the command is "failed" with "could not save: <reason>" and keeps
  // `text` as its response. Either order with the marks above.
  virtual void mark_reply_not_stored(std::string_view command_id, const std::string& text,
                                     const std::string& reason) = 0;
};

// What the run needs of one conversation.
struct RunConversation {
  std::optional<std::string> model_override;
  std::optional<std::string> model_provider_override;
  std::optional<std::string> workdir_override;
};

// What became of a run's last message.
struct RunEndSaved {
  bool appended = false;               // the conversation holds it (in memory at least)
  std::optional<std::string> failure;  // why it is not on disk, when it is not
};

// The conversation store. Any thread.
class RunConversations {
 public:
  virtual ~RunConversations() = default;
  virtual std::optional<RunConversation> find_conversation(std::string_view id) const = 0;
  // The end of a run, saved in one write: appends its last message (role "assistant" or
  // "error", the run's command id, no source) and clears latestCommandId while it still equals
  // `command_id` (a later prompt of the conversation may have stored its own since). Not
  // appended, with the failure "conversation not found", when no conversation has the id.
  virtual RunEndSaved append_run_end(std::string_view id, const std::string& role,
                                     const std::string& text, const std::string& command_id) = 0;
  // Clears latestCommandId and saves, but only while it still equals `command_id`; nothing when
  // no conversation has the id.
  virtual void clear_latest_command_id(std::string_view id, std::string_view command_id) = 0;
};

// The per-agent defaults. Any thread.
class RunPreferences {
 public:
  virtual ~RunPreferences() = default;
  virtual std::optional<std::string> preferred_model(std::string_view agent_id) const = 0;
  virtual std::optional<std::string> preferred_provider(std::string_view agent_id) const = 0;
  virtual std::optional<std::string> preferred_workdir(std::string_view agent_id) const = 0;
};

// The detected agents. Any thread.
class RunAgents {
 public:
  virtual ~RunAgents() = default;
  // A copy of the entry whose id equals `agent_id` exactly.
  virtual std::optional<agent_discovery::AgentEntry> find_agent(
      std::string_view agent_id) const = 0;
};

// The input of one run.
struct PromptRun {
  std::string command_id;
  std::string conversation_id;
  std::string agent_id;
  std::string prompt;
};

// Everything a run works with. The references must outlive every run.
struct RunContext {
  RunAgents& agents;
  RunConversations& conversations;
  RunTerminals& terminals;
  RunCommands& commands;
  RunPreferences& preferences;
  shell::EventSink events;
  platform::ProcessLauncher& launcher;
  // The agent child's environment, asked once per run.
  std::function<std::optional<std::map<std::string, std::string>>()> child_environment;
  // The monotonic clock that times runs and paces the live preview.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // True when the path names an existing directory (links followed).
  std::function<bool(const std::string&)> is_directory;
  // Called from the process job's thread once the run's agent runs, with its process id. May be
  // empty.
  std::function<void(const PromptRun&, int process_id)> agent_started = nullptr;
  // True once the program is ending: a run whose agent ends then stores its output so far with
  // the interruption note instead of its outcome. Empty: never.
  std::function<bool()> ending = nullptr;
};

// Builds a context with the real clock and directory test; `child_environment` inherits.
RunContext make_run_context(RunAgents& agents, RunConversations& conversations,
                            RunTerminals& terminals, RunCommands& commands,
                            RunPreferences& preferences, shell::EventSink events,
                            platform::ProcessLauncher& launcher);

// The least time between two live previews ("conversation-delta" with done false).
inline constexpr std::chrono::milliseconds kDeltaInterval(50);

// Sends the event through the context's sink; dropped without one.
void emit_ui_event(const RunContext& context, std::string_view name, const json::Value& payload);
void emit_conversation_delta(const RunContext& context, const std::string& conversation_id,
                             const std::string& command_id, const std::string& text, bool done);
// The run's last message stored with latestCommandId cleared when it is still the run's (one
// write), and the command told whether it reached the file; "conversations-changed" {"id"} when
// the conversation holds it, then once more in any case.
void store_run_end_and_notify(RunContext& context, const PromptRun& run, const std::string& role,
                              const std::string& text);
// The common end of a failed run: "Error: <message>" line and error status, "error" message
// stored with latestCommandId cleared when it is still the run's, command failed, then
// "conversations-changed" (twice: message, run's end) and "terminal-updated".
void record_run_error(RunContext& context, const PromptRun& run, const std::string& message,
                      std::optional<double> duration_seconds,
                      const std::optional<std::string>& failure_reason);

// One whole run, blocking the calling thread until the agent has ended and everything is
// stored. Callers serialise runs (the RunQueue does). Never fails: every outcome is written to
// the stores and events. The end of a run goes in this order: the reply (or error) is stored,
// then the command is marked, then the final "conversation-delta" and the other events are
// sent, so whoever sees a finished command or the last delta can rely on the stored message.
// When the program is ending (context.ending) the run's message is its output so far, a line
// feed and the interruption note, and the command fails as "interrupted".
void run_agent_prompt(RunContext& context, const PromptRun& run);

// What the run worker tells about the agent process groups it starts, and the group an earlier
// process left running.
struct RunGroupHooks {
  // On the process job's thread, once the agent of `run` runs.
  std::function<void(const PromptRun& run, const platform::ProcessGroupMark& mark)> started;
  // Once the run has ended, whatever its outcome.
  std::function<void(const PromptRun& run)> ended;
  // Ended (SIGTERM, then SIGKILL after kStopGrace) before the first run starts, when it still
  // is the group the mark describes.
  std::optional<platform::ProcessGroupMark> left_running;
};

// How long an agent's process group has between SIGTERM and SIGKILL when it is stopped.
inline constexpr std::chrono::milliseconds kStopGrace(2000);

// The run worker: one thread that takes submitted runs in order, one at a time. A run waiting
// in the queue keeps its command "queued". A run that ends by an exception marks its command
// failed with the exception's text and clears its conversation's latestCommandId.
class RunQueue {
 public:
  explicit RunQueue(RunContext context, RunGroupHooks hooks = {});
  // Takes no further runs, waits for the current run to end (its agent is not stopped unless
  // shut_down ran) and drops the runs still waiting.
  ~RunQueue();
  RunQueue(const RunQueue&) = delete;
  RunQueue& operator=(const RunQueue&) = delete;

  // Any thread.
  void submit(PromptRun run);

  // The program is ending: takes no further runs and drops the waiting ones (their commands
  // stay "queued"), ends the running agent's process group (SIGTERM, then SIGKILL after
  // kStopGrace; an agent starting meanwhile is ended as soon as it runs) and waits up to
  // `limit` for its run to store what it printed. Any thread; later calls only wait.
  void shut_down(std::chrono::milliseconds limit);

 private:
  void work();
  // After an exception escaped `run`: command failed with `error`, latestCommandId cleared,
  // "conversations-changed".
  void end_broken_run(const PromptRun& run, const std::string& error);
  void agent_started(const PromptRun& run, int process_id);

  RunContext context_;
  RunGroupHooks hooks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::deque<PromptRun> waiting_;
  bool stopping_ = false;
  bool ending_ = false;  // shut_down ran
  bool running_ = false;
  std::optional<platform::ProcessGroupMark> current_group_;

  std::thread worker_;
};

}  // namespace quilltap::agents::command_runner
