/*
 * Tracks commands from queueing to a pruned, finished record, and builds the shared state together
 * with the worker that runs agents. make_api_state creates the command table and the discovery
 * flag, then hands the state to AgentRuns, whose run context reports back through the table's mark
 * methods. Those methods share change(), which edits one entry and prunes under a single lock; the
 * journal is told only after that lock is released. A finished command's text can move from the
 * table to its conversation, so a caller that needs the text goes through read_command_status
 * rather than find.
 */
#include "lan/api_state.hpp"

#include <utility>

#include "agents/prompt_room.hpp"
#include "log/log.hpp"
#include "platform/argument_limits.hpp"
#include "platform/environment.hpp"

namespace quilltap::lan::api_state {
namespace {

constexpr log::Target kLog("quilltap_lib::services::command_runner");
// Kept as text as well as a Target, because log::enabled in change() asks by name.
constexpr std::string_view kTableLogTarget = "quilltap_lib::services::command_table";
constexpr log::Target kTableLog{kTableLogTarget};

}  // namespace

void CommandTable::insert_queued(std::string_view command_id, std::string_view session_id) {
  Entry entry;
  entry.status.status = "queued";
  entry.status.session_id = std::string(session_id);
  table_.with([&](Table& table) {
    // emplace leaves an existing key untouched, so the old entry has to go first. erase_locked
    // also takes it out of finished_count if it had finished.
    if (auto it = table.entries.find(command_id); it != table.entries.end()) {
      erase_locked(table, it);
    }
    table.entries.emplace(std::string(command_id), std::move(entry));
    prune_locked(table);
  });
  if (journal_) {
    journal_->command_queued(command_id, session_id);
  }
}

void CommandTable::restore(std::string_view command_id, CommandStatus status) {
  const bool finished = status.status == "completed" || status.status == "failed";
  Entry entry;
  entry.status = std::move(status);
  table_.with([&](Table& table) {
    if (auto it = table.entries.find(command_id); it != table.entries.end()) {
      erase_locked(table, it);
    }
    auto [it, added] = table.entries.emplace(std::string(command_id), std::move(entry));
    // The finish time is stamped now, so a restored command's 24 hours start at the restore. Its
    // reply is still kPending here, so settling leaves the restored texts and reply_stored as they
    // came.
    if (finished) {
      finished_locked(table, it->first, it->second);
    }
    prune_locked(table);
  });
}

std::optional<CommandStatus> CommandTable::find(std::string_view command_id) const {
  return table_.with([&](const Table& table) -> std::optional<CommandStatus> {
    auto it = table.entries.find(command_id);
    if (it == table.entries.end()) {
      return std::nullopt;
    }
    return it->second.status;
  });
}

// Only the map entry goes. A finished command's item in table.finished stays behind until
// prune_locked reaches it and finds no match.
void CommandTable::forget(std::string_view command_id) {
  table_.with([&](Table& table) {
    if (auto it = table.entries.find(command_id); it != table.entries.end()) {
      erase_locked(table, it);
    }
  });
}

// Walks the whole table under the lock. unsaved_text and save_failure are not counted, so an entry
// with an unsaved reply holds more text than this total shows.
CommandTable::Kept CommandTable::kept() const {
  return table_.with([&](const Table& table) {
    Kept kept;
    kept.commands = table.entries.size();
    for (const auto& [id, entry] : table.entries) {
      kept.text_bytes +=
          entry.status.response.value_or("").size() + entry.status.error.value_or("").size();
    }
    return kept;
  });
}

// Common path of the mark methods. An unknown id skips the step but still prunes. The step runs
// with the lock held and std::shared_mutex is not recursive, so it may use the _locked helpers but
// not public members such as find or kept.
template <typename F>
void CommandTable::change(std::string_view command_id, F&& step) {
  table_.with([&](Table& table) {
    if (auto it = table.entries.find(command_id); it != table.entries.end()) {
      step(table, it->first, it->second);
    }
    prune_locked(table);
  });
  // The level is checked first because kept() visits every entry. It takes the lock anew, so the
  // figures may already include another thread's change.
  if (log::enabled(kTableLogTarget, log::Level::debug)) {
    const Kept now_kept = kept();
    kTableLog.debug("command table: {} commands, {} bytes of text kept", now_kept.commands,
                    now_kept.text_bytes);
  }
}

// The run's end and its reply's outcome may be reported in either order, so both paths call this
// and it waits for finished_at. If mark_reply_stored comes first, it only sets kStored; the later
// mark_command_completed writes the response, stamps the time, and this then drops the text and
// sets reply_stored.
void CommandTable::settle_locked(Entry& entry) {
  if (!entry.finished_at) {
    return;
  }
  CommandStatus& status = entry.status;
  switch (entry.reply) {
    case Reply::kPending:
      break;
    case Reply::kStored:
      status.reply_stored = true;
      status.response.reset();
      status.error.reset();
      break;
    case Reply::kNotStored:
      // The text its conversation should hold stays here, the only place it is.
      status.status = "failed";
      status.response = entry.unsaved_text;
      // Replaces an error the run itself had set; failure_reason stays. A save_failure of "disk
      // full" reads "could not save: disk full".
      status.error = "could not save: " + entry.save_failure;
      break;
  }
}

void CommandTable::finished_locked(Table& table, const std::string& id, Entry& entry) {
  // Only the first finish is stamped, queued and counted. A repeated report keeps the original
  // time, but settling still runs because the caller has just rewritten the texts.
  if (!entry.finished_at) {
    entry.finished_at = now_();
    table.finished.emplace_back(*entry.finished_at, id);
    ++table.finished_count;
  }
  settle_locked(entry);
}

void CommandTable::erase_locked(Table& table,
                                std::map<std::string, Entry, std::less<>>::iterator it) {
  // finished_count counts map entries, not items in the deque, so every removal of an entry has to
  // pass through here to keep the two limits right.
  if (it->second.finished_at) {
    --table.finished_count;
  }
  table.entries.erase(it);
}

// Needs the lock held. Items are appended under that lock with a steady clock's time, so the front
// is the oldest. With 1001 finished commands one matching front is erased, the count drops to 1000
// and the loop stops; a command exactly 24 hours old is still kept.
void CommandTable::prune_locked(Table& table) {
  const auto oldest_kept = now_() - kFinishedCommandLife;
  while (!table.finished.empty() && (table.finished_count > kMaxFinishedCommands ||
                                     table.finished.front().first < oldest_kept)) {
    const auto& [at, id] = table.finished.front();
    // The time must match as well as the id: a command queued again under the same id has no
    // finish time or a different one, and a leftover item must not remove it.
    if (auto it = table.entries.find(id);
        it != table.entries.end() && it->second.finished_at == at) {
      erase_locked(table, it);
    }
    // Popped even when nothing matched, or a leftover item would block the loop. It comes last
    // because at and id refer into this element.
    table.finished.pop_front();
  }
}

void CommandTable::mark_command_working(std::string_view command_id) {
  change(command_id,
         [](Table&, const std::string&, Entry& entry) { entry.status.status = "working"; });
}

void CommandTable::mark_command_completed(std::string_view command_id, const std::string& response,
                                          double duration_seconds) {
  change(command_id, [&](Table& table, const std::string& id, Entry& entry) {
    entry.status.status = "completed";
    entry.status.response = response;
    entry.status.duration = duration_seconds;
    finished_locked(table, id, entry);
  });
  if (journal_) {
    journal_->command_finished(command_id);
  }
}

void CommandTable::mark_command_failed(std::string_view command_id, const std::string& error,
                                       const std::optional<std::string>& failure_reason,
                                       std::optional<double> duration_seconds) {
  change(command_id, [&](Table& table, const std::string& id, Entry& entry) {
    entry.status.status = "failed";
    entry.status.error = error;
    entry.status.failure_reason = failure_reason;
    entry.status.duration = duration_seconds;
    finished_locked(table, id, entry);
  });
  // A missing failure_reason compares unequal to the constant, so such a command is reported as
  // finished too.
  if (journal_ && failure_reason != conversations::run_journal::kInterruptedReason) {
    journal_->command_finished(command_id);
  }
}

void CommandTable::mark_reply_stored(std::string_view command_id) {
  change(command_id, [](Table&, const std::string&, Entry& entry) {
    entry.reply = Reply::kStored;
    settle_locked(entry);
  });
}

void CommandTable::mark_reply_not_stored(std::string_view command_id, const std::string& text,
                                         const std::string& reason) {
  change(command_id, [&](Table&, const std::string&, Entry& entry) {
    entry.reply = Reply::kNotStored;
    entry.unsaved_text = text;
    entry.save_failure = reason;
    settle_locked(entry);
  });
}

void DiscoveryDone::mark_done() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  // Wakes every waiting lookup, after the mutex is released so that they can take it at once.
  changed_.notify_all();
}

bool DiscoveryDone::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The flag is tested before sleeping, so a wait after mark_done returns immediately and a
  // spurious wake-up does not end it early.
  return changed_.wait_for(lock, limit, [&] { return done_; });
}

std::optional<agents::agent_discovery::AgentEntry> RunAgentsOnList::find_agent(
    std::string_view agent_id) const {
  // Waits before taking the list's read lock, so discovery can still write the list meanwhile. A
  // timeout is not a failure: the lookup goes on with the agents present. Without a discovery
  // object there is no wait.
  if (discovery_ && !discovery_->wait(kDiscoveryWait)) {
    kLog.warn("agent discovery not done after {} s; looking up {} in what it found so far",
              kDiscoveryWait.count(), agent_id);
  }
  return agents_.read([&](const auto& list) -> std::optional<agents::agent_discovery::AgentEntry> {
    for (const auto& entry : list) {
      if (entry.id == agent_id) {
        return entry;
      }
    }
    return std::nullopt;
  });
}

// The stores dereferenced here and the command table must already be set in the state.
// child_environment is copied because the original is moved into the run context below, while
// max_prompt_bytes needs it too.
AgentRuns::AgentRuns(const ApiState& state, AgentLaunch launch)
    : stores_(state),
      child_environment_(launch.child_environment),
      agents_(state.agents, state.discovery),
      conversations_(*state.conversations),
      terminals_(*state.terminals),
      preferences_(*state.model_prefs, *state.workdir_prefs) {
  // A worker holding a shared pointer to itself would never be destroyed.
  stores_.run_worker.reset();
  auto context = agents::command_runner::make_run_context(
      agents_, conversations_, terminals_, *stores_.commands, preferences_, stores_.events,
      launch.launcher != nullptr ? *launch.launcher : platform::real_process_launcher());
  if (launch.child_environment) {
    context.child_environment = std::move(launch.child_environment);
  }
  agents::command_runner::RunGroupHooks hooks;
  if (auto journal = stores_.journal) {
    // The hooks hold their own shared pointer to the journal, so they do not depend on this
    // object's members.
    hooks.started = [journal](const agents::command_runner::PromptRun& run,
                              const platform::ProcessGroupMark& mark) {
      journal->run_started(
          {run.command_id, mark.group, mark.session, mark.start_ticks, mark.boot_id});
    };
    hooks.ended = [journal](const agents::command_runner::PromptRun& run) {
      journal->run_ended(run.command_id);
    };
    if (const auto& left = journal->previous().run) {
      hooks.left_running =
          platform::ProcessGroupMark{static_cast<int>(left->group), static_cast<int>(left->session),
                                     left->start_ticks, left->boot_id};
    }
  }
  queue_ = std::make_unique<agents::command_runner::RunQueue>(std::move(context), std::move(hooks));
}

void AgentRuns::submit(agents::command_runner::PromptRun run) { queue_->submit(std::move(run)); }

void AgentRuns::shut_down(std::chrono::milliseconds limit) { queue_->shut_down(limit); }

std::size_t AgentRuns::max_prompt_bytes(std::string_view agent_id,
                                        const std::optional<std::string>& model) const {
  std::optional<std::string> program;
  // Reads the list directly instead of through agents_, so the caller does not wait for discovery.
  // An agent not found yet leaves program empty.
  stores_.agents.read([&](const auto& list) {
    for (const auto& entry : list) {
      if (entry.id == agent_id) {
        program = entry.executable;
      }
    }
  });
  // Called after the list's lock is released. When it yields nothing the child inherits this
  // process's environment, so that one is measured.
  auto environment = child_environment_ ? child_environment_() : std::nullopt;
  return agents::prompt_room::max_prompt_bytes(
      platform::argument_limits(), program, agent_id, model,
      environment ? *environment : platform::process_environment().all());
}

ApiState make_api_state(records::DeviceIdentity device, std::string lan_ip, ApiStores stores,
                        shell::EventSink events, AgentLaunch launch) {
  ApiState state;
  state.device = std::move(device);
  state.lan_ip = std::move(lan_ip);
  state.conversations = std::move(stores.conversations);
  state.terminals = std::make_shared<conversations::terminal_state::Terminals>();
  state.journal = std::move(stores.journal);
  state.commands = std::make_shared<CommandTable>(state.journal);
  // The flag is inverted: with await_discovery false it starts as done and lookups never wait.
  state.discovery = std::make_shared<DiscoveryDone>(!launch.await_discovery);
  state.pairing = std::move(stores.pairing);
  state.approvals = std::move(stores.approvals);
  state.model_prefs = std::move(stores.model_prefs);
  state.workdir_prefs = std::move(stores.workdir_prefs);
  state.events = std::move(events);
  // Comes last because AgentRuns copies the state and dereferences its stores. Later changes to
  // plain fields such as lan_ip would not reach that copy; SharedValue fields stay shared.
  state.run_worker = std::make_shared<AgentRuns>(state, std::move(launch));
  return state;
}

std::optional<CommandStatus> read_command_status(const ApiState& state,
                                                 std::string_view command_id) {
  auto status = state.commands->find(command_id);
  if (!status || !status->reply_stored) {
    return status;
  }
  // The message is looked up without the table's lock, and its text goes only into this returned
  // copy; the table stays without it.
  const auto message =
      state.conversations->find_run_end(status->session_id.value_or(""), command_id);
  if (!message) {
    // Later calls then end at find, without searching the conversation again.
    state.commands->forget(command_id);
    return std::nullopt;
  }
  (status->status == "completed" ? status->response : status->error) = message->text;
  return status;
}

void emit_ui_event(const ApiState& state, std::string_view name, const json::Value& payload) {
  shell::emit(state.events, name, payload);
}

}  // namespace quilltap::lan::api_state
