/*
 * Runs agent programs for submitted prompts, one at a time, and records how each ended. RunQueue's
 * worker thread hands a prompt to run_agent_prompt, which picks model and folder and starts
 * spawn_agent_process on a job thread. That job sends output and a final status through a channel,
 * which closes when its last sender is destroyed; the worker reads until then and finishes through
 * end_run, which stores the message, marks the command and notifies the UI. The queue's mutex
 * guards the flags and the process group that let shut_down stop a running agent from another
 * thread.
 */
#include "agents/command_runner.hpp"

#include <filesystem>
#include <system_error>

#include "conversations/run_journal.hpp"
#include "log/log.hpp"
#include "platform/child_runner.hpp"
#include "platform/utf8_path.hpp"
#include "util/line_splitter.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quilltap::agents::command_runner {

constexpr log::Target kLog("quilltap_lib::services::command_runner");

namespace detail {

// Shared by the senders and the receiver through a shared_ptr, so the mutex and condition variable
// live until the last of them is gone. The queue has no size limit, so a sender does not wait for
// a slow receiver.
struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  std::deque<AgentOutputEvent> events;
  // Number of live OutputSenders that hold this state. At zero the channel is closed, and receive
  // ends once the queue is empty.
  int senders = 0;
  // Set to false by the receiver's destructor; from then on send drops its event and returns
  // false.
  bool receiver_alive = true;
};

}  // namespace detail

namespace {

using Kind = AgentOutputEvent::Kind;

constexpr std::size_t kReadSize = 4096;

json::Value object_with_id(const std::string& id) {
  json::Value payload = json::Value::object();
  payload["id"] = id;
  return payload;
}

std::string trimmed_end(std::string_view text) { return std::string(util::trim_end(text)); }

bool is_blank(std::string_view text) { return util::trim(text).empty(); }

double seconds_between(std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

// ---- Command line ----

std::vector<std::string> agent_prompt_args(std::string_view agent_id, std::string_view prompt,
                                           const std::optional<std::string>& model) {
  // For "claude-code" with model "m1" and prompt "hi" the result is: -p --output-format text
  // --model m1 -- hi. An absent model leaves out the option, so the agent uses its own default.
  std::vector<std::string> args;
  if (agent_id == "claude-code") {
    args = {"-p", "--output-format", "text"};
  } else if (agent_id == "codex") {
    args = {"exec", "--skip-git-repo-check", "-s", "workspace-write"};
  } else if (agent_id == "pi") {
    args = {"-p"};
  } else {
    // The form for opencode, and also for an id that is not known here.
    args = {"run"};
  }
  if (model) {
    args.push_back("--model");
    args.push_back(*model);
  }
  // By common convention "--" ends the options, so a prompt that begins with a dash is still read
  // as text.
  args.push_back("--");
  args.emplace_back(prompt);
  return args;
}

// ---- Channel ----

OutputSender::OutputSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
  // Each counted construction is matched by one decrement in the destructor. A missed count would
  // close the channel early, and one too many would keep receive waiting forever.
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

// Delegates to the counting constructor, so a copy is a further sender. The source must still hold
// its state, which a moved-from sender does not.
OutputSender::OutputSender(const OutputSender& other) : OutputSender(other.state_) {}

// The count stays as it is: the new object takes over the source's share, and the source's
// destructor does nothing because its state_ is null.
OutputSender::OutputSender(OutputSender&& other) noexcept : state_(std::move(other.state_)) {}

OutputSender::~OutputSender() {
  if (!state_) {
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  // Wakes a receiver that waits on an empty queue, so it can see that the last sender has gone.
  state_->changed.notify_all();
}

bool OutputSender::send(AgentOutputEvent event) const {
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the same lock as the push, so no event is queued after the receiver's
    // destructor has emptied the queue.
    if (!state_->receiver_alive) {
      return false;
    }
    state_->events.push_back(std::move(event));
  }
  state_->changed.notify_all();
  return true;
}

OutputReceiver::OutputReceiver(std::shared_ptr<detail::ChannelState> state)
    : state_(std::move(state)) {}

OutputReceiver::~OutputReceiver() {
  // A moved-from receiver has no state and must not close the channel its successor is reading.
  if (state_) {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->events.clear();
  }
}

std::optional<AgentOutputEvent> OutputReceiver::receive() {
  std::unique_lock lock(state_->mutex);
  // Blocks until there is an event or no sender is left. The queue is looked at first afterwards,
  // so events sent just before the channel closed, such as the exit code, are still delivered
  // before nothing is returned.
  state_->changed.wait(lock, [&] { return !state_->events.empty() || state_->senders == 0; });
  if (state_->events.empty()) {
    return std::nullopt;
  }
  auto event = std::move(state_->events.front());
  state_->events.pop_front();
  return event;
}

std::pair<OutputSender, OutputReceiver> make_output_channel() {
  // The sender is counted before the pair is handed out, so a receive that starts before the job
  // has sent something waits instead of reporting a closed channel.
  auto state = std::make_shared<detail::ChannelState>();
  return {OutputSender(state), OutputReceiver(state)};
}

// ---- Child process ----

bool forward_output_chunk(const OutputSender& sender, Kind kind, std::string_view bytes) {
  // Nothing to send counts as success; false is kept for a receiver that is gone.
  if (bytes.empty()) {
    return true;
  }
  std::string text = util::lossy_utf8(bytes);
  if (text.empty()) {
    return true;
  }
  return sender.send(AgentOutputEvent{kind, std::move(text), 0});
}

namespace {

// One stream's reads forwarded at once as whole characters: a character cut off by the end of a
// read waits for the next read, and an invalid sequence (as U+FFFD) ends its chunk, so the text
// before it is not held back.
class ChunkForwarder {
 public:
  // Keeps a reference to the sender, which must outlive the forwarder.
  ChunkForwarder(const OutputSender& sender, Kind kind) : sender_(sender), kind_(kind) {}

  // False once the receiver is gone.
  bool feed(std::string_view bytes) {
    // The bytes "ab", an invalid byte and "cd" in one read go out as two events: "ab" with U+FFFD,
    // then "cd". A character split over two reads stays in carry_ and is sent whole with the
    // second.
    carry_.feed(bytes, [&](std::string_view valid, bool replaced) {
      chunk_.append(valid);
      if (replaced) {
        chunk_.append(util::kReplacementCharacter);
        send_chunk();
      }
    });
    send_chunk();
    return !receiver_gone_;
  }
  // The stream has ended: a character still cut off is sent as U+FFFD.
  void finish() {
    if (!receiver_gone_) {
      forward_output_chunk(sender_, kind_, carry_.finish());
    }
  }

 private:
  void send_chunk() {
    // Once a send has failed the flag stays set and no further send is tried. An empty chunk_ does
    // not set it, because forward_output_chunk returns true for empty text.
    receiver_gone_ = receiver_gone_ || !forward_output_chunk(sender_, kind_, chunk_);
    chunk_.clear();
  }

  const OutputSender& sender_;
  Kind kind_;
  util::Utf8Carry carry_;
  std::string chunk_;
  bool receiver_gone_ = false;
};

}  // namespace

// Reads one stream on the calling thread. finish has to follow the last read, because it gives up
// waiting for the rest of a cut-off character.
void pump_child_output(platform::ChildProcess& child, platform::OutputStream stream,
                       const OutputSender& sender, Kind kind) {
  ChunkForwarder forwarder(sender, kind);
  platform::read_child_stream(child, stream, kReadSize,
                              [&](std::string_view bytes) { return forwarder.feed(bytes); });
  forwarder.finish();
}

// Blocks until the agent's run is over. Output events come first, then one exit_code or
// process_error event. The sender is taken by value, so returning destroys it and thereby closes
// the channel for the reader.
void spawn_agent_process(platform::ProcessLauncher& launcher, const AgentProcess& process,
                         OutputSender sender) {
  platform::ProcessSpec spec;
  spec.program = process.executable;
  spec.args = process.args;
  spec.working_folder = process.workdir;
  spec.environment = process.environment;
  platform::ChildRunSettings settings;
  settings.read_size = kReadSize;
  // A program the agent left behind may hold its pipes open for as long as it lives; the run
  // ends with the agent, after a short grace for the output still on its way. The agent itself
  // is never killed here: ending a run is the run worker's, through its process group.
  settings.output_grace = kOutputGrace;
  // One forwarder per stream, because each keeps its own cut-off character; a shared one would
  // join bytes of standard output with bytes of standard error.
  ChunkForwarder output_forwarder(sender, Kind::standard_output);
  ChunkForwarder error_forwarder(sender, Kind::standard_error);
  const auto forwarder = [&](platform::OutputStream stream) -> ChunkForwarder& {
    return stream == platform::OutputStream::standard_output ? output_forwarder : error_forwarder;
  };
  platform::ChildOutput output;
  output.bytes = [&](platform::OutputStream stream, std::string_view bytes) {
    return forwarder(stream).feed(bytes);
  };
  output.ended = [&](platform::OutputStream stream) { forwarder(stream).finish(); };
  std::optional<int> child_id;
  // Notes the process id for the warning below and passes it on to the caller's callback, if there
  // is one.
  const auto started = [&](int process_id) {
    child_id = process_id;
    if (process.started) {
      process.started(process_id);
    }
  };
  std::optional<Result<platform::ChildRunOutcome>> run;
  try {
    run = platform::run_child(launcher, spec, settings, output, started);
  } catch (const std::system_error& e) {
    kLog.error("cannot start the output readers: {}", e.what());
    // No final event is sent here. The reader finds the channel closed without an exit code, and
    // run_agent_prompt then reports "Exit code: -1".
    return;
  }
  // The agent did not start, so the error text takes the place of an exit code.
  if (!run->ok()) {
    sender.send({Kind::process_error, "Failed to start process: " + run->error().message, 0});
    return;
  }
  const auto& outcome = run->value();
  if (outcome.output_held) {
    kLog.warn("agent process {} has exited but its output is still open; closing it",
              child_id.value_or(0));
  }
  if (!outcome.status.ok()) {
    sender.send(
        {Kind::process_error, "Failed to wait process: " + outcome.status.error().message, 0});
  } else {
    sender.send({Kind::exit_code, "", outcome.status.value().code_or_signal()});
  }
}

std::optional<std::map<std::string, std::string>> agent_child_environment(
    const agent_discovery::AgentDiscovery& discovery) {
  // Only PATH is replaced; the other variables are copied as they are. Without a PATH from
  // discovery nothing is returned, which stands for inheriting the environment unchanged.
  auto path = discovery.child_path();
  if (!path) {
    return std::nullopt;
  }
  auto environment = discovery.machine().environment->all();
  environment["PATH"] = *path;
  return environment;
}

// ---- The run ----

void TerminalStateRunTerminals::update_terminal(std::string_view agent_id,
                                                const std::vector<TerminalLineText>& lines,
                                                std::optional<TerminalStatus> status) {
  namespace terminal_state = conversations::terminal_state;
  // The two kinds of enum belong to separate modules and are matched by name, not by number, so
  // reordering either one cannot mix up the values.
  const auto kind_of = [](command_runner::TerminalLineKind kind) {
    switch (kind) {
      case command_runner::TerminalLineKind::system:
        return terminal_state::TerminalLineKind::kSystem;
      case command_runner::TerminalLineKind::error:
        return terminal_state::TerminalLineKind::kError;
      case command_runner::TerminalLineKind::normal:
        break;
    }
    return terminal_state::TerminalLineKind::kNormal;
  };
  const auto status_of = [](TerminalStatus value) {
    switch (value) {
      case TerminalStatus::running:
        return terminal_state::TerminalStatus::kRunning;
      case TerminalStatus::error:
        return terminal_state::TerminalStatus::kError;
      case TerminalStatus::idle:
        break;
    }
    return terminal_state::TerminalStatus::kIdle;
  };
  std::vector<terminal_state::TerminalLine> converted;
  converted.reserve(lines.size());
  for (const auto& line : lines) {
    converted.push_back({0, line.text, kind_of(line.kind)});
  }
  // One hold of the lock, so no snapshot shows a run's last lines beside its old status.
  terminals_.update(agent_id, converted, status ? std::optional(status_of(*status)) : std::nullopt);
}

RunContext make_run_context(RunAgents& agents, RunConversations& conversations,
                            RunTerminals& terminals, RunCommands& commands,
                            RunPreferences& preferences, shell::EventSink events,
                            platform::ProcessLauncher& launcher) {
  // The default environment callback returns nothing, so the child inherits the environment unless
  // the caller replaces it. The members left empty at the end are optional callbacks; RunQueue
  // fills in agent_started and ending, and run_agent_prompt tests both before use.
  return RunContext{
      agents,
      conversations,
      terminals,
      commands,
      preferences,
      std::move(events),
      launcher,
      [] { return std::optional<std::map<std::string, std::string>>{}; },
      [] { return std::chrono::steady_clock::now(); },
      [](const std::string& path) {
        // The OS would read the text only up to a NUL and test another folder.
        if (path.find('\0') != std::string::npos) {
          return false;
        }
        // An error while testing the folder counts as "not a directory" and does not throw.
        std::error_code ec;
        return std::filesystem::is_directory(platform::path_from_utf8(path), ec);
      },
      {},
      {},
  };
}

void emit_ui_event(const RunContext& context, std::string_view name, const json::Value& payload) {
  shell::emit(context.events, name, payload);
}

void emit_conversation_delta(const RunContext& context, const std::string& conversation_id,
                             const std::string& command_id, const std::string& text, bool done) {
  json::Value payload = json::Value::object();
  payload["conversationId"] = conversation_id;
  payload["commandId"] = command_id;
  // Callers in this module pass the whole output so far, not just the new part, so a reader
  // replaces its text with each event and a missed one does no harm.
  payload["text"] = text;
  payload["done"] = done;
  emit_ui_event(context, "conversation-delta", payload);
}

namespace {

// The run's end as the order of its steps requires: the message stored (the store syncs it),
// then the command marked, then the last delta when the agent ran, then the events. A reply the
// store refused stays with the command, which then fails with the store's reason.
void end_run(RunContext& context, const PromptRun& run, const std::string& role,
             const std::string& text, const std::function<void()>& mark,
             const std::optional<std::string>& final_output) {
  const auto saved =
      context.conversations.append_run_end(run.conversation_id, role, text, run.command_id);
  // The reply's fate is recorded before mark runs, so the command already knows of a refused reply
  // when it is marked.
  if (saved.failure) {
    kLog.warn("reply of {} not saved: {}", run.command_id, *saved.failure);
    context.commands.mark_reply_not_stored(run.command_id, text, *saved.failure);
  } else {
    context.commands.mark_reply_stored(run.command_id);
  }
  mark();
  // Carries the complete output with done set, which makes up for deltas the time limit in
  // run_agent_prompt held back. It is absent for runs that ended before the agent started.
  if (final_output) {
    emit_conversation_delta(context, run.conversation_id, run.command_id, *final_output, true);
  }
  if (saved.appended) {
    emit_ui_event(context, "conversations-changed", object_with_id(run.conversation_id));
  }
  emit_ui_event(context, "conversations-changed", object_with_id(run.conversation_id));
}

void end_failed_run(RunContext& context, const PromptRun& run, const std::string& message,
                    std::optional<double> duration_seconds,
                    const std::optional<std::string>& failure_reason,
                    const std::optional<std::string>& final_output) {
  // The "Error: " prefix is for the terminal only; the conversation and the command get the bare
  // message.
  context.terminals.update_terminal(run.agent_id, {{"Error: " + message, TerminalLineKind::error}},
                                    TerminalStatus::error);
  end_run(
      context, run, "error", message,
      [&] {
        context.commands.mark_command_failed(run.command_id, message, failure_reason,
                                             duration_seconds);
      },
      final_output);
  emit_ui_event(context, "terminal-updated", json::Value::object());
}

}  // namespace

void store_run_end_and_notify(RunContext& context, const PromptRun& run, const std::string& role,
                              const std::string& text) {
  // The mark step is empty, so the command's status is left to the caller, and no last delta is
  // sent.
  end_run(
      context, run, role, text, [] {}, std::nullopt);
}

void record_run_error(RunContext& context, const PromptRun& run, const std::string& message,
                      std::optional<double> duration_seconds,
                      const std::optional<std::string>& failure_reason) {
  // For runs that failed before the agent started: there is no output, hence no last delta.
  end_failed_run(context, run, message, duration_seconds, failure_reason, std::nullopt);
}

void run_agent_prompt(RunContext& context, const PromptRun& run) {
  // Durations count from here, so they include the lookups and the start of the process, not only
  // the agent's own time.
  const auto start = context.now();
  context.commands.mark_command_working(run.command_id);

  const auto agent = context.agents.find_agent(run.agent_id);
  if (!agent) {
    record_run_error(context, run, "Agent '" + run.agent_id + "' not available", std::nullopt,
                     std::nullopt);
    return;
  }
  if (!agent->executable) {
    record_run_error(context, run, "Executable not found for " + run.agent_id, std::nullopt,
                     "process_exited");
    return;
  }

  // Sets the status without adding lines. It comes after the agent checks, so a missing agent goes
  // straight to the error status.
  context.terminals.update_terminal(run.agent_id, {}, TerminalStatus::running);
  emit_ui_event(context, "terminal-updated", json::Value::object());

  const auto conversation = context.conversations.find_conversation(run.conversation_id);
  std::optional<std::string> model;
  std::optional<std::string> provider;
  // Model and provider are taken from the same source. An override without a provider leaves the
  // provider unset rather than pairing the model with the preferred provider, which may belong to
  // another model.
  if (conversation && conversation->model_override) {
    model = conversation->model_override;
    provider = conversation->model_provider_override;
  } else {
    model = context.preferences.preferred_model(run.agent_id);
    provider = context.preferences.preferred_provider(run.agent_id);
  }
  kLog.info("[Agent] {} model={} (provider={})", run.agent_id,
            log::debug_optional(model ? &*model : nullptr),
            log::debug_optional(provider ? &*provider : nullptr));
  // opencode names a model as provider/model: provider "acme" and model "m1" become "acme/m1". A
  // model that already holds a slash is left alone, as it would otherwise get a second prefix.
  if (model && provider && run.agent_id == "opencode" && model->find('/') == std::string::npos) {
    model = *provider + "/" + *model;
  }

  std::optional<std::string> workdir;
  if (conversation && conversation->workdir_override) {
    workdir = conversation->workdir_override;
  } else {
    workdir = context.preferences.preferred_workdir(run.agent_id);
  }
  // Checked before the start so that the user gets a clear reason. Without a chosen folder there
  // is nothing to check, and the process is started with no working folder set.
  if (workdir && !context.is_directory(*workdir)) {
    record_run_error(context, run, "Workdir not available: " + *workdir,
                     seconds_between(start, context.now()), "invalid_workdir");
    return;
  }

  AgentProcess process{
      *agent->executable, agent_prompt_args(run.agent_id, run.prompt, model), workdir,
      context.child_environment ? context.child_environment() : std::nullopt, nullptr};
  if (context.agent_started) {
    // The captured references stay valid, because the job is joined before this function returns.
    process.started = [&context, &run](int process_id) { context.agent_started(run, process_id); };
  }
  // The sender has to be moved into the job. A copy left in this function would keep the count
  // above zero, and the loop below would never end.
  auto [sender, receiver] = make_output_channel();
  // Joins on every way out, so an exception below never leaves the process job running.
  std::jthread job;
  try {
    job = std::jthread([&launcher = context.launcher, process = std::move(process),
                        job_sender = std::move(sender)]() mutable {
      spawn_agent_process(launcher, process, std::move(job_sender));
    });
  } catch (const std::system_error& e) {
    // The closure and its sender are gone, so the channel is already closed.
    kLog.error("cannot start the agent process job: {}", e.what());
  }

  std::string standard_output;
  std::string standard_error;
  // Output lines as the terminal shows them: trailing white space trimmed, blank lines dropped.
  util::LineSplitter line_splitter(
      {util::LineRules::Trim::kTrailingWhiteSpace, util::LineRules::Blank::kDropped});
  std::optional<int> exit_code;
  std::optional<std::string> process_error;
  std::optional<std::chrono::steady_clock::time_point> last_delta;
  // Runs until the job has dropped its sender, that is until spawn_agent_process has returned.
  // Terminal and UI updates are made on this thread, not on the job's.
  while (auto event = receiver.receive()) {
    switch (event->kind) {
      case Kind::standard_output: {
        standard_output += event->text;
        std::vector<TerminalLineText> lines;
        // The splitter holds back an unfinished line: after "ab\ncd" only "ab" is shown, and "cd"
        // waits for its line feed or for finish below.
        for (auto& line : line_splitter.feed(event->text)) {
          lines.push_back({std::move(line), TerminalLineKind::normal});
        }
        if (!lines.empty()) {
          context.terminals.update_terminal(run.agent_id, lines, std::nullopt);
          emit_ui_event(context, "terminal-updated", json::Value::object());
        }
        const auto now = context.now();
        // The first output is sent at once, later ones at most once per interval. Each delta
        // repeats the whole text, so without this limit many small reads would send a long reply
        // over and over. Text held back here arrives with the next delta or with the final one
        // from end_run.
        if (!last_delta || now - *last_delta >= kDeltaInterval) {
          emit_conversation_delta(context, run.conversation_id, run.command_id, standard_output,
                                  false);
          last_delta = now;
        }
        break;
      }
      case Kind::standard_error:
        // Only collected here. It becomes visible when the agent ends with a failing exit code.
        standard_error += event->text;
        break;
      case Kind::exit_code:
        exit_code = event->code;
        break;
      case Kind::process_error:
        process_error = event->text;
        break;
    }
  }
  // Not joinable when the thread could not be started. Otherwise this waits for the job's last
  // steps before the end is recorded.
  if (job.joinable()) {
    job.join();
  }

  // A last line without a line feed is still in the splitter and would otherwise be missing from
  // the terminal.
  if (auto leftover = line_splitter.finish()) {
    context.terminals.update_terminal(
        run.agent_id, {{std::move(*leftover), TerminalLineKind::normal}}, std::nullopt);
    emit_ui_event(context, "terminal-updated", json::Value::object());
  }
  const double duration = seconds_between(start, context.now());

  // Tested before the error and the exit code: an agent stopped by shut_down usually ends with a
  // failure of its own, which would hide the real cause.
  if (context.ending && context.ending()) {
    const std::string note(conversations::run_journal::kInterruptedNote);
    // Output "abc\n" is stored as "abc", a line feed and the note; blank output leaves the note
    // alone. What the agent had written so far is thus kept in the conversation.
    const std::string text =
        is_blank(standard_output) ? note : trimmed_end(standard_output) + "\n" + note;
    context.terminals.update_terminal(run.agent_id, {{note, TerminalLineKind::error}},
                                      TerminalStatus::idle);
    end_run(
        context, run, "error", text,
        [&] {
          context.commands.mark_command_failed(
              run.command_id, note, std::string(conversations::run_journal::kInterruptedReason),
              duration);
        },
        standard_output);
    emit_ui_event(context, "terminal-updated", json::Value::object());
    return;
  }
  if (process_error) {
    // The error message becomes the stored reply; output that came before it goes out only with
    // the last delta.
    end_failed_run(context, run, *process_error, duration, "process_exited", standard_output);
    emit_ui_event(context, "terminal-updated", json::Value::object());
    return;
  }
  std::string role;
  std::string text;
  std::function<void()> mark;
  // A missing exit code is not success: it takes the other branch and is shown as -1.
  if (exit_code && *exit_code == 0) {
    const bool blank = is_blank(standard_output);
    text = blank ? "(no output)" : trimmed_end(standard_output);
    // The output lines were already added while they arrived, so only the placeholder for blank
    // output is new here.
    std::vector<TerminalLineText> lines;
    if (blank) {
      lines.push_back({"(no output)", TerminalLineKind::system});
    }
    context.terminals.update_terminal(run.agent_id, lines, TerminalStatus::idle);
    // Captures text and duration by reference. Both live until end_run has called mark, and text
    // must not change in between, since the command and the conversation are to get the same
    // reply.
    mark = [&] { context.commands.mark_command_completed(run.command_id, text, duration); };
    role = "assistant";
  } else {
    const std::string exit_text = "Exit code: " + std::to_string(exit_code.value_or(-1));
    const std::string error_text(util::trim(standard_error));
    // Exit code 2 with "bad flag\n" on standard error gives "Exit code: 2" and "bad flag" on two
    // lines. Standard output is not part of this message.
    text = error_text.empty() ? exit_text : exit_text + "\n" + error_text;
    std::vector<TerminalLineText> lines = {{exit_text, TerminalLineKind::error}};
    if (!error_text.empty()) {
      lines.push_back({error_text, TerminalLineKind::error});
    }
    // A failing exit returns the terminal to idle, with the failure shown as lines; the error
    // status is used by end_failed_run.
    context.terminals.update_terminal(run.agent_id, lines, TerminalStatus::idle);
    mark = [&] {
      context.commands.mark_command_failed(run.command_id, text, "process_exited", duration);
    };
    role = "error";
  }
  end_run(context, run, role, text, mark, standard_output);
  emit_ui_event(context, "terminal-updated", json::Value::object());
}

// ---- Run worker ----

RunQueue::RunQueue(RunContext context, RunGroupHooks hooks)
    : context_(std::move(context)), hooks_(std::move(hooks)) {
  // Replaces whatever callbacks the given context held, so that the queue learns of each agent's
  // process group and each run learns of a shutdown.
  context_.agent_started = [this](const PromptRun& run, int process_id) {
    agent_started(run, process_id);
  };
  context_.ending = [this] {
    // Called from within a run, so the worker must not hold mutex_ while run_agent_prompt
    // executes.
    std::lock_guard lock(mutex_);
    return ending_;
  };
  // Started last, because work uses context_, hooks_ and the callbacks set above right away. The
  // thread keeps this pointer, so the queue must stay at its address.
  worker_ = std::thread([this] { work(); });
}

void RunQueue::agent_started(const PromptRun& run, int process_id) {
  const auto mark = platform::process_group_mark(process_id);
  bool stopping = false;
  {
    // Storing the group and reading ending_ under one lock closes the gap with shut_down. Either
    // shut_down comes later and finds the group, or it came first and this method sees ending_ and
    // stops the agent itself.
    std::lock_guard lock(mutex_);
    current_group_ = mark;
    stopping = ending_;
  }
  if (mark && hooks_.started) {
    hooks_.started(run, *mark);
  }
  if (stopping && mark) {
    // The program began to end while this agent was starting.
    platform::end_marked_process_group(*mark, kStopGrace);
  }
}

void RunQueue::shut_down(std::chrono::milliseconds limit) {
  std::optional<platform::ProcessGroupMark> group;
  {
    std::lock_guard lock(mutex_);
    // Only the first call clears the queue and stops the agent; a further call just waits. ending_
    // makes the current run record an interruption, while stopping_ makes the worker leave its
    // loop.
    if (!ending_) {
      ending_ = true;
      stopping_ = true;
      waiting_.clear();
      group = current_group_;
    }
  }
  changed_.notify_all();
  if (group) {
    // Done without the lock, because the worker needs mutex_ to ask for ending_ and to finish the
    // run while this call may still be waiting for the group.
    const std::size_t ended = platform::end_marked_process_group(*group, kStopGrace);
    kLog.info("the program is ending: agent process group {} stopped ({} processes)", group->group,
              ended);
  }
  // Waits until the run has been recorded and the ended hook has returned, but no longer than
  // limit. The thread itself is joined in the destructor.
  std::unique_lock lock(mutex_);
  (void)changed_.wait_for(lock, limit, [this] { return !running_; });
}

RunQueue::~RunQueue() {
  {
    std::lock_guard lock(mutex_);
    // ending_ is not set here, so without a prior shut_down the current run goes on to its normal
    // end, and the join below waits for it without a limit. Prompts still waiting are dropped.
    stopping_ = true;
    waiting_.clear();
  }
  changed_.notify_all();
  worker_.join();
}

void RunQueue::submit(PromptRun run) {
  {
    std::lock_guard lock(mutex_);
    // Once stopping has begun a prompt is dropped without notice to the caller, since the worker
    // will take no more.
    if (stopping_) {
      return;
    }
    waiting_.push_back(std::move(run));
  }
  changed_.notify_all();
}

void RunQueue::work() {
  // Done before the first prompt is taken, on the worker, so the constructor does not wait for it
  // while prompts can already be queued.
  if (hooks_.left_running) {
    // An agent of an earlier process must not run beside the first run of this one.
    if (const std::size_t ended =
            platform::end_marked_process_group(*hooks_.left_running, kStopGrace)) {
      kLog.warn("stopped agent process group {} left running by an earlier start ({} processes)",
                hooks_.left_running->group, ended);
    }
  }
  for (;;) {
    PromptRun run;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      // Tested before the queue, so a stop wins even when prompts are waiting.
      if (stopping_) {
        return;
      }
      run = std::move(waiting_.front());
      waiting_.pop_front();
      // Set under the same lock that removes the prompt, so shut_down cannot see a prompt that was
      // taken but does not yet count as running.
      running_ = true;
    }
    try {
      run_agent_prompt(context_, run);
    } catch (const std::exception& e) {
      // The top frame of a run: log it, end the command visibly and go on with the next prompt.
      kLog.error("agent run {} ended unexpectedly: {}", run.command_id, e.what());
      end_broken_run(run, e.what());
    }
    // Called after failed runs too, and before running_ is cleared, so shut_down's wait covers it.
    // An exception from the hook is logged and does not end the worker.
    if (hooks_.ended) {
      try {
        hooks_.ended(run);
      } catch (const std::exception& e) {
        kLog.error("agent run {} end not recorded: {}", run.command_id, e.what());
      }
    }
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      // The group has to be forgotten with its run, or a later shut_down would try to stop a group
      // that has already ended.
      current_group_.reset();
    }
    changed_.notify_all();
  }
}

void RunQueue::end_broken_run(const PromptRun& run, const std::string& error) {
  try {
    // Takes a shorter way than end_run, whose steps may be what has just thrown: it stores no
    // message, only marks the command, detaches it from the conversation and notifies the UI.
    context_.commands.mark_command_failed(run.command_id, error, std::nullopt, std::nullopt);
    context_.conversations.clear_latest_command_id(run.conversation_id, run.command_id);
    emit_ui_event(context_, "conversations-changed", object_with_id(run.conversation_id));
  } catch (const std::exception& e) {
    // The stores themselves are failing; the worker must still live for the next prompt.
    kLog.error("agent run {} could not be marked failed: {}", run.command_id, e.what());
  }
}

}  // namespace quilltap::agents::command_runner
