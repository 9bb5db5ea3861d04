#pragma once

#include <memory>

#include "app/core_state.hpp"
#include "commands/core.hpp"
#include "commands/dispatcher.hpp"
#include "http/runtime.hpp"
#include "lan/folder_browser.hpp"
#include "providers/agent_config.hpp"
#include "shell/shell.hpp"

// The desktop command layer over the application state: what `core` and `app` are for the
// commands, and the dispatcher that the shells and the test bridge call.
namespace quilltap::app {

// Shares every store, lock and value of `core`; the status and pairing information are built
// with `presence`.
commands::Core command_core(const CoreState& core, Presence presence,
                            std::shared_ptr<const lan::folder_browser::FolderBrowser> folders,
                            providers::agent_config::ConfigFolders config_folders);

// Events go to every page and listener of `shell`; the pairing line to its tray.
commands::AppHandle command_app_handle(shell::Shell& shell);

// The dispatcher over `core` on the runtime's I/O threads and blocking pool; the environment
// commands run `setup_jobs`.
std::shared_ptr<const commands::Dispatcher> make_dispatcher(
    shell::Shell& shell, http::Runtime& runtime, const CoreState& core, Presence presence,
    std::shared_ptr<const lan::folder_browser::FolderBrowser> folders,
    providers::agent_config::ConfigFolders config_folders, environment::SetupJobs setup_jobs = {});

}  // namespace quilltap::app
