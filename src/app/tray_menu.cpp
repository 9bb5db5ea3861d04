/*
 * Maps the id of a chosen tray item to its action. The handler looks CoreState up at each click
 * instead of capturing it, so it can be made before that state is registered. Until then the
 * pairing line and the detection are skipped, while the window is still shown and the events still
 * go out.
 */
#include "app/tray_menu.hpp"

#include <boost/asio/post.hpp>

#include "app/core_state.hpp"
#include "app/tray.hpp"
#include "lan/pairing_store.hpp"

namespace quilltap::app::tray_menu {
namespace {

using tray::set_tray_pairing_line;

void show_main_window(shell::Shell& shell) {
  if (shell::Window* window = shell.window("main")) {
    (void)window->show();
    (void)window->set_focus();
  }
}

}  // namespace

shell::TrayHandler tray_menu_handler(shell::Shell& shell,
                                     boost::asio::thread_pool::executor_type blocking_pool,
                                     DetectAgents detect_agents) {
  return [&shell, blocking_pool, detect = std::move(detect_agents)](std::string_view id) {
    if (id == "show") {
      show_main_window(shell);
    } else if (id == "show_pairing") {
      if (const auto core = shell.state().try_state<CoreState>()) {
        set_tray_pairing_line(shell,
                              lan::pairing_store::current_or_new_pairing_code(*core->api.pairing));
      }
      show_main_window(shell);
      shell.emit_all("pairing-revealed", json::Value(nullptr));
    } else if (id == "refresh_agents") {
      // The job takes its own copy of the agents cell, which shares its value with CoreState, so
      // the result reaches the application without the job holding the core pointer.
      if (const auto core = shell.state().try_state<CoreState>(); core && detect) {
        // Detection starts every found agent with --version: never on the main thread.
        boost::asio::post(blocking_pool,
                          [agents = core->api.agents, detect]() mutable { agents.set(detect()); });
      }
      shell.emit_all("refresh-agents", json::Value(nullptr));
    } else if (id == "quit") {
      shell.exit(0);
    }
  };
}

}  // namespace quilltap::app::tray_menu
