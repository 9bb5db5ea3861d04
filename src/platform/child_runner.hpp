#pragma once

// Running one child to its end over a ProcessLauncher, on any platform: its start, a plain
// thread reading each output stream, the wait for its end (with or without a time limit, in one
// blocking wait or in polls), and how long its output may stay open after it has ended (a
// program it started in the background can hold the pipes for as long as that program lives).
// A platform writes only the launcher; what to do with the output is the caller's.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/process.hpp"
#include "util/result.hpp"

namespace quilltap::platform {

// How one child is run. Every caller sets the values it has always had; each says why.
struct ChildRunSettings {
  // The size of one read of a stream.
  std::size_t read_size = 4096;
  // Past this the child's process group is killed (and the child reaped). Nothing: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
  // How long the output may stay open once the child has ended; nothing: until it ends, however
  // long. With a time limit the output may stay open until the limit in any case.
  std::optional<std::chrono::milliseconds> output_grace;
  // Replaces output_grace after a kill at the time limit.
  std::chrono::milliseconds kill_grace{0};
  // When the output outlives its grace: kill the child's process group too (which reaches the
  // programs it left behind), not only cancel the reads.
  bool kill_group_when_output_held = false;
  // Nothing: the output reaches `ChildOutput` on the readers' threads while this thread blocks
  // in one wait for the child. An interval: the output reaches it on the thread that runs the
  // child, which looks for the child's end (and the time limit) at least this often meanwhile.
  std::optional<std::chrono::milliseconds> poll_interval;
};

// What becomes of the output. Both may be empty.
struct ChildOutput {
  // Each read of a stream as it arrives (never empty). False: nothing more of that stream is
  // read or handed over.
  std::function<bool(OutputStream stream, std::string_view bytes)> bytes = nullptr;
  // Once per stream, after its last bytes.
  std::function<void(OutputStream stream)> ended = nullptr;
};

struct ChildRunOutcome {
  // How the child ended; an error when it could not be awaited.
  Result<ExitStatus> status = ExitStatus{};
  // The time limit ran out and the child's process group was killed.
  bool timed_out = false;
  // The output was still open when its grace ran out, and its reads were cancelled.
  bool output_held = false;
};

// Reads one stream of `child` in reads of `read_size` bytes, handing each to `bytes` (never
// empty), until the stream ends, a read fails or `bytes` returns false; then closes the stream.
// The one reader thread of that stream calls it.
void read_child_stream(ChildProcess& child, OutputStream stream, std::size_t read_size,
                       const std::function<bool(std::string_view bytes)>& bytes);

// Starts the child (stdin /dev/null, as every launcher does), calls `started` with its id before
// any output is read, reads both streams to their end (or until the grace ends) and waits for
// the child. Blocks the calling thread until the child is awaited and both readers are done.
// Returns an error, and calls nothing, only when the child cannot be started; a reader thread
// that cannot be started throws std::system_error once the other reader is done. Any thread.
Result<ChildRunOutcome> run_child(ProcessLauncher& launcher, const ProcessSpec& spec,
                                  const ChildRunSettings& settings, const ChildOutput& output,
                                  const std::function<void(int process_id)>& started = nullptr);

}  // namespace quilltap::platform
