/*
 * Wires the application state into the command layer. The core carries handles and builder
 * callbacks, the app handle carries effects on the shell, and the dispatcher joins both with the
 * runtime's executors. The callbacks hold the shell by reference, so it must outlive the
 * dispatcher.
 */
#include "app/desktop_commands.hpp"

#include "app/pairing_info.hpp"
#include "app/setup.hpp"
#include "app/status.hpp"
#include "app/tray.hpp"
#include "providers/cli_takeover.hpp"

namespace quilltap::app {

// `core.model_providers` must be set: its path is read here to find the data folder, so a store at
// data/model_providers.json leads to data/takeover.json.
commands::Core command_core(const CoreState& core, Presence presence,
                            std::shared_ptr<const lan::folder_browser::FolderBrowser> folders,
                            providers::agent_config::ConfigFolders config_folders) {
  commands::Core out;
  out.api = core.api;
  out.port = core.port;
  out.lan_ip = core.lan_ip;
  // The builders read the state through a copy that shares every cell.
  auto shared = std::make_shared<const CoreState>(core);
  // Each callback owns `shared` and a copy of `presence`, so it works after the caller's `core` is
  // gone and reads the values current at the time of the call.
  out.status = [shared, presence] { return build_status_json(*shared, presence); };
  out.pairing_info = [shared, presence] { return build_pairing_info(*shared, presence); };
  // takeover.json sits in the data folder, beside the provider store's file.
  out.proxy_control = {core.model_proxy, providers::cli_takeover::takeover_settings_location(
                                             core.model_providers->path().parent_path())};
  out.folders = std::move(folders);
  out.config_folders = std::move(config_folders);
  out.model_providers = core.model_providers;
  out.provider_state = [shared] { return provider_state_snapshot(*shared); };
  out.node_version = core.node_version;
  return out;
}

commands::AppHandle command_app_handle(shell::Shell& shell) {
  commands::AppHandle app;
  app.emit = make_event_sink(shell);
  app.set_tray_pairing_line = [&shell](const std::optional<std::string>& code) {
    tray::set_tray_pairing_line(shell, code);
  };
  return app;
}

std::shared_ptr<const commands::Dispatcher> make_dispatcher(
    shell::Shell& shell, http::Runtime& runtime, const CoreState& core, Presence presence,
    std::shared_ptr<const lan::folder_browser::FolderBrowser> folders,
    providers::agent_config::ConfigFolders config_folders, environment::SetupJobs setup_jobs) {
  auto commands_core =
      command_core(core, std::move(presence), std::move(folders), std::move(config_folders));
  // Added afterwards because command_core does not take the jobs; with the default argument they
  // stay empty.
  commands_core.environment = std::move(setup_jobs);
  return std::make_shared<const commands::Dispatcher>(
      std::move(commands_core), command_app_handle(shell), runtime.executor(),
      runtime.blocking_pool().get_executor(), runtime.job_threads());
}

}  // namespace quilltap::app
