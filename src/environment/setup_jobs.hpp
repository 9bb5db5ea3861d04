#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_discovery.hpp"
#include "environment/setup_host.hpp"
#include "json/value.hpp"
#include "records/desktop_replies.hpp"
#include "shell/event_sink.hpp"
#include "util/result.hpp"

namespace quilltap::environment {

// The environment probes and set-up jobs as the desktop commands call them, so the command
// layer can be driven by fakes. Every member is blocking; callers run them on job threads.
struct SetupJobs {
  std::function<records::EnvironmentStatus()> check_environment;
  std::function<std::vector<records::NodeVersion>()> node_versions;
  std::function<std::vector<records::InstalledNode>(const std::optional<std::string>&)>
      installed_nodes;
  std::function<Result<json::Value>(const shell::EventSink&)> install_nvm;
  std::function<Result<std::string>(const std::string& version, const shell::EventSink&)>
      install_node;
  std::function<Result<void>(const std::string& version, const shell::EventSink&)> switch_node;
  std::function<Result<records::AgentInstallInfo>(
      const std::string& agent_id, const std::string& method_id, const shell::EventSink&)>
      install_cli;
  std::function<Result<records::AgentInstallInfo>(const std::string& agent_id,
                                                  const shell::EventSink&)>
      update_cli;
  // The agent list detected afresh (after a CLI install or update).
  std::function<std::vector<agents::agent_discovery::AgentEntry>()> detect_agents;
};

// One set-up job of a kind at a time: the agent CLI installs and updates all write into npm's
// one global prefix, and the NVM install, the Node.js install and the default switch all work
// on NVM's one installation. Any thread.
class SetupGate {
 public:
  enum class Lane { kNpm, kNvm };

  // Frees its lane when destroyed.
  class Hold {
   public:
    Hold(SetupGate& gate, Lane lane) : gate_(&gate), lane_(lane) {}
    Hold(Hold&& other) noexcept : gate_(other.gate_), lane_(other.lane_) { other.gate_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    SetupGate* gate_;
    Lane lane_;
  };

  // Takes `lane` for the job named `name`; when a job holds it already, fails with "an install
  // of {that job's name} is already running".
  Result<Hold> enter(Lane lane, std::string name);

 private:
  std::mutex mutex_;
  std::optional<std::string> running_[2];  // guarded by mutex_, by lane
};

// The real probes and jobs over `host`. The jobs pass through one gate: a start while a job of
// its lane runs ends at once with its "env-setup-done" (ok false) and the gate's text.
SetupJobs real_setup_jobs(std::shared_ptr<const SetupHost> host);

}  // namespace quilltap::environment
