/*
 * Finds out which tools and agent CLIs the machine has and which install methods are open to each
 * agent. The static rows say what a method needs; evaluate_install_methods compares them with the
 * Node.js major and the Python state and records the first obstacle. collect_environment_status
 * brings this together: it probes Node.js and Python once and judges every agent by those same two
 * results. The version parsers here also serve the Node.js jobs, which pass validated text on to
 * nvm.
 */
#include "environment/environment_status.hpp"

// Must come before the include: it makes the unsuffixed PCRE2 names stand for the 8-bit library,
// which suits UTF-8 text in std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <charconv>

#include "platform/windows/setup_commands.hpp"
#include "util/text.hpp"

namespace quilltap::environment {
namespace {

using agents::agent_discovery::AgentDiscovery;

// Text for the user only. The command that runs is built in install_command, so a change to a
// row's display text does not change what is executed.
constexpr std::string_view kClaudeNativeDisplay = "irm https://claude.ai/install.ps1 | iex";

// The Pi CLI needs Node.js 22.19 or newer (its engines field; it crashes on Node 20), so its
// gate asks for major 22: a lower minimum would offer an install that cannot run.
constexpr std::array<InstallMethod, 1> kPiRows = {
    {{"npm", "npm install -g @earendil-works/pi-coding-agent", 22, true, false, true}}};
constexpr std::array<InstallMethod, 1> kCodexRows = {
    {{"npm", "npm install -g @openai/codex", 16, true, false, true}}};
constexpr std::array<InstallMethod, 1> kOpencodeRows = {
    {{"npm", "npm install -g opencode-ai", 16, true, false, true}}};
// The native row needs neither Node.js nor Python, so no rule can block it, and it is the
// recommended one of the two.
constexpr std::array<InstallMethod, 2> kClaudeRows = {{
    {"native", kClaudeNativeDisplay, 0, false, false, true},
    {"npm", "npm install -g @anthropic-ai/claude-code", 22, true, false, false},
}};

// Removes lower-case 'v' only, and as many as there are: "vv20" gives "20" and "v" gives an empty
// string.
std::string strip_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') {
    text.remove_prefix(1);
  }
  return std::string(text);
}

// ^\d+(\.\d+){0,2}$ with Unicode digits, compiled once.
bool is_numeric_version(const std::string& text) {
  // A function-local static is initialised once even with several threads, and the compiled
  // pattern is kept for the life of the process.
  static pcre2_code* const code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(^\d+(\.\d+){0,2}$)"),
                         PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY,
                         &error, &offset, nullptr);
  }();
  // Match data is created for each call, so concurrent calls share only the read-only pattern.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int matched = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                  0, data, nullptr);
  pcre2_match_data_free(data);
  // Negative codes cover both no match and errors such as invalid UTF-8, so malformed text counts
  // as not numeric.
  return matched >= 0;
}

}  // namespace

// The spans refer to constants with static lifetime, so callers may keep them.
std::span<const InstallMethod> install_method_rows(std::string_view agent_id) {
  if (agent_id == "pi") {
    return kPiRows;
  }
  if (agent_id == "codex") {
    return kCodexRows;
  }
  if (agent_id == "opencode") {
    return kOpencodeRows;
  }
  if (agent_id == "claude-code") {
    return kClaudeRows;
  }
  return {};
}

std::vector<records::InstallMethodStatus> evaluate_install_methods(
    std::span<const InstallMethod> rows, std::optional<std::uint32_t> node_major,
    bool python_installed) {
  std::vector<records::InstallMethodStatus> out;
  for (const auto& row : rows) {
    records::InstallMethodStatus status;
    status.id = std::string(row.id);
    status.needs_node = row.needs_node;
    status.min_node_major = row.min_node_major;
    status.needs_python = row.needs_python;
    status.display = std::string(row.display);
    status.recommended = row.recommended;
    // The order also guards the dereference below, which is reached only when the major is known.
    // For codex, with minimum 16, no major gives "node", 14 gives "node-version" and 16 itself
    // passes.
    if (row.needs_node && !node_major) {
      status.blocked = "node";
    } else if (row.needs_node && *node_major < row.min_node_major) {
      status.blocked = "node-version";
    } else if (row.needs_python && !python_installed) {
      status.blocked = "python";
    }
    out.push_back(std::move(status));
  }
  return out;
}

std::vector<records::InstallMethodStatus> install_methods_for(
    std::string_view agent_id, std::optional<std::uint32_t> node_major, bool python_installed) {
  return evaluate_install_methods(install_method_rows(agent_id), node_major, python_installed);
}

std::optional<std::uint32_t> parse_major_version(std::string_view version) {
  const std::string rest = strip_leading_v(util::trim(version));
  // Counts only the leading digits, so whatever follows is ignored: "v22.19.0" gives 22.
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    ++digits;
  }
  if (digits == 0) {
    return std::nullopt;
  }
  std::uint32_t major = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + digits, major);
  // Only digits reach from_chars, so a failure here means a number too large for 32 bits, such as
  // 99999999999.
  if (error != std::errc() || end != rest.data() + digits) {
    return std::nullopt;
  }
  return major;
}

Result<std::string> validate_node_version(std::string_view version) {
  std::string rest = strip_leading_v(util::trim(version));
  // The two words are matched exactly, so "LTS" in capitals is refused. The stripped text is
  // returned because the Node.js jobs use it as nvm's argument.
  if (rest == "lts" || rest == "latest" || is_numeric_version(rest)) {
    return rest;
  }
  return make_error("invalid_version", "无效的 Node 版本号：" + std::string(version));
}

records::NodeToolStatus node_status(const AgentDiscovery& discovery) {
  records::NodeToolStatus status;
  status.path = discovery.find_executable("node");
  if (!status.path) {
    status.path.reset();
    return status;
  }
  status.installed = true;
  status.version = discovery.probe_version(*status.path, {"--version"});
  if (status.version) {
    status.major = parse_major_version(*status.version);
  }
  // A Node.js that prints no readable version has no major and therefore counts as not compatible.
  status.compatible = status.major && *status.major >= kMinimumNodeMajor;
  status.source =
      util::ascii_lower(*status.path).find("nvm") != std::string::npos ? "nvm" : "system";
  return status;
}

records::ToolStatus python_status(const AgentDiscovery& discovery) {
  for (const char* name : {"python", "python3"}) {
    auto path = discovery.find_executable(name);
    // Windows keeps app execution aliases in WindowsApps; the python one may only open the Store,
    // so being found there does not show that Python is installed.
    if (!path || util::ascii_lower(*path).find("windowsapps") != std::string::npos) {
      continue;
    }
    auto version = discovery.probe_version(*path, {"--version"});
    // A program that prints no version is passed over, so "python3" still gets its turn when
    // "python" is silent.
    if (!version) {
      continue;
    }
    return records::ToolStatus{true, std::move(version), std::move(path)};
  }
  return {};
}

records::EnvironmentStatus collect_environment_status(const SetupHost& host) {
  const AgentDiscovery& discovery = host.discovery;
  records::EnvironmentStatus status;
  status.node = node_status(discovery);
  if (auto npm = discovery.find_executable("npm")) {
    status.npm = {true, discovery.probe_version(*npm, {"--version"}), *npm};
  }
  status.python = python_status(discovery);
  status.nvm.root = discovery.nvm_home();
  if (auto nvm = discovery.find_executable("nvm")) {
    status.nvm.installed = true;
    status.nvm.version = discovery.probe_version(*nvm, {"version"});
    status.nvm.path = *nvm;
  } else if (status.nvm.root) {
    // When nvm is not found as a command, its file in the NVM root still counts as installed. It
    // is not run here, so the version stays absent.
    const std::string candidate = host.join(*status.nvm.root, host.nvm_file());
    if (discovery.machine().exists(candidate)) {
      status.nvm.installed = true;
      status.nvm.path = candidate;
    }
  }
  for (const auto& spec : agents::agent_discovery::agent_table()) {
    auto entry = discovery.detect_agent(spec);
    records::AgentInstallInfo info;
    info.id = entry.id;
    info.name = entry.name;
    info.installed = entry.installed;
    info.version = entry.version;
    info.path = entry.executable;
    info.methods = install_methods_for(entry.id, status.node.major, status.python.installed);
    status.agents.push_back(std::move(info));
  }
  return status;
}

}  // namespace quilltap::environment
