#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace quilltap::testing_support {

// Runs a program (no shell) to its end within 60 s and returns what it printed on standard
// output; `ok` tells whether it exited 0.
struct CommandResult {
  bool ok = false;
  std::string out;
  std::string err;
};
CommandResult run_command(const std::vector<std::string>& args);

// A program running beside the test; both output streams are collected as they come. The
// destructor kills what is still running.
class BackgroundCommand {
 public:
  explicit BackgroundCommand(const std::vector<std::string>& args);
  ~BackgroundCommand();
  BackgroundCommand(const BackgroundCommand&) = delete;
  BackgroundCommand& operator=(const BackgroundCommand&) = delete;

  bool started() const;
  // Standard output so far.
  std::string output() const;
  // Standard error so far.
  std::string errors() const;
  // Waits until standard output holds `text` (counted from the start).
  ::testing::AssertionResult wait_for_output(const std::string& text,
                                             std::chrono::milliseconds deadline);
  // Waits for the end of the program and of both its output streams, so output() and errors()
  // then hold everything it printed; false when it did not end in time or failed.
  bool wait_for_exit(std::chrono::milliseconds deadline);
  // The program's process id; 0 when it did not start.
  int pid() const;
  // How the program ended, once wait_for_exit has seen it end.
  std::optional<platform::ExitStatus> exit_status() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Network namespaces made by one test, each with a unique name, deleted with everything in them
// when the lab goes. Interfaces are veth pairs, so traffic never leaves the namespaces.
class NetnsLab {
 public:
  // Empty when this machine can make namespaces (root and `ip netns`), else the reason.
  static std::string unavailable_reason();

  NetnsLab();
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // Adds a namespace with lo up and returns its name.
  std::string add_namespace();
  // A fresh interface name of at most 15 bytes.
  std::string interface_name();
  // Runs `ip <args>` inside `ns`; a failure is added to the test.
  bool ip(const std::string& ns, const std::vector<std::string>& args);
  // Runs a program inside `ns` (through `ip netns exec`).
  CommandResult exec(const std::string& ns, const std::vector<std::string>& args);
  // The argument vector that runs `args` inside `ns`.
  std::vector<std::string> exec_args(const std::string& ns,
                                     const std::vector<std::string>& args) const;

 private:
  std::string tag_;
  int counter_ = 0;
  std::vector<std::string> namespaces_;
};

// Skips the current test visibly when namespaces cannot be made here.
#define QUILLTAP_REQUIRE_NETNS()                                                            \
  do {                                                                                      \
    const std::string reason = ::quilltap::testing_support::NetnsLab::unavailable_reason(); \
    if (!reason.empty()) {                                                                  \
      GTEST_SKIP() << "network namespaces unavailable: " << reason;                         \
    }                                                                                       \
  } while (false)

}  // namespace quilltap::testing_support
