/*
 * Binds the probes and jobs to one shared host and keeps jobs that change the same installation
 * apart. Probes call straight through, while each job goes through gated, which takes a lane from
 * the gate, runs the job and frees the lane when the hold goes out of scope. The two lanes are
 * independent, so an NVM job and a CLI job can run side by side.
 */
#include "environment/setup_jobs.hpp"

#include "environment/cli_install.hpp"
#include "environment/environment_status.hpp"
#include "environment/node_versions.hpp"
#include "environment/nvm_install.hpp"
#include "environment/setup_runner.hpp"

namespace quilltap::environment {
namespace {

using Lane = SetupGate::Lane;

// Runs `job` while it holds `lane`; refused, the job's task ends at once with the gate's text.
template <typename Job>
auto gated(SetupGate& gate, Lane lane, std::string name, std::string_view task,
           const shell::EventSink& sink, Job job) -> decltype(job()) {
  // The hold must stay a named local: it keeps the lane until job() has returned, also when that
  // throws. A refused caller does not wait, and its job is not called.
  auto hold = gate.enter(lane, std::move(name));
  if (!hold) {
    return finish_job(sink, task, decltype(job())(hold.error()));
  }
  return job();
}

}  // namespace

SetupGate::Hold::~Hold() {
  // Null in a hold that has been moved from, so only the last owner frees the lane. The gate has
  // to outlive its holds.
  if (gate_ != nullptr) {
    std::lock_guard lock(gate_->mutex_);
    gate_->running_[static_cast<int>(lane_)].reset();
  }
}

Result<SetupGate::Hold> SetupGate::enter(Lane lane, std::string name) {
  // The test and the taking of the lane happen under one lock, so two threads cannot both find it
  // free.
  std::lock_guard lock(mutex_);
  auto& running = running_[static_cast<int>(lane)];
  if (running) {
    return make_error("setup", "an install of " + *running + " is already running");
  }
  running = std::move(name);
  // The temporary is moved into the result and destroyed while `lock` is still held; its null
  // gate_ keeps the destructor from locking mutex_ a second time.
  return Hold(*this, lane);
}

SetupJobs real_setup_jobs(std::shared_ptr<const SetupHost> host) {
  // One gate per call, shared by the functions below and kept alive by their copies. Jobs from two
  // separate calls do not hold each other back.
  auto gate = std::make_shared<SetupGate>();
  SetupJobs jobs;
  jobs.check_environment = [host] { return collect_environment_status(*host); };
  jobs.node_versions = [host] { return fetch_node_versions(*host); };
  jobs.installed_nodes = [host](const std::optional<std::string>& active) {
    return list_installed_nodes(*host, active);
  };
  jobs.install_nvm = [host, gate](const shell::EventSink& sink) {
    return gated(*gate, Lane::kNvm, "NVM", kNvmTask, sink,
                 [&] { return nvm_install_job(*host, sink); });
  };
  jobs.install_node = [host, gate](const std::string& version, const shell::EventSink& sink) {
    return gated(*gate, Lane::kNvm, "Node.js " + version, kNodeTask, sink,
                 [&] { return node_install_job(*host, version, sink); });
  };
  jobs.switch_node = [host, gate](const std::string& version, const shell::EventSink& sink) {
    return gated(*gate, Lane::kNvm, "Node.js " + version, kNodeSwitchTask, sink,
                 [&] { return node_switch_job(*host, version, sink); });
  };
  // The lane does not depend on agent_id, so installing one agent refuses the update of another
  // until it is done.
  jobs.install_cli = [host, gate](const std::string& agent_id, const std::string& method_id,
                                  const shell::EventSink& sink) {
    return gated(*gate, Lane::kNpm, agent_id, cli_install_task(agent_id), sink,
                 [&] { return cli_install_job(*host, agent_id, method_id, sink); });
  };
  jobs.update_cli = [host, gate](const std::string& agent_id, const shell::EventSink& sink) {
    return gated(*gate, Lane::kNpm, agent_id, cli_update_task(agent_id), sink,
                 [&] { return cli_update_job(*host, agent_id, sink); });
  };
  jobs.detect_agents = [host] { return host->discovery.detect_agents(); };
  return jobs;
}

}  // namespace quilltap::environment
