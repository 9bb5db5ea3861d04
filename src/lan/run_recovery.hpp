#pragma once

#include "lan/api_state.hpp"

namespace quilltap::lan::run_recovery {

using api_state::ApiState;

// Answers for the work the journal's previous process left unfinished, before any new command
// is taken. Each command it had queued or working goes into the command table: "completed"
// with its reply when the reply reached its conversation before the end, else "failed" with
// failureReason "interrupted" and the error "上次执行被中断"; its conversation then holds
// exactly one message for it (the note "上次执行被中断" is added, as a "system" message of that
// command, only when it holds none). The held approvals come back into the gate. Then the
// journal starts its own record. Nothing without a journal. Blocks for the stores' writes.
void recover_unfinished_work(const ApiState& state);

}  // namespace quilltap::lan::run_recovery
