#include "environment/setup_runner.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "util/output_line.hpp"
#include "util/utf8.hpp"

namespace quilltap::environment {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadBuffer = 8192;
// After the child has ended, a program it left behind may still hold a pipe open; its output is
// then given this long before the reads are cancelled, so a job never hangs on a grandchild.
constexpr auto kPipeGrace = 2s;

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

std::optional<std::string> finish_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\n') {
    raw.remove_suffix(1);
  }
  while (!raw.empty() && raw.back() == '\r') {
    raw.remove_suffix(1);
  }
  if (raw.empty()) {
    return std::nullopt;
  }
  return util::lossy_utf8(raw);
}

// The lines of both pipes of one child, in the order the readers queued them.
class LineQueue {
 public:
  void push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_one();
  }
  void reader_done() {
    {
      std::lock_guard lock(mutex_);
      ++readers_done_;
    }
    changed_.notify_one();
  }
  // Waits up to `limit` for a line or for both readers to be done. Returns the lines taken and
  // whether both readers are done.
  std::pair<std::deque<std::string>, bool> take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return !lines_.empty() || readers_done_ == 2; });
    std::deque<std::string> taken;
    taken.swap(lines_);
    return {std::move(taken), readers_done_ == 2};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::deque<std::string> lines_;
  int readers_done_ = 0;
};

void pump_setup_output(platform::ChildProcess& child, platform::OutputStream stream,
                       LineQueue& queue) {
  SetupLineSplitter splitter;
  std::string buffer(kReadBuffer, '\0');
  for (;;) {
    const auto n = child.read(stream, buffer);
    // A read error ends this pipe quietly: the exit code decides the command.
    if (!n.ok() || n.value() == 0) {
      break;
    }
    for (auto& line : splitter.feed(std::string_view(buffer.data(), n.value()))) {
      queue.push(std::move(line));
    }
  }
  if (auto last = splitter.finish()) {
    queue.push(std::move(*last));
  }
  child.close_stream(stream);
  queue.reader_done();
}

class Tail {
 public:
  void add(std::string text) {
    if (texts_.size() == kTailKept) {
      texts_.pop_front();
    }
    texts_.push_back(std::move(text));
  }
  std::string last_shown() const {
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
  payload["error"] = error ? json::Value(std::move(*error)) : json::Value(nullptr);
  payload["ok"] = ok;
  payload["task"] = std::string(task);
  sink("env-setup-done", payload);
}

std::vector<std::string> SetupLineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  // Cuts what the pending line holds beyond the cap into lines of their own.
  const auto cut_long = [&] {
    while (pending_.size() > util::kOutputLineBytes) {
      const std::size_t cut = util::utf8_cut(pending_, util::kOutputLineBytes);
      if (auto line = finish_line(std::string_view(pending_).substr(0, cut))) {
        lines.push_back(std::move(*line));
      }
      pending_.erase(0, cut);
    }
  };
  for (;;) {
    const auto feed_at = bytes.find('\n');
    if (feed_at == std::string_view::npos) {
      pending_.append(bytes);
      cut_long();
      return lines;
    }
    pending_.append(bytes.substr(0, feed_at + 1));
    bytes.remove_prefix(feed_at + 1);
    cut_long();
    if (auto line = finish_line(pending_)) {
      lines.push_back(std::move(*line));
    }
    pending_.clear();
  }
}

std::optional<std::string> SetupLineSplitter::finish() {
  auto line = finish_line(pending_);
  pending_.clear();
  return line;
}

Result<void> run_setup_command(const agents::agent_discovery::AgentDiscovery& discovery,
                               std::string_view task, const std::vector<SetupCommand>& commands,
                               const shell::EventSink& sink) {
  if (commands.empty()) {
    return {};
  }
  const auto& machine = discovery.machine();
  Tail tail;
  for (const auto& command : commands) {
    const std::string echo = echo_line(command);
    emit_setup_log(sink, task, echo);
    tail.add(echo);

    platform::ProcessSpec spec;
    spec.program = command.program;
    spec.args = command.args;
    spec.environment = machine.environment->all();
    if (auto path = discovery.child_path()) {
      (*spec.environment)["PATH"] = *path;
    }
    auto started = machine.launcher->start(spec);
    if (!started.ok()) {
      return setup_error(fmt::format("无法启动 {}：{}", command.program, started.error().message));
    }
    platform::ChildProcess& child = *started.value();

    LineQueue queue;
    std::thread error_reader(
        [&] { pump_setup_output(child, platform::OutputStream::standard_error, queue); });
    std::thread output_reader(
        [&] { pump_setup_output(child, platform::OutputStream::standard_output, queue); });
    std::optional<std::chrono::steady_clock::time_point> ended_at;
    std::optional<Result<platform::ExitStatus>> exit;
    for (bool readers_done = false; !readers_done;) {
      auto [lines, done] = queue.take(100ms);
      for (auto& line : lines) {
        emit_setup_log(sink, task, line);
        tail.add(std::move(line));
      }
      readers_done = done;
      if (readers_done) {
        break;
      }
      if (!exit) {
        auto polled = child.wait_for(0ms);
        if (!polled.ok()) {
          exit = polled.error();
        } else if (polled.value()) {
          exit = *polled.value();
        }
        if (exit) {
          ended_at = std::chrono::steady_clock::now();
        }
      } else if (std::chrono::steady_clock::now() - *ended_at > kPipeGrace) {
        child.cancel_reads();
      }
    }
    output_reader.join();
    error_reader.join();
    if (!exit) {
      exit = child.wait();
    }
    if (!exit->ok()) {
      return setup_error(fmt::format("等待进程退出失败：{}", exit->error().message));
    }
    const int code = exit->value().code_or_signal();
    if (code != 0) {
      return setup_error(fmt::format("命令失败（退出码 {}）：\n{}", code, tail.last_shown()));
    }
  }
  return {};
}

}  // namespace quilltap::environment
