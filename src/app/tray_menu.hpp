#pragma once

#include <boost/asio/thread_pool.hpp>

#include "app/startup_tasks.hpp"
#include "shell/shell.hpp"

// What the tray menu's enabled items do.
namespace quilltap::app::tray_menu {

// The menu handler, run on the main thread with the chosen item's id:
// - "show": shows and focuses the main window (when there is one);
// - "show_pairing": puts the current-or-new pairing code of the registered CoreState on the
//   pairing line, shows and focuses the main window, then emits "pairing-revealed" null;
// - "refresh_agents": starts a new detection of the agents on `blocking_pool` (only the list is
//   replaced when it ends) and emits "refresh-agents" null at once, without waiting for it;
// - "quit": ends the event loop with exit code 0.
// Other ids do nothing. `shell` and the pool must outlive the handler.
shell::TrayHandler tray_menu_handler(shell::Shell& shell,
                                     boost::asio::thread_pool::executor_type blocking_pool,
                                     DetectAgents detect_agents);

}  // namespace quilltap::app::tray_menu
