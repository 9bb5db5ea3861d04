#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_discovery.hpp"
#include "shell/event_sink.hpp"
#include "util/result.hpp"

// What every environment set-up job shares: the external commands it runs, one after the
// other, with their output forwarded to the UI as "env-setup-log" lines, and the one
// "env-setup-done" event that ends each job.
//
// Job contract: a job runs on a job thread of its own (never the blocking pool) with a copy of
// the event sink; it sends its own progress lines and its commands' lines under its task id
// while it runs, and on every path that returns (early input checks included) exactly one
// "env-setup-done" as its last event, carrying the same failure text that the job returns.
namespace quilltap::environment {

// One external command: a bare program name looked up on the child's PATH, or a full path, and
// its arguments, each handed over as one argument (no shell is involved).
struct SetupCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const SetupCommand&) const = default;
};

// The error of a failed set-up step: code "setup" with the given text.
Error setup_error(std::string text);

// Task ids: they tell the jobs' events apart.
inline constexpr std::string_view kNvmTask = "nvm";
inline constexpr std::string_view kNodeTask = "node";
inline constexpr std::string_view kNodeSwitchTask = "node-switch";
// "cli:" and "cli-upd:" followed by the agent id exactly as the caller gave it.
std::string cli_install_task(std::string_view agent_id);
std::string cli_update_task(std::string_view agent_id);

// "env-setup-log" {"line", "task"}; nothing without a sink. Any thread.
void emit_setup_log(const shell::EventSink& sink, std::string_view task, std::string_view line);
// "env-setup-done" {"error" (null on success), "ok", "task"}; nothing without a sink.
void emit_setup_done(const shell::EventSink& sink, std::string_view task, bool ok,
                     std::optional<std::string> error);

// Sends the job's done event for `result` and passes the result on: the last step of every job.
template <typename T>
Result<T> finish_job(const shell::EventSink& sink, std::string_view task, Result<T> result) {
  emit_setup_done(sink, task, result.ok(),
                  result.ok() ? std::nullopt : std::optional<std::string>(result.error().message));
  return result;
}

// The number of texts (echo lines and output lines) the failure text of a command keeps.
inline constexpr std::size_t kTailKept = 40;
inline constexpr std::size_t kTailShown = 12;

// Runs `commands` in order, stopping at the first that fails. For each: sends the echo line
// "$ <program> <args joined by blanks>" (a trailing blank when there are no arguments), starts the
// child with standard input from /dev/null and PATH = the discovery's extra folders before the
// inherited PATH (the environment untouched when this process has no valid PATH), and sends every
// output line of both streams as soon as it is read. Fails with "无法启动 {program}：{error}",
// "等待进程退出失败：{error}" or "命令失败（退出码 {code}）：\n{last 12 of the 40 texts kept}".
// An empty list succeeds at once without events. Blocks until every command has ended; events
// are sent from the calling thread.
Result<void> run_setup_command(const agents::agent_discovery::AgentDiscovery& discovery,
                               std::string_view task, const std::vector<SetupCommand>& commands,
                               const shell::EventSink& sink);

}  // namespace quilltap::environment
