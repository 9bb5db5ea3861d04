/*
 * Hides a window on a close request and reports the default close as prevented.
 */
#include "app/window_events.hpp"

namespace quilltap::app {

bool handle_window_event(shell::Window& window, shell::WindowEvent event) {
  switch (event) {
    case shell::WindowEvent::kCloseRequested:
      (void)window.hide();
      return true;
  }
  return false;
}

}  // namespace quilltap::app
