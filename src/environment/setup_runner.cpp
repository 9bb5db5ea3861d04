/*
 * Runs the commands of a set-up job one after another and reports them as events. Each command is
 * echoed, started with the discovery's search path, and its output is cut into lines that go both
 * to the sink and into a short tail. The tail supplies the context of the error text when a
 * command exits with a nonzero code. The first failure of any kind ends the run, and the commands
 * after it are not started.
 */
#include "environment/setup_runner.hpp"

#include <fmt/format.h>

#include <deque>

#include "platform/child_runner.hpp"
#include "util/line_splitter.hpp"

namespace quilltap::environment {
namespace {

using namespace std::chrono_literals;

// The lines of a set-up command: carriage returns trimmed, empty lines dropped.
constexpr util::LineRules kLineRules{util::LineRules::Trim::kCarriageReturns,
                                     util::LineRules::Blank::kDropped};

const platform::ChildRunSettings kCommandRun = [] {
  platform::ChildRunSettings settings;
  settings.read_size = 8192;
  // The output reaches the job's thread, which sends each line as soon as it is read and looks
  // for the command's end every 100 ms meanwhile.
  settings.poll_interval = 100ms;
  // After the command has ended, a program it left behind may still hold a pipe open; its output
  // is then given 2 s before the reads are cancelled, so a job never hangs on a grandchild.
  settings.output_grace = 2s;
  return settings;
}();

// For display only: arguments are joined by spaces without quoting, and the child is started from
// the separate fields instead. "nvm" with "use" and "20.1.0" gives "$ nvm use 20.1.0"; without
// arguments a trailing space remains.
std::string echo_line(const SetupCommand& command) {
  std::string line = "$ " + command.program + " ";
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    if (i > 0) {
      line += ' ';
    }
    line += command.args[i];
  }
  return line;
}

// The latest texts of a run, at most kTailKept of them, so that long output does not grow memory
// without bound.
class Tail {
 public:
  void add(std::string text) {
    if (texts_.size() == kTailKept) {
      texts_.pop_front();
    }
    texts_.push_back(std::move(text));
  }
  std::string last_shown() const {
    // The comparison comes first because the sizes are unsigned and the subtraction would wrap
    // around for a short tail. With kTailShown + 2 texts the first two are skipped.
    const std::size_t skip = texts_.size() > kTailShown ? texts_.size() - kTailShown : 0;
    std::string out;
    for (std::size_t i = skip; i < texts_.size(); ++i) {
      if (i > skip) {
        out += '\n';
      }
      out += texts_[i];
    }
    return out;
  }

 private:
  std::deque<std::string> texts_;
};

}  // namespace

Error setup_error(std::string text) { return make_error("setup", std::move(text)); }

// The prefixes differ so that events of an install and an update of the same agent can be told
// apart: "cli:x" and "cli-upd:x".
std::string cli_install_task(std::string_view agent_id) { return "cli:" + std::string(agent_id); }
std::string cli_update_task(std::string_view agent_id) {
  return "cli-upd:" + std::string(agent_id);
}

void emit_setup_log(const shell::EventSink& sink, std::string_view task, std::string_view line) {
  if (!sink) {
    return;
  }
  json::Value payload = json::Value::object();
  payload["line"] = std::string(line);
  payload["task"] = std::string(task);
  sink("env-setup-log", payload);
}

void emit_setup_done(const shell::EventSink& sink, std::string_view task, bool ok,
                     std::optional<std::string> error) {
  if (!sink) {
    return;
  }
  json::Value payload = json::Value::object();
  // The key is present on success too, with null as its value.
  payload["error"] = error ? json::Value(std::move(*error)) : json::Value(nullptr);
  payload["ok"] = ok;
  payload["task"] = std::string(task);
  sink("env-setup-done", payload);
}

Result<void> run_setup_command(const agents::agent_discovery::AgentDiscovery& discovery,
                               std::string_view task, const std::vector<SetupCommand>& commands,
                               const shell::EventSink& sink) {
  if (commands.empty()) {
    return {};
  }
  const auto& machine = discovery.machine();
  // Shared by all commands of the call, so the error text of a later command may begin with lines
  // of an earlier one.
  Tail tail;
  for (const auto& command : commands) {
    const std::string echo = echo_line(command);
    emit_setup_log(sink, task, echo);
    tail.add(echo);

    platform::ProcessSpec spec;
    spec.program = command.program;
    spec.args = command.args;
    // The whole environment is copied first and PATH replaced after it; without a child path the
    // machine's own value stays.
    spec.environment = machine.environment->all();
    if (auto path = discovery.child_path()) {
      (*spec.environment)["PATH"] = *path;
    }
    // One splitter for each stream, because pieces arrive in any order: "inst" on standard output
    // followed by "warn\n" on standard error must not become the line "instwarn".
    util::LineSplitter output_lines(kLineRules);
    util::LineSplitter error_lines(kLineRules);
    const auto splitter = [&](platform::OutputStream stream) -> util::LineSplitter& {
      return stream == platform::OutputStream::standard_output ? output_lines : error_lines;
    };
    const auto send = [&](std::string line) {
      // Sent before the tail takes the string, as the move leaves `line` without its text.
      emit_setup_log(sink, task, line);
      tail.add(std::move(line));
    };
    platform::ChildOutput output;
    output.bytes = [&](platform::OutputStream stream, std::string_view bytes) {
      for (auto& line : splitter(stream).feed(bytes)) {
        send(std::move(line));
      }
      return true;
    };
    output.ended = [&](platform::OutputStream stream) {
      // Delivers a last line that the stream ended without a line break.
      if (auto last = splitter(stream).finish()) {
        send(std::move(*last));
      }
    };
    auto run = platform::run_child(*machine.launcher, spec, kCommandRun, output);
    if (!run.ok()) {
      return setup_error(fmt::format("无法启动 {}：{}", command.program, run.error().message));
    }
    const auto& exit = run.value().status;
    if (!exit.ok()) {
      return setup_error(fmt::format("等待进程退出失败：{}", exit.error().message));
    }
    // A command ended by a signal has a nonzero number here as well and so fails like one that
    // exited with an error code.
    const int code = exit.value().code_or_signal();
    if (code != 0) {
      return setup_error(fmt::format("命令失败（退出码 {}）：\n{}", code, tail.last_shown()));
    }
  }
  return {};
}

}  // namespace quilltap::environment
