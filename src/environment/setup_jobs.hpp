#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_discovery.hpp"
#include "environment/setup_host.hpp"
#include "json/value.hpp"
#include "records/desktop_replies.hpp"
#include "shell/event_sink.hpp"
#include "util/result.hpp"

namespace quilltap::environment {

// The environment probes and set-up jobs as the desktop commands call them, so the command
// layer can be driven by fakes. Every member is blocking; callers run them on the blocking pool.
struct SetupJobs {
  std::function<records::EnvironmentStatus()> check_environment;
  std::function<std::vector<records::NodeVersion>()> node_versions;
  std::function<std::vector<records::InstalledNode>(const std::optional<std::string>&)>
      installed_nodes;
  std::function<Result<json::Value>(const shell::EventSink&)> install_nvm;
  std::function<Result<std::string>(const std::string& version, const shell::EventSink&)>
      install_node;
  std::function<Result<void>(const std::string& version, const shell::EventSink&)> switch_node;
  std::function<Result<records::AgentInstallInfo>(
      const std::string& agent_id, const std::string& method_id, const shell::EventSink&)>
      install_cli;
  std::function<Result<records::AgentInstallInfo>(const std::string& agent_id,
                                                  const shell::EventSink&)>
      update_cli;
  // The agent list detected afresh (after a CLI install or update).
  std::function<std::vector<agents::agent_discovery::AgentEntry>()> detect_agents;
};

// The real probes and jobs over `host`.
SetupJobs real_setup_jobs(std::shared_ptr<const SetupHost> host);

}  // namespace quilltap::environment
