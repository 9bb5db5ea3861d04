#pragma once

#include "shell/shell.hpp"

namespace quilltap::app {

// The shell's window-event hook. A close request hides the window (a failure is ignored) and is
// prevented: the window, its page and the process stay, to be shown again from the tray or by a
// second start. Returns whether the event's default was prevented. Main thread.
bool handle_window_event(shell::Window& window, shell::WindowEvent event);

}  // namespace quilltap::app
