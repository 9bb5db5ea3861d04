/*
 * Sets up the surroundings for running agent programs against a fake provider. `SandboxedProvider`
 * starts the provider in a new network namespace and learns its port and pid from the first line
 * it prints. The pid gives `namespace_file()`, the kind of path a `NamespaceLauncher` takes to put
 * children into that network. The provider has to stay alive while children are being started,
 * because the path leads through its `/proc` entry.
 */
#include "support/agent_sandbox.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "records/ids.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::testing_support {

AgentHome::AgentHome(const std::filesystem::path& parent)
    : path_(parent / ("home-" + records::new_uuid_v4())) {
  std::filesystem::create_directories(path_);
}

AgentHome::~AgentHome() {
  std::error_code ec;
  // The `error_code` overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// A new network namespace starts with its loopback down, so the shell brings it up before starting
// Python. The arguments after the `-c` text become `$0`, the provider script, and `$1`, the
// request log.
SandboxedProvider::SandboxedProvider(const std::filesystem::path& request_log)
    : request_log_(request_log) {
  // unshare and sh exec their successors, so the provider keeps the pid of the first process.
  process_ = std::make_unique<BackgroundCommand>(std::vector<std::string>{
      "/usr/bin/unshare", "-n", "/bin/sh", "-c",
      "ip link set lo up && exec /usr/bin/python3 \"$0\" \"$1\"",
      fixture("agent_run/fake_provider.py").string(), request_log.string()});
  if (!process_->started()) {
    return;
  }
  // The first newline shows that the line with port and pid is complete.
  const auto ready = process_->wait_for_output("\n", std::chrono::seconds(20));
  if (!ready) {
    ADD_FAILURE() << "fake provider did not start: " << ready.message();
    return;
  }
  std::istringstream line(process_->output());
  int port = 0;
  int pid = 0;
  if (!(line >> port >> pid) || port <= 0 || pid <= 0) {
    ADD_FAILURE() << "fake provider printed: " << process_->output();
    return;
  }
  // Stored only once both numbers have passed the check. On each earlier return `port_` stays 0,
  // which is how `started()` reports failure.
  port_ = port;
  pid_ = pid;
}

std::string SandboxedProvider::namespace_file() const {
  return "/proc/" + std::to_string(pid_) + "/ns/net";
}

std::vector<json::Value> SandboxedProvider::requests() const {
  std::vector<json::Value> out;
  // The log is read afresh on each call, one JSON value per line. A line that doesn't parse fails
  // the test and is left out of the result.
  std::istringstream lines(read_text(request_log_));
  for (std::string line; std::getline(lines, line);) {
    auto value = json::parse_value(line);
    EXPECT_TRUE(value.ok()) << line;
    if (value.ok()) {
      out.push_back(std::move(value.value()));
    }
  }
  return out;
}

NamespaceLauncher::NamespaceLauncher(std::string namespace_file, std::chrono::seconds time_limit)
    : namespace_file_(std::move(namespace_file)), time_limit_(time_limit) {}

Result<std::unique_ptr<platform::ChildProcess>> NamespaceLauncher::start(
    const platform::ProcessSpec& spec) {
  platform::ProcessSpec wrapped = spec;
  wrapped.program = "/usr/bin/nsenter";
  // `nsenter` comes first, so `timeout` and the program both run inside the namespace. `-k 5`
  // sends a kill signal if the program is still running 5 seconds after the limit's first signal.
  wrapped.args = {"--net=" + namespace_file_,          "--",        "/usr/bin/timeout", "-k", "5",
                  std::to_string(time_limit_.count()), spec.program};
  wrapped.args.insert(wrapped.args.end(), spec.args.begin(), spec.args.end());
  return platform::real_process_launcher().start(wrapped);
}

}  // namespace quilltap::testing_support
