// get_terminal_state and clear_terminal: no events, no log lines.
#include "commands/command_groups.hpp"

namespace quilltap::commands {
namespace {

Reply get_terminal_state(const CallArgs&, const CallContext& c) {
  // Copied and sorted by agent id under the read lock, written after it is released.
  return ok_json(c.core.api.terminals->snapshot_json());
}

Reply clear_terminal(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(agent_id, args.required_text("agentId"));
  // An agent without a terminal changes nothing and is still answered null.
  (void)c.core.api.terminals->clear(agent_id);
  return ok_null();
}

}  // namespace

void add_terminal_commands(CommandTable& table) {
  table["get_terminal_state"] = {Placement::kInline, false, get_terminal_state};
  table["clear_terminal"] = {Placement::kInline, true, clear_terminal};
}

}  // namespace quilltap::commands
