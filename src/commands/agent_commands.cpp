// get_agents, set_default_agent, get_active_agent_id and switch_active_agent. No id is checked
// against the agent list, trimmed or refused.
#include "commands/command_groups.hpp"
#include "log/log.hpp"
#include "records/desktop_replies.hpp"

namespace quilltap::commands {
namespace {

constexpr log::Target kLog("quilltap_lib");

Reply get_agents(const CallArgs&, const CallContext& c) {
  const auto agents = c.core.api.agents.get();
  const std::string default_agent = c.core.api.default_agent.get();
  std::vector<records::AgentEntryApi> items;
  items.reserve(agents.size());
  for (const auto& agent : agents) {
    auto item = agents::agent_discovery::to_agent_entry_api(agent);
    // Here "active" means installed and equal to the default agent; the active agent id is not
    // consulted. With a default of "a" that is not installed, no entry is marked.
    item.active = agent.installed && agent.id == default_agent;
    // Cleared so that the listing carries no folder, whatever the conversion filled in.
    item.workdir.reset();
    items.push_back(std::move(item));
  }
  return ok_json(records::write_agent_entries(items));
}

Reply set_default_agent(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(agent, args.required_text("agent"));
  // The context is const, so the setter works on a copy of the cell; copies share one value, so
  // the application's default changes.
  auto default_agent = c.core.api.default_agent;
  default_agent.set(agent);
  return ok_text(agent);
}

Reply get_active_agent_id(const CallArgs&, const CallContext& c) {
  return ok_text(c.core.api.active_agent_id.get());
}

Reply switch_active_agent(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(agent_id, args.required_text("agentId"));
  auto active = c.core.api.active_agent_id;
  // The comparison and the replacement are made in one update, whose result tells whether the id
  // changed. A switch to the current id ends below with no default set, no log line and no event.
  const bool changed = active.update([&](std::string& current) {
    if (current == agent_id) {
      return false;
    }
    current = agent_id;
    return true;
  });
  if (!changed) {
    return ok_null();
  }
  auto default_agent = c.core.api.default_agent;
  // The default follows the switch, so the next get_agents marks this agent if it is installed.
  default_agent.set(agent_id);
  kLog.info("Active agent switched to: {}", agent_id);
  shell::emit(c.app.emit, "active-agent-changed", json::Value(agent_id));
  return ok_null();
}

}  // namespace

void add_agent_commands(CommandTable& table) {
  // The flag in each entry is true for the commands that read arguments.
  table["get_agents"] = {Placement::kInline, false, get_agents};
  table["set_default_agent"] = {Placement::kInline, true, set_default_agent};
  table["get_active_agent_id"] = {Placement::kInline, false, get_active_agent_id};
  table["switch_active_agent"] = {Placement::kInline, true, switch_active_agent};
}

}  // namespace quilltap::commands
