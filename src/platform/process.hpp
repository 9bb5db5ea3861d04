#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quilltap::platform {

// What to start. The program receives `args` as its argument vector exactly as given: no shell
// and no command line is ever built from them.
struct ProcessSpec {
  // A path, or a bare name (no '/') that is looked up on the child's PATH.
  std::string program;
  std::vector<std::string> args;
  // The child's current folder; nothing keeps this process's.
  std::optional<std::string> working_folder;
  // The child's whole environment; nothing passes this process's environment on unchanged.
  std::optional<std::map<std::string, std::string>> environment;
};

// How a child ended: by an exit code or by a signal.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  // The exit code, or 128 + the signal number for a child ended by a signal (the shell's form).
  int code_or_signal() const;
  bool operator==(const ExitStatus&) const = default;
};

enum class OutputStream { standard_output, standard_error };

// A started child with its two output pipes. Standard input is /dev/null. The child leads its
// own process group, so `kill` also reaches the programs it started.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  virtual int id() const = 0;

  // Reads up to `buffer.size()` bytes of one stream; blocks until something arrives. Returns 0
  // at the end of the stream or after `cancel_reads`; an error when the read failed. One thread
  // per stream at a time.
  virtual Result<std::size_t> read(OutputStream stream, std::span<char> buffer) = 0;
  // Closes this process's end of one stream; a later read returns 0. Called by its reader.
  virtual void close_stream(OutputStream stream) = 0;
  // Makes every blocked and later read return 0 (for a pipe that a grandchild keeps open).
  // Any thread.
  virtual void cancel_reads() = 0;

  // Blocks until the child has ended and reaps it. Any thread, one waiter at a time.
  virtual Result<ExitStatus> wait() = 0;
  // Like `wait`, but gives up after `limit` and returns nothing while the child still runs.
  virtual Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit) = 0;
  // Sends SIGKILL to the child's process group, which still reaches programs the child left
  // behind after it has been reaped. Any thread.
  virtual void kill() = 0;
};

// Starts child processes.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Any thread. On failure (program missing or not executable, working folder missing, no
  // resources) returns an error whose message is the operating system's text for the cause. A
  // NUL inside the program, an argument, the working folder or the environment is refused
  // before anything starts: "<the program path | an argument | the working folder | an
  // environment variable> contains a NUL character".
  virtual Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) = 0;
};

// vfork and exec on this machine. Each child starts with the soft limit of open descriptors
// this process had before raise_open_file_limit raised it.
ProcessLauncher& real_process_launcher();

// What tells a process group this process started from a later one that reuses its id: the
// group's id (its leader's process id), the leader's session, the leader's start time in clock
// ticks since boot, and the boot it ran in.
struct ProcessGroupMark {
  int group = 0;
  int session = 0;
  std::uint64_t start_ticks = 0;
  std::string boot_id;
  bool operator==(const ProcessGroupMark&) const = default;
};

// The mark of the group that the running process `leader` leads; nothing when it is gone or
// leads no group. Any thread.
std::optional<ProcessGroupMark> process_group_mark(int leader);

// Ends what still runs of the marked group: SIGTERM to the group, then SIGKILL once `grace` has
// passed with any of it still alive. The group counts as the marked one only in the same boot,
// when its leader still runs with the recorded start time, or, with the leader gone, when the
// processes left in the group share its session and started no earlier than it; a group id
// taken over by another program is never signalled. Blocks for at most `grace` and a moment.
// Returns how many processes of the group were running. Any thread.
std::size_t end_marked_process_group(const ProcessGroupMark& mark, std::chrono::milliseconds grace);

// Raises this process's soft limit of open descriptors to its hard limit (as far as the kernel
// allows), keeping the old soft limit for the children the real launcher starts. Main thread,
// at start, before other threads exist. Returns the soft limit now in force.
std::uint64_t raise_open_file_limit();
// The soft limit of open descriptors now in force. Any thread.
std::uint64_t open_file_limit();

// The first entry of `path_value` (folders separated by ':'; empty entries are skipped, never
// taken as the current folder) holding a regular file named `name` that this process may
// execute. Returns its full path.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_value);

// Everything a child printed and how it ended.
struct CapturedOutput {
  std::string standard_output;
  std::string standard_error;
  // Nothing when the end of the child could not be awaited.
  std::optional<ExitStatus> status;
  // True when the time limit ran out and the child's process group was killed.
  bool timed_out = false;
};

// Runs a child to its end, reading each stream on a plain thread of its own. A child that runs
// longer than `time_limit` is killed with its process group and whatever it printed is kept.
// Blocks the calling thread. Returns an error only when the child cannot be started.
Result<CapturedOutput> run_and_capture(ProcessLauncher& launcher, const ProcessSpec& spec,
                                       std::chrono::milliseconds time_limit);

}  // namespace quilltap::platform
