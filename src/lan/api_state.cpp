#include "lan/api_state.hpp"

#include <utility>

namespace quilltap::lan::http_server {

void CommandTable::insert_queued(std::string_view command_id, std::string_view session_id) {
  CommandStatus entry;
  entry.status = "queued";
  entry.session_id = std::string(session_id);
  map_.with([&](auto& map) { map.insert_or_assign(std::string(command_id), std::move(entry)); });
  if (journal_) {
    journal_->command_queued(command_id, session_id);
  }
}

void CommandTable::restore(std::string_view command_id, CommandStatus status) {
  map_.with([&](auto& map) { map.insert_or_assign(std::string(command_id), std::move(status)); });
}

std::optional<CommandStatus> CommandTable::find(std::string_view command_id) const {
  return map_.with([&](const auto& map) -> std::optional<CommandStatus> {
    auto it = map.find(command_id);
    if (it == map.end()) {
      return std::nullopt;
    }
    return it->second;
  });
}

void CommandTable::mark_command_working(std::string_view command_id) {
  map_.with([&](auto& map) {
    if (auto it = map.find(command_id); it != map.end()) {
      it->second.status = "working";
    }
  });
}

void CommandTable::mark_command_completed(std::string_view command_id, const std::string& response,
                                          double duration_seconds) {
  map_.with([&](auto& map) {
    if (auto it = map.find(command_id); it != map.end()) {
      it->second.status = "completed";
      it->second.response = response;
      it->second.duration = duration_seconds;
    }
  });
  if (journal_) {
    journal_->command_finished(command_id);
  }
}

void CommandTable::mark_command_failed(std::string_view command_id, const std::string& error,
                                       const std::optional<std::string>& failure_reason,
                                       std::optional<double> duration_seconds) {
  map_.with([&](auto& map) {
    if (auto it = map.find(command_id); it != map.end()) {
      it->second.status = "failed";
      it->second.error = error;
      it->second.failure_reason = failure_reason;
      it->second.duration = duration_seconds;
    }
  });
  if (journal_ && failure_reason != conversations::run_journal::kInterruptedReason) {
    journal_->command_finished(command_id);
  }
}

std::optional<agents::agent_discovery::AgentEntry> RunAgentsOnList::find_agent(
    std::string_view agent_id) const {
  return agents_.read([&](const auto& list) -> std::optional<agents::agent_discovery::AgentEntry> {
    for (const auto& entry : list) {
      if (entry.id == agent_id) {
        return entry;
      }
    }
    return std::nullopt;
  });
}

AgentRuns::AgentRuns(const ApiState& state, AgentLaunch launch)
    : stores_(state),
      agents_(state.agents),
      conversations_(*state.conversations),
      terminals_(*state.terminals),
      preferences_(*state.model_prefs, *state.workdir_prefs) {
  stores_.run_lock.reset();
  auto context = agents::command_runner::make_run_context(
      agents_, conversations_, terminals_, *stores_.commands, preferences_, stores_.events,
      launch.launcher != nullptr ? *launch.launcher : platform::real_process_launcher());
  if (launch.child_environment) {
    context.child_environment = std::move(launch.child_environment);
  }
  agents::command_runner::RunGroupHooks hooks;
  if (auto journal = stores_.journal) {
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

ApiState make_api_state(records::DeviceIdentity device, std::string lan_ip, ApiStores stores,
                        shell::EventSink events, AgentLaunch launch) {
  ApiState state;
  state.device = std::move(device);
  state.lan_ip = std::move(lan_ip);
  state.conversations = std::move(stores.conversations);
  state.terminals = std::make_shared<conversations::terminal_state::Terminals>();
  state.journal = std::move(stores.journal);
  state.commands = std::make_shared<CommandTable>(state.journal);
  state.pairing = std::move(stores.pairing);
  state.approvals = std::move(stores.approvals);
  state.model_prefs = std::move(stores.model_prefs);
  state.workdir_prefs = std::move(stores.workdir_prefs);
  state.events = std::move(events);
  state.run_lock = std::make_shared<AgentRuns>(state, std::move(launch));
  return state;
}

void emit_ui_event(const ApiState& state, std::string_view name, const json::Value& payload) {
  shell::emit(state.events, name, payload);
}

}  // namespace quilltap::lan::http_server
