/*
 * Runs the install and update commands of the agent CLIs and reports what is on the machine
 * afterwards. Each job names its task, then runs its steps in a local lambda, so that an early
 * failure and a success both leave through the same finish_job call. Within the lambda the order
 * matters: the agent and its preconditions are checked first, the command runs next, and only then
 * is the executable looked up and probed again. The helpers above the jobs pick the command for
 * the platform and turn a blocked install method into text for the user. No state is kept between
 * calls.
 */
#include "environment/cli_install.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "environment/environment_status.hpp"
#include "environment/setup_runner.hpp"
#include "platform/windows/setup_commands.hpp"

namespace quilltap::environment {
namespace {

using agents::agent_discovery::AgentSpec;

// The Python project's website, named where an install method needs Python.
constexpr std::string_view kPythonSite = "python.org";

// Null for an id outside the table; both jobs turn that into an error before they run a command.
const AgentSpec* find_agent(std::string_view agent_id) {
  for (const auto& spec : agents::agent_discovery::agent_table()) {
    if (spec.id == agent_id) {
      return &spec;
    }
  }
  return nullptr;
}

// A command that Windows runs through the command interpreter (npm and claude are .cmd shims
// there); here the program runs directly.
SetupCommand interpreted(const SetupHost& host, std::vector<std::string> args) {
  // `args` must hold at least the program name, because the other branch takes its first element.
  // There {"npm", "install", "-g", "opencode-ai"} becomes program "npm" with the arguments
  // "install", "-g" and "opencode-ai".
  if (host.windows()) {
    auto call = platform::windows::cmd_invocation(args);
    return {std::move(call.program), std::move(call.args)};
  }
  std::string program = std::move(args.front());
  args.erase(args.begin());
  return {std::move(program), std::move(args)};
}

// Call it only for a method whose `blocked` is set, since the reason is read without a check. The
// reasons compared here are those evaluate_install_methods writes, so a new one there needs its
// own sentence here or it is shown as the bare code.
std::string blocked_text(const records::InstallMethodStatus& method,
                         const records::NodeToolStatus& node) {
  const std::string& reason = *method.blocked;
  if (reason == "node") {
    return "Node.js 未安装：请先在上方通过 NVM 安装 Node";
  }
  if (reason == "node-version") {
    return fmt::format("Node 版本过旧（当前 {}，该方式需要 ≥ {}）", node.version.value_or("?"),
                       method.min_node_major);
  }
  if (reason == "python") {
    return fmt::format("Python 未安装：该安装方式需要 Python 3.9+（{} 安装）", kPythonSite);
  }
  return "前置条件不满足：" + reason;
}

// Probes Node.js and Python anew on each call. The Node.js status is handed out only if the caller
// passes a place for it, and it is moved there after `node.major` has been read.
std::vector<records::InstallMethodStatus> current_methods(const SetupHost& host,
                                                          std::string_view agent_id,
                                                          records::NodeToolStatus* node_out) {
  auto node = node_status(host.discovery);
  const auto python = python_status(host.discovery);
  auto methods = install_methods_for(agent_id, node.major, python.installed);
  if (node_out != nullptr) {
    *node_out = std::move(node);
  }
  return methods;
}

}  // namespace

// The update job takes value() of this answer for every agent except claude-code, and value()
// throws when it is empty, so a new agent in the table needs its package here as well.
std::optional<std::string_view> npm_package_of(std::string_view agent_id) {
  if (agent_id == "opencode") {
    return "opencode-ai";
  }
  if (agent_id == "claude-code") {
    return "@anthropic-ai/claude-code";
  }
  if (agent_id == "codex") {
    return "@openai/codex";
  }
  if (agent_id == "pi") {
    return "@earendil-works/pi-coding-agent";
  }
  return std::nullopt;
}

SetupCommand install_command(const SetupHost& host, std::string_view agent_id,
                             std::string_view method_id) {
  // The method id matters only for this pair; any other combination falls through to npm. The
  // install job has matched the id against the agent's own methods by then.
  if (agent_id == "claude-code" && method_id == "native") {
    auto call = platform::windows::powershell_install_script(kClaudeInstallScriptUrl);
    return {std::move(call.program), std::move(call.args)};
  }
  return interpreted(host, {"npm", "install", "-g", std::string(npm_package_of(agent_id).value())});
}

Result<records::AgentInstallInfo> cli_install_job(const SetupHost& host,
                                                  const std::string& agent_id,
                                                  const std::string& method_id,
                                                  const shell::EventSink& sink) {
  const std::string task = cli_install_task(agent_id);
  // A return inside this lambda ends only the lambda, so its result still goes through finish_job
  // below.
  const auto body = [&]() -> Result<records::AgentInstallInfo> {
    const AgentSpec* spec = find_agent(agent_id);
    if (spec == nullptr) {
      return setup_error("unknown agent: " + agent_id);
    }
    records::NodeToolStatus node;
    auto methods = current_methods(host, agent_id, &node);
    // The iterator points into `methods`, which must stay in place until the last use of `method`;
    // it is moved out only in the final return.
    const auto method = std::find_if(methods.begin(), methods.end(),
                                     [&](const auto& m) { return m.id == method_id; });
    if (method == methods.end()) {
      return setup_error("unknown install method: " + method_id);
    }
    if (method->blocked) {
      return setup_error(blocked_text(*method, node));
    }
    const SetupCommand command = install_command(host, agent_id, method_id);
    emit_setup_log(sink, task, fmt::format("开始安装 {}（{}）…", spec->name, method_id));
    if (auto ran = run_setup_command(host.discovery, task, {command}, sink); !ran) {
      return ran.error();
    }
    // A command that succeeded does not prove that the program can be found, for example when PATH
    // has not been refreshed, so the lookup decides whether the install counts.
    auto path = host.discovery.find_executable(spec->program);
    if (!path) {
      return setup_error(
          fmt::format("安装命令已执行完成，但未检测到 "
                      "{}。请尝试「重新检测」；若仍未识别，可能需要重启 QuillTap 让 PATH 生效",
                      spec->program));
    }
    // A missing version is not a failure: the agent is still answered as installed, with its
    // version left empty.
    auto version = host.discovery.probe_version(*path, {"--version"});
    emit_setup_log(sink, task, fmt::format("{} 安装完成 ✓ {}", spec->name, version.value_or("")));
    return records::AgentInstallInfo{
        agent_id,           std::string(spec->name), true,
        std::move(version), std::move(path),         std::move(methods)};
  };
  return finish_job(sink, task, body());
}

Result<records::AgentInstallInfo> cli_update_job(const SetupHost& host, const std::string& agent_id,
                                                 const shell::EventSink& sink) {
  const std::string task = cli_update_task(agent_id);
  const auto body = [&]() -> Result<records::AgentInstallInfo> {
    const AgentSpec* spec = find_agent(agent_id);
    if (spec == nullptr) {
      return setup_error("unknown agent: " + agent_id);
    }
    const auto installed = host.discovery.find_executable(spec->program);
    if (!installed) {
      return setup_error(fmt::format("{} 未安装，请先安装后再更新", spec->name));
    }
    // Probed before the command runs, because afterwards the old version can no longer be read for
    // the closing "old → new" line.
    const auto old_version = host.discovery.probe_version(*installed, {"--version"});
    SetupCommand command;
    if (agent_id == "claude-code") {
      const auto claude = host.discovery.find_executable("claude");
      if (!claude) {
        return setup_error("Claude Code 未安装，无需更新");
      }
      // Windows gets the bare name for the command interpreter to resolve; elsewhere the path just
      // found is run directly.
      command = interpreted(host, {host.windows() ? "claude" : *claude, "update"});
    } else {
      // The suffix asks npm for the newest release, so codex gives "@openai/codex@latest".
      command = interpreted(host, {"npm", "install", "-g",
                                   std::string(npm_package_of(agent_id).value()) + "@latest"});
    }
    emit_setup_log(sink, task,
                   fmt::format("开始更新 {}（当前 {}）…", spec->name, old_version.value_or("?")));
    if (auto ran = run_setup_command(host.discovery, task, {command}, sink); !ran) {
      return ran.error();
    }
    auto path = host.discovery.find_executable(spec->program);
    if (!path) {
      return setup_error(
          fmt::format("更新命令已执行完成，但未检测到 {}。请尝试「重新检测」", spec->program));
    }
    auto version = host.discovery.probe_version(*path, {"--version"});
    emit_setup_log(sink, task,
                   fmt::format("{} 更新完成 ✓ {} → {}", spec->name, old_version.value_or("?"),
                               version.value_or("?")));
    auto methods = current_methods(host, agent_id, nullptr);
    return records::AgentInstallInfo{
        agent_id,           std::string(spec->name), true,
        std::move(version), std::move(path),         std::move(methods)};
  };
  return finish_job(sink, task, body());
}

}  // namespace quilltap::environment
