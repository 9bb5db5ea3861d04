#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_discovery.hpp"
#include "environment/setup_host.hpp"
#include "records/desktop_replies.hpp"
#include "util/result.hpp"

// What the machine offers for running the agent CLIs: Node.js, npm, NVM and Python with their
// versions, and for each agent whether it is installed and which install methods exist and are
// possible now. Probes never fail: what is not found or prints nothing is left absent.
namespace quilltap::environment {

// The Node.js major version the system itself needs.
inline constexpr std::uint32_t kMinimumNodeMajor = 22;

// One static row of the install-method table.
struct InstallMethod {
  std::string_view id;  // "npm" or "native"
  std::string_view display;
  std::uint32_t min_node_major = 0;
  bool needs_node = false;
  bool needs_python = false;
  bool recommended = false;
};

// The rows of one agent, in table order; empty for an id outside the table.
std::span<const InstallMethod> install_method_rows(std::string_view agent_id);

// One status per row, in row order; `blocked` by the first rule that applies: "node" (the row
// needs Node.js and its major is unknown), "node-version" (below the row's minimum), "python".
std::vector<records::InstallMethodStatus> evaluate_install_methods(
    std::span<const InstallMethod> rows, std::optional<std::uint32_t> node_major,
    bool python_installed);
std::vector<records::InstallMethodStatus> install_methods_for(
    std::string_view agent_id, std::optional<std::uint32_t> node_major, bool python_installed);

// Trimmed, every leading 'v' removed, the leading ASCII digits as a 32-bit number; nothing for
// no digits or an overflow. Pure.
std::optional<std::uint32_t> parse_major_version(std::string_view version);

// The version text the user typed or picked, trimmed with its leading 'v's removed: "lts",
// "latest" or one to three groups of (Unicode) decimal digits joined by '.'. Otherwise fails
// with "无效的 Node 版本号：" + the input exactly as given. Pure.
Result<std::string> validate_node_version(std::string_view version);

// node: found, its version, major, compatible (major > 21), source ("nvm" when the lower-cased
// path contains "nvm", else "system"). Blocking.
records::NodeToolStatus node_status(const agents::agent_discovery::AgentDiscovery& discovery);
// The first of "python" and "python3" that is found outside a WindowsApps folder and prints a
// version. Blocking.
records::ToolStatus python_status(const agents::agent_discovery::AgentDiscovery& discovery);
// node, npm, nvm, python and the four agents with their install methods. Blocking; never fails.
records::EnvironmentStatus collect_environment_status(const SetupHost& host);

}  // namespace quilltap::environment
