/*
 * Runs programs through the platform's process launcher, either to their end or beside the test,
 * and builds throwaway network namespaces out of `ip` commands. A background program has one State
 * shared by the calling thread and two reader threads: the readers append under its mutex, and the
 * caller takes copies. Waiting for the exit first reaps the child and then waits until both
 * readers have counted themselves done. The lab remembers the namespaces it added and deletes them
 * in its destructor.
 */
#include "support/netns.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include "platform/process.hpp"
#include "records/ids.hpp"

namespace quilltap::testing_support {

// `args` needs at least the program name: at(0) throws on an empty vector. A program that cannot
// be launched yields ok == false with the launcher's message in `err`.
CommandResult run_command(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = args.at(0);
  spec.args.assign(args.begin() + 1, args.end());
  auto ran =
      platform::run_and_capture(platform::real_process_launcher(), spec, std::chrono::seconds(60));
  CommandResult result;
  if (!ran) {
    result.err = ran.error().message;
    return result;
  }
  result.out = ran->standard_output;
  result.err = ran->standard_error;
  // A run that timed out or has no exit status counts as failed, whatever it printed.
  result.ok = !ran->timed_out && ran->status && ran->status->code == 0;
  return result;
}

// Each reader thread holds its own shared_ptr to this, so the state stays valid for as long as a
// reader runs.
struct BackgroundCommand::State {
  std::unique_ptr<platform::ChildProcess> child;
  mutable std::mutex mutex;
  std::string out;
  std::string err;
  std::thread out_reader;
  std::thread err_reader;
  std::condition_variable readers_changed;
  int readers_done = 0;  // Guarded by mutex.
  // Not guarded: the readers leave `reaped` and `status` alone, and wait_for_exit sets them on the
  // caller's thread.
  bool reaped = false;
  std::optional<platform::ExitStatus> status;
};

BackgroundCommand::BackgroundCommand(const std::vector<std::string>& args)
    : state_(std::make_shared<State>()) {
  platform::ProcessSpec spec;
  spec.program = args.at(0);
  spec.args.assign(args.begin() + 1, args.end());
  auto started = platform::real_process_launcher().start(spec);
  if (!started) {
    ADD_FAILURE() << "cannot start " << args.at(0) << ": " << started.error().message;
    // `child` stays null here, which is what started(), pid(), wait_for_exit and the destructor
    // test for; no reader threads exist then.
    return;
  }
  // Must be set before the readers start, since they read through state->child without a lock.
  state_->child = std::move(*started);
  auto reader = [state = state_](platform::OutputStream stream, std::string State::*sink) {
    char buffer[4096];
    while (true) {
      // Reads without the mutex, so a silent program does not block output() or errors(). An error
      // and a zero-byte read both end the loop.
      auto n = state->child->read(stream, buffer);
      if (!n || *n == 0) {
        break;
      }
      std::lock_guard lock(state->mutex);
      ((*state).*sink).append(buffer, *n);
    }
    state->child->close_stream(stream);
    {
      // Counting under the mutex keeps wait_for_exit from missing the change between testing its
      // condition and going to sleep.
      std::lock_guard lock(state->mutex);
      ++state->readers_done;
    }
    state->readers_changed.notify_all();
  };
  state_->out_reader = std::thread(reader, platform::OutputStream::standard_output, &State::out);
  state_->err_reader = std::thread(reader, platform::OutputStream::standard_error, &State::err);
}

// Ends the child if it was not reaped, then cancels the reads before joining, so that no reader
// stays blocked on a pipe. Both joins are needed: destroying a joinable std::thread terminates the
// process.
BackgroundCommand::~BackgroundCommand() {
  if (!state_->child) {
    return;
  }
  if (!state_->reaped) {
    state_->child->kill();
    (void)state_->child->wait();
  }
  state_->child->cancel_reads();
  state_->out_reader.join();
  state_->err_reader.join();
}

bool BackgroundCommand::started() const { return state_->child != nullptr; }

int BackgroundCommand::pid() const { return state_->child ? state_->child->id() : 0; }

std::optional<platform::ExitStatus> BackgroundCommand::exit_status() const {
  return state_->status;
}

std::string BackgroundCommand::output() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

std::string BackgroundCommand::errors() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

::testing::AssertionResult BackgroundCommand::wait_for_output(const std::string& text,
                                                              std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // Searches the whole output again on each pass, so text that arrived split over two reads is
  // still found.
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(text) != std::string::npos) {
      return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::testing::AssertionFailure() << "no \"" << text << "\" within " << deadline.count()
                                       << " ms; output: " << output() << " errors: " << errors();
}

bool BackgroundCommand::wait_for_exit(std::chrono::milliseconds deadline) {
  if (!state_->child || state_->reaped) {
    return state_->reaped;
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  auto status = state_->child->wait_for(deadline);
  if (!status || !status->has_value()) {
    return false;
  }
  state_->reaped = true;
  state_->status = **status;
  // The child has exited, but its last output may still sit in the pipes: hand nothing back
  // before both readers have seen the end of their stream.
  std::unique_lock lock(state_->mutex);
  // The readers get the rest of the deadline, but at least 5 s. With a 200 ms deadline and an exit
  // after 190 ms they have until about 5190 ms; with a 30 s deadline and an exit after 1 s, until
  // 30 s.
  const bool drained = state_->readers_changed.wait_until(
      lock, std::max(end, std::chrono::steady_clock::now() + std::chrono::seconds(5)),
      [this] { return state_->readers_done == 2; });
  if (!drained) {
    ADD_FAILURE() << "the program ended but its output streams stayed open";
  }
  return drained && (*status)->code == 0;
}

std::string NetnsLab::unavailable_reason() {
  // The static makes the probe run once per process; later calls return the stored reason.
  static const std::string reason = [] {
    if (::geteuid() != 0) {
      return std::string("not root");
    }
    const std::string probe = "qtprobe" + records::new_uuid_v4().substr(0, 8);
    const auto added = run_command({"ip", "netns", "add", probe});
    if (!added.ok) {
      return "ip netns add failed: " + added.err;
    }
    run_command({"ip", "netns", "del", probe});
    return std::string();
  }();
  return reason;
}

NetnsLab::NetnsLab() : tag_(records::new_uuid_v4().substr(0, 6)) {}

NetnsLab::~NetnsLab() {
  for (const auto& ns : namespaces_) {
    run_command({"ip", "netns", "del", ns});
  }
}

std::string NetnsLab::add_namespace() {
  // The counter is shared with interface_name(), so numbers may skip: a first namespace ends in
  // "n0" and an interface named next ends in "i1".
  const std::string ns = "qt" + tag_ + "n" + std::to_string(counter_++);
  const auto added = run_command({"ip", "netns", "add", ns});
  EXPECT_TRUE(added.ok) << added.err;
  // Only namespaces that were really added are recorded for deletion. A new namespace starts with
  // its loopback down, hence the `ip link` call.
  if (added.ok) {
    namespaces_.push_back(ns);
    ip(ns, {"link", "set", "lo", "up"});
  }
  return ns;
}

// Two letters, six tag characters and "i" take 9 bytes, which leaves 6 digits for the counter
// within Linux's 15-byte limit.
std::string NetnsLab::interface_name() { return "qv" + tag_ + "i" + std::to_string(counter_++); }

bool NetnsLab::ip(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"ip", "-n", ns};
  full.insert(full.end(), args.begin(), args.end());
  const auto result = run_command(full);
  EXPECT_TRUE(result.ok) << "ip -n " << ns << " ... failed: " << result.err;
  return result.ok;
}

// Only builds the vector, so the same command can go to run_command or to a BackgroundCommand.
std::vector<std::string> NetnsLab::exec_args(const std::string& ns,
                                             const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

CommandResult NetnsLab::exec(const std::string& ns, const std::vector<std::string>& args) {
  return run_command(exec_args(ns, args));
}

}  // namespace quilltap::testing_support
