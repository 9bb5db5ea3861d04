#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "platform/process.hpp"
#include "support/netns.hpp"

// Real agent CLIs run against a fake model provider with no way off this machine: the provider
// runs in a network namespace of its own (made with `unshare -n`, only loopback up) and every
// child the code under test starts enters that namespace first.
namespace quilltap::testing_support {

// A folder under `parent` (the peers cache: agent CLIs warn about homes under /tmp), removed
// with everything in it on destruction.
class AgentHome {
 public:
  explicit AgentHome(const std::filesystem::path& parent);
  ~AgentHome();
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// tests/fixtures/agent_run/fake_provider.py on 127.0.0.1 inside a new network namespace. It
// answers the Anthropic Messages, OpenAI Responses and Chat Completions forms with `kReply`
// and logs every request it gets. Killed on destruction.
class SandboxedProvider {
 public:
  static constexpr const char* kReply = "FAKE-REPLY from the loopback provider";

  explicit SandboxedProvider(const std::filesystem::path& request_log);
  SandboxedProvider(const SandboxedProvider&) = delete;
  SandboxedProvider& operator=(const SandboxedProvider&) = delete;

  // False (with a test failure added) when it did not come up.
  bool started() const { return port_ != 0; }
  int port() const { return port_; }
  // The namespace to enter: /proc/<provider pid>/ns/net.
  std::string namespace_file() const;
  // One entry per request so far: {"path", "model", "texts"}.
  std::vector<json::Value> requests() const;

 private:
  std::filesystem::path request_log_;
  std::unique_ptr<BackgroundCommand> process_;
  int port_ = 0;
  int pid_ = 0;
};

// Starts every child inside a network namespace (nsenter) under `timeout`, which ends it with
// its process group after `time_limit`. Program, arguments, folder and environment reach the
// child unchanged.
class NamespaceLauncher final : public platform::ProcessLauncher {
 public:
  NamespaceLauncher(std::string namespace_file, std::chrono::seconds time_limit);
  Result<std::unique_ptr<platform::ChildProcess>> start(const platform::ProcessSpec& spec) override;

 private:
  std::string namespace_file_;
  std::chrono::seconds time_limit_;
};

}  // namespace quilltap::testing_support
