// The environment status and set-up commands. Each runs one probe or job on a job thread of its
// own, never on the blocking pool (a job that dies answers "join error: ..."); the jobs report
// their progress themselves through a copy of the shared event sink, and their "env-setup-done"
// is sent before the reply.
#include "commands/command_groups.hpp"
#include "environment/environment_status.hpp"
#include "records/desktop_replies.hpp"

namespace quilltap::commands {
namespace {

Reply check_environment(const CallArgs&, const CallContext& c) {
  return ok_json(records::write_environment_status(c.core.environment.check_environment()));
}

Reply get_node_versions(const CallArgs&, const CallContext& c) {
  return ok_json(records::write_node_versions(c.core.environment.node_versions()));
}

Reply installed_node_versions(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(active, args.optional_text("activeNodePath"));
  return ok_json(records::write_installed_nodes(c.core.environment.installed_nodes(active)));
}

Reply install_nvm(const CallArgs&, const CallContext& c) {
  const shell::EventSink sink = c.core.api.events;
  auto installed = c.core.environment.install_nvm(sink);
  if (!installed) {
    return fail(installed.error().message);
  }
  return ok_value(installed.value());
}

Reply install_node(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(version, args.required_text("version"));
  const shell::EventSink sink = c.core.api.events;
  auto validated = environment::validate_node_version(version);
  if (!validated) {
    return fail(validated.error().message);
  }
  // The reply is the version asked for; the version the job detected went out as its last line.
  if (auto installed = c.core.environment.install_node(validated.value(), sink); !installed) {
    return fail(installed.error().message);
  }
  auto stored = c.core.node_version;
  stored.set(validated.value());
  return ok_text(validated.value());
}

// After an install or update the agent list is detected afresh, so the new CLI shows at once.
void refresh_agents(const CallContext& c) {
  auto agents = c.core.api.agents;
  agents.set(c.core.environment.detect_agents());
  shell::emit(c.core.api.events, "refresh-agents", nullptr);
}

Reply install_agent_cli(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(agent_id, args.required_text("agentId"));
  QUILLTAP_ARG(method_id, args.required_text("methodId"));
  const shell::EventSink sink = c.core.api.events;
  auto installed = c.core.environment.install_cli(agent_id, method_id, sink);
  if (!installed) {
    return fail(installed.error().message);
  }
  refresh_agents(c);
  return ok_json(records::write_agent_install_info(installed.value()));
}

Reply update_agent_cli(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(agent_id, args.required_text("agentId"));
  const shell::EventSink sink = c.core.api.events;
  auto updated = c.core.environment.update_cli(agent_id, sink);
  if (!updated) {
    return fail(updated.error().message);
  }
  refresh_agents(c);
  return ok_json(records::write_agent_install_info(updated.value()));
}

Reply switch_node_default(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(version, args.required_text("version"));
  const shell::EventSink sink = c.core.api.events;
  if (auto switched = c.core.environment.switch_node(version, sink); !switched) {
    return fail(switched.error().message);
  }
  return ok_null();
}

}  // namespace

void add_environment_commands(CommandTable& table) {
  table["check_environment"] = {Placement::kEnvironment, false, check_environment};
  table["get_node_versions"] = {Placement::kEnvironment, false, get_node_versions};
  table["installed_node_versions"] = {Placement::kEnvironment, true, installed_node_versions};
  table["install_nvm"] = {Placement::kEnvironment, false, install_nvm};
  table["install_node"] = {Placement::kEnvironment, true, install_node};
  table["install_agent_cli"] = {Placement::kEnvironment, true, install_agent_cli};
  table["update_agent_cli"] = {Placement::kEnvironment, true, update_agent_cli};
  table["switch_node_default"] = {Placement::kEnvironment, true, switch_node_default};
}

}  // namespace quilltap::commands
