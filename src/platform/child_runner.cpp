#include "platform/child_runner.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quilltap::platform {
namespace {

using Clock = std::chrono::steady_clock;

// What the readers tell the thread that runs the child. With a poll interval the bytes travel
// through it as well, so they reach the caller's output on that thread, in the order read.
class ReaderEvents {
 public:
  struct Piece {
    OutputStream stream;
    std::string bytes;
    bool end = false;
  };

  void push(Piece piece) {
    {
      std::lock_guard lock(mutex_);
      pieces_.push_back(std::move(piece));
    }
    changed_.notify_all();
  }
  // A stream whose bytes the caller wants no more: its reader stops at its next read.
  void stop(OutputStream stream) { stopped_[index(stream)] = true; }
  bool stopped(OutputStream stream) const { return stopped_[index(stream)]; }

  void reader_done() {
    {
      std::lock_guard lock(mutex_);
      ++readers_done_;
    }
    changed_.notify_all();
  }
  // Waits until `until` for a piece or for both readers to be done; returns the pieces taken
  // and whether both readers are done.
  std::pair<std::deque<Piece>, bool> take_until(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [this] { return !pieces_.empty() || readers_done_ == 2; });
    std::deque<Piece> taken;
    taken.swap(pieces_);
    return {std::move(taken), readers_done_ == 2};
  }
  // Waits until `until` (or for ever without one) for both readers to be done.
  bool readers_done_by(std::optional<Clock::time_point> until) {
    std::unique_lock lock(mutex_);
    const auto done = [this] { return readers_done_ == 2; };
    if (!until) {
      changed_.wait(lock, done);
      return true;
    }
    return changed_.wait_until(lock, *until, done);
  }

 private:
  static std::size_t index(OutputStream stream) {
    return stream == OutputStream::standard_output ? 0 : 1;
  }

  std::atomic<bool> stopped_[2] = {false, false};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::deque<Piece> pieces_;
  int readers_done_ = 0;
};

void read_stream(ChildProcess& child, OutputStream stream, std::size_t read_size,
                 const ChildOutput& output, ReaderEvents& events, bool through_events) {
  read_child_stream(child, stream, read_size, [&](std::string_view bytes) {
    if (through_events) {
      if (events.stopped(stream)) {
        return false;
      }
      events.push({stream, std::string(bytes), false});
      return true;
    }
    return !output.bytes || output.bytes(stream, bytes);
  });
  if (through_events) {
    events.push({stream, {}, true});
  } else if (output.ended) {
    output.ended(stream);
  }
  events.reader_done();
}

// When the output has to be done by: the later of the time limit and the end of the child plus
// its grace; nothing without a grace.
std::optional<Clock::time_point> output_deadline(const ChildRunSettings& settings,
                                                 std::optional<Clock::time_point> limit_at,
                                                 Clock::time_point ended_at, bool timed_out) {
  std::optional<std::chrono::milliseconds> grace = settings.output_grace;
  if (timed_out) {
    grace = settings.kill_grace;
  }
  if (!grace) {
    return std::nullopt;
  }
  const auto deadline = ended_at + *grace;
  return limit_at ? std::max(*limit_at, deadline) : deadline;
}

void cut_output(ChildProcess& child, const ChildRunSettings& settings, ChildRunOutcome& outcome) {
  if (settings.kill_group_when_output_held) {
    child.kill();
  }
  child.cancel_reads();
  outcome.output_held = true;
}

// After a kill at the time limit: the child is reaped now.
void end_at_limit(ChildProcess& child, ChildRunOutcome& outcome, bool limit_ran_out) {
  outcome.timed_out = limit_ran_out;
  child.kill();
  outcome.status = child.wait();
}

// One blocking wait (within the time limit when there is one); the output goes to the caller on
// the readers' threads meanwhile.
void wait_blocking(ChildProcess& child, const ChildRunSettings& settings, ChildRunOutcome& outcome,
                   ReaderEvents& events, Clock::time_point start) {
  std::optional<Clock::time_point> limit_at;
  if (settings.time_limit) {
    limit_at = start + *settings.time_limit;
    auto status = child.wait_for(*settings.time_limit);
    if (status.ok() && status.value()) {
      outcome.status = *status.value();
    } else {
      // A failed wait ends the child as well: nothing is left running unawaited.
      end_at_limit(child, outcome, status.ok());
    }
  } else {
    outcome.status = child.wait();
  }
  const auto deadline = output_deadline(settings, limit_at, Clock::now(), outcome.timed_out);
  if (!events.readers_done_by(deadline)) {
    cut_output(child, settings, outcome);
  }
}

// Polls for the child's end while handing the output over on this thread.
void wait_polling(ChildProcess& child, const ChildRunSettings& settings, const ChildOutput& output,
                  ChildRunOutcome& outcome, ReaderEvents& events, Clock::time_point start) {
  const std::optional<Clock::time_point> limit_at =
      settings.time_limit ? std::optional(start + *settings.time_limit) : std::nullopt;
  std::optional<Clock::time_point> deadline;
  bool ended = false;
  bool cut = false;
  for (;;) {
    auto [pieces, readers_done] = events.take_until(Clock::now() + *settings.poll_interval);
    for (auto& piece : pieces) {
      if (piece.end) {
        if (output.ended) {
          output.ended(piece.stream);
        }
      } else if (!events.stopped(piece.stream) && output.bytes &&
                 !output.bytes(piece.stream, piece.bytes)) {
        events.stop(piece.stream);
      }
    }
    if (readers_done) {
      break;
    }
    const auto now = Clock::now();
    if (!ended) {
      auto polled = child.wait_for(std::chrono::milliseconds(0));
      if (!polled.ok()) {
        outcome.status = polled.error();
        ended = true;
      } else if (polled.value()) {
        outcome.status = *polled.value();
        ended = true;
      } else if (limit_at && now >= *limit_at) {
        end_at_limit(child, outcome, true);
        ended = true;
      }
      if (ended) {
        deadline = output_deadline(settings, limit_at, Clock::now(), outcome.timed_out);
      }
    } else if (!cut && deadline && now > *deadline) {
      cut_output(child, settings, outcome);
      cut = true;
    }
  }
  if (!ended) {
    outcome.status = child.wait();
  }
}

}  // namespace

void read_child_stream(ChildProcess& child, OutputStream stream, std::size_t read_size,
                       const std::function<bool(std::string_view bytes)>& bytes) {
  std::vector<char> buffer(read_size);
  for (;;) {
    const auto n = child.read(stream, buffer);
    // A failed read ends the stream quietly: the child's exit decides what the run was.
    if (!n.ok() || n.value() == 0) {
      break;
    }
    if (!bytes(std::string_view(buffer.data(), n.value()))) {
      break;
    }
  }
  child.close_stream(stream);
}

// MinGW's g++ 12 at -O1 reports a false maybe-uninitialized warning in the destruction of the
// outcome's status (a std::variant), depending on the units compiled beside this one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
Result<ChildRunOutcome> run_child(ProcessLauncher& launcher, const ProcessSpec& spec,
                                  const ChildRunSettings& settings, const ChildOutput& output,
                                  const std::function<void(int process_id)>& started) {
  auto launched = launcher.start(spec);
  if (!launched.ok()) {
    return launched.error();
  }
  ChildProcess& child = *launched.value();
  if (started) {
    started(child.id());
  }
  const bool polling = settings.poll_interval.has_value();
  ReaderEvents events;
  std::thread error_reader;
  std::thread output_reader;
  try {
    error_reader = std::thread(read_stream, std::ref(child), OutputStream::standard_error,
                               settings.read_size, std::cref(output), std::ref(events), polling);
    output_reader = std::thread(read_stream, std::ref(child), OutputStream::standard_output,
                                settings.read_size, std::cref(output), std::ref(events), polling);
  } catch (const std::system_error&) {
    child.cancel_reads();
    if (error_reader.joinable()) {
      error_reader.join();
    }
    throw;
  }
  const auto start = Clock::now();
  ChildRunOutcome outcome;
  if (polling) {
    wait_polling(child, settings, output, outcome, events, start);
  } else {
    wait_blocking(child, settings, outcome, events, start);
  }
  output_reader.join();
  error_reader.join();
  return outcome;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace quilltap::platform
