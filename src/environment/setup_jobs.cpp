#include "environment/setup_jobs.hpp"

#include "environment/cli_install.hpp"
#include "environment/environment_status.hpp"
#include "environment/node_versions.hpp"
#include "environment/nvm_install.hpp"

namespace quilltap::environment {

SetupJobs real_setup_jobs(std::shared_ptr<const SetupHost> host) {
  SetupJobs jobs;
  jobs.check_environment = [host] { return collect_environment_status(*host); };
  jobs.node_versions = [host] { return fetch_node_versions(*host); };
  jobs.installed_nodes = [host](const std::optional<std::string>& active) {
    return list_installed_nodes(*host, active);
  };
  jobs.install_nvm = [host](const shell::EventSink& sink) { return nvm_install_job(*host, sink); };
  jobs.install_node = [host](const std::string& version, const shell::EventSink& sink) {
    return node_install_job(*host, version, sink);
  };
  jobs.switch_node = [host](const std::string& version, const shell::EventSink& sink) {
    return node_switch_job(*host, version, sink);
  };
  jobs.install_cli = [host](const std::string& agent_id, const std::string& method_id,
                            const shell::EventSink& sink) {
    return cli_install_job(*host, agent_id, method_id, sink);
  };
  jobs.update_cli = [host](const std::string& agent_id, const shell::EventSink& sink) {
    return cli_update_job(*host, agent_id, sink);
  };
  jobs.detect_agents = [host] { return host->discovery.detect_agents(); };
  return jobs;
}

}  // namespace quilltap::environment
