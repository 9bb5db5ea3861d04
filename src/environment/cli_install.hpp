#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "environment/setup_host.hpp"
#include "environment/setup_runner.hpp"
#include "records/desktop_replies.hpp"
#include "shell/event_sink.hpp"
#include "util/result.hpp"

// Installing and updating the agent CLIs. Both jobs follow the set-up job contract and answer
// the agent's install state after the command.
namespace quilltap::environment {

// The npm package of an agent id of the table; nothing for any other id.
std::optional<std::string_view> npm_package_of(std::string_view agent_id);

// The command of an install method for this machine: npm's global install of the package
// (through the command interpreter on Windows), or for claude-code's "native" method the
// vendor's PowerShell install script. Pure.
SetupCommand install_command(const SetupHost& host, std::string_view agent_id,
                             std::string_view method_id);

// Task "cli:" + agent id: checks the agent, the method and its prerequisites (Node.js, Python)
// before anything runs, runs the method's command, finds the executable again and probes its
// version. `methods` of the answer are those evaluated before the install. Blocking.
Result<records::AgentInstallInfo> cli_install_job(const SetupHost& host,
                                                  const std::string& agent_id,
                                                  const std::string& method_id,
                                                  const shell::EventSink& sink);

// Task "cli-upd:" + agent id: the agent must be installed; runs "claude update" for Claude Code
// and npm's global install of <package>@latest for the others, then finds and probes it again.
// `methods` are evaluated after the update. Blocking.
Result<records::AgentInstallInfo> cli_update_job(const SetupHost& host, const std::string& agent_id,
                                                 const shell::EventSink& sink);

}  // namespace quilltap::environment
