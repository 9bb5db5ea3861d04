#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "shell/assets.hpp"

namespace quilltap::app {

// What a test harness may change about the program; the real program takes the defaults.
struct RunOptions {
  // The page the window serves, by request path; the embedded page when empty.
  std::function<std::optional<shell::Asset>(std::string_view path)> page;
  // The page's console messages go to standard output.
  bool page_console_to_stdout = false;
};

// The program: logging from the environment, the single-instance guard, then the shell with the
// setup step until the process ends. Returns the exit code on the second-instance path (0) and
// for an unusable test bridge configuration (2, the reason on standard error); every other path
// ends the process itself (0 on quit, 101 on a fatal start-up error).
// "--headless" (or a session without a usable display) runs without window and tray; otherwise
// the GTK shell shows the window and the tray.
int run(int argc, char** argv, const RunOptions& options = {});

}  // namespace quilltap::app
