#include "platform/process.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quilltap::platform {
namespace {

// After a kill, the streams get this long to report their end before the reads are cancelled.
constexpr std::chrono::milliseconds kKillGrace(1000);

}  // namespace

int ExitStatus::code_or_signal() const {
  if (code) {
    return *code;
  }
  return signal ? 128 + *signal : -1;
}

Result<CapturedOutput> run_and_capture(ProcessLauncher& launcher, const ProcessSpec& spec,
                                       std::optional<std::chrono::milliseconds> time_limit) {
  auto started = launcher.start(spec);
  if (!started.ok()) {
    return started.error();
  }
  ChildProcess& child = *started.value();
  CapturedOutput out;

  std::mutex mutex;
  std::condition_variable readers_changed;
  int readers_done = 0;  // Guarded by mutex.
  const auto read_all = [&](OutputStream stream, std::string& sink) {
    char buffer[4096];
    for (;;) {
      const auto n = child.read(stream, buffer);
      if (!n.ok() || n.value() == 0) {
        break;
      }
      sink.append(buffer, n.value());
    }
    child.close_stream(stream);
    {
      std::lock_guard lock(mutex);
      ++readers_done;
    }
    readers_changed.notify_all();
  };
  std::thread error_reader(read_all, OutputStream::standard_error, std::ref(out.standard_error));
  std::thread output_reader(read_all, OutputStream::standard_output, std::ref(out.standard_output));

  if (!time_limit) {
    if (auto status = child.wait(); status.ok()) {
      out.status = status.value();
    }
  } else {
    const auto deadline = std::chrono::steady_clock::now() + *time_limit;
    auto status = child.wait_for(*time_limit);
    if (status.ok() && status.value()) {
      out.status = *status.value();
    } else {
      out.timed_out = status.ok();
      child.kill();
      if (auto reaped = child.wait(); reaped.ok()) {
        out.status = reaped.value();
      }
    }
    // A program the child started outside its group may hold the pipes open past the limit.
    const auto readers_deadline =
        std::max(deadline, std::chrono::steady_clock::now() +
                               (out.timed_out ? kKillGrace : std::chrono::milliseconds(0)));
    std::unique_lock lock(mutex);
    if (!readers_changed.wait_until(lock, readers_deadline, [&] { return readers_done == 2; })) {
      lock.unlock();
      child.kill();
      child.cancel_reads();
    }
  }
  output_reader.join();
  error_reader.join();
  return out;
}

}  // namespace quilltap::platform
