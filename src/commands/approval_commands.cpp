// get_approval_mode and set_approval_mode: the global mode of the approval gate.
#include "commands/command_groups.hpp"
#include "conversations/approval_gate.hpp"
#include "log/log.hpp"

namespace quilltap::commands {
namespace {

namespace gate = conversations::approval_gate;

constexpr log::Target kLog("quilltap_lib");

Reply get_approval_mode(const CallArgs&, const CallContext& c) {
  return ok_text(gate::approval_mode_text(c.core.api.approvals->current_approval_mode()));
}

Reply set_approval_mode(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(mode, args.required_text("mode"));
  const auto parsed = gate::approval_mode_from_text(mode);
  if (!parsed) {
    return fail("unknown approval mode: " + mode);
  }
  // The same mode again still rewrites approval.json and logs the line.
  if (auto stored = c.core.api.approvals->change_approval_mode(*parsed); !stored) {
    return fail(stored.error().message);
  }
  kLog.info("Approval mode changed to: {}", gate::approval_mode_text(*parsed));
  return ok_text(gate::approval_mode_text(*parsed));
}

}  // namespace

void add_approval_commands(CommandTable& table) {
  table["get_approval_mode"] = {Placement::kInline, false, get_approval_mode};
  // Writes approval.json.
  table["set_approval_mode"] = {Placement::kBlocking, true, set_approval_mode};
}

}  // namespace quilltap::commands
