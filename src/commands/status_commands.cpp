// get_status, get_lan_ip, get_port, get_pairing_info, reveal_pairing_code and
// regenerate_pairing_code: none of them emits an event or has an error of its own.
#include "commands/command_groups.hpp"
#include "lan/pairing_store.hpp"

namespace quilltap::commands {
namespace {

using lan::pairing_store::serialize_pairing_info;

Reply get_status(const CallArgs&, const CallContext& c) { return ok_value(c.core.status()); }

Reply get_lan_ip(const CallArgs&, const CallContext& c) { return ok_text(c.core.lan_ip.get()); }

Reply get_port(const CallArgs&, const CallContext& c) {
  return ok_json(std::to_string(c.core.port.get()));
}

Reply get_pairing_info(const CallArgs&, const CallContext& c) {
  return ok_json(serialize_pairing_info(c.core.pairing_info()));
}

// Shows `code` in the tray, then answers the pairing information, which now finds it valid.
Reply reveal(const CallContext& c, const std::string& code) {
  if (c.app.set_tray_pairing_line) {
    c.app.set_tray_pairing_line(code);
  }
  return ok_json(serialize_pairing_info(c.core.pairing_info()));
}

Reply reveal_pairing_code(const CallArgs&, const CallContext& c) {
  return reveal(c, lan::pairing_store::current_or_new_pairing_code(*c.core.api.pairing));
}

Reply regenerate_pairing_code(const CallArgs&, const CallContext& c) {
  return reveal(c, lan::pairing_store::new_pairing_code(*c.core.api.pairing));
}

}  // namespace

void add_status_commands(CommandTable& table) {
  table["get_status"] = {Placement::kInline, false, get_status};
  table["get_lan_ip"] = {Placement::kInline, false, get_lan_ip};
  table["get_port"] = {Placement::kInline, false, get_port};
  // The pairing information detects the LAN address again (interface and route tables).
  table["get_pairing_info"] = {Placement::kBlocking, false, get_pairing_info};
  table["reveal_pairing_code"] = {Placement::kBlocking, false, reveal_pairing_code};
  table["regenerate_pairing_code"] = {Placement::kBlocking, false, regenerate_pairing_code};
}

}  // namespace quilltap::commands
