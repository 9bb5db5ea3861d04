/*
 * Turns each command left in the journal into a final entry of the command table, judged by the
 * end message its conversation holds. Approvals are handed over first, then the commands are
 * restored one by one, and the journal is settled last.
 */
#include "lan/run_recovery.hpp"

#include <string>

#include "log/log.hpp"

namespace quilltap::lan::run_recovery {
namespace {

constexpr log::Target kLog("quilltap_lib::services::http_server");

}  // namespace

void recover_unfinished_work(const ApiState& state) {
  namespace run_journal = conversations::run_journal;
  if (!state.journal) {
    return;
  }
  if (state.approvals) {
    state.approvals->keep_pending_in(state.journal);
  }
  auto& store = *state.conversations;
  for (const run_journal::Command& command : state.journal->previous().commands) {
    api_state::CommandStatus status;
    status.session_id = command.conversation_id;
    const auto end = store.find_command_end(command.conversation_id, command.id);
    if (end && end->role == "assistant") {
      // The reply was stored; only the mark that follows it was cut off.
      status.status = "completed";
      status.response = end->text;
    } else {
      status.status = "failed";
      status.error = std::string(run_journal::kInterruptedNote);
      status.failure_reason = std::string(run_journal::kInterruptedReason);
      // An end with a role other than "assistant" also makes the command fail, but it already
      // counts as the conversation's one message, so no note is added.
      if (!end) {
        (void)store.append_run_end(command.conversation_id, "system",
                                   std::string(run_journal::kInterruptedNote), command.id);
      }
    }
    kLog.info("command {} of the previous start: {}", command.id, status.status);
    state.commands->restore(command.id, std::move(status));
  }
  // Must follow the loop, which works from previous().
  state.journal->settle();
}

}  // namespace quilltap::lan::run_recovery
