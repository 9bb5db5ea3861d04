#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/environment.hpp"
#include "shell/assets.hpp"
#include "shell/shell.hpp"

namespace quilltap::shell {

struct DesktopShellOptions {
  // The page by request path; the embedded page when empty.
  std::function<std::optional<Asset>(std::string_view path)> page;
  // Writes the page's console messages to standard output (for test harnesses).
  bool page_console_to_stdout = false;
  // A private folder for the tray's icon file.
  std::filesystem::path icon_folder;
};

// Whether the session has a display the desktop shell can use: on Linux an X11 or Wayland
// display named in `environment`; on Windows always.
bool display_available(const platform::Environment& environment);

// Sets what the desktop shell's web engine reads from the environment of its helper processes,
// which inherit this process's. Call before open_desktop_shell, while no other thread of the
// process exists.
void prepare_desktop_environment();

// This system's desktop shell (its window and tray), or nothing when it cannot be opened. Main
// thread, which must then call run().
std::unique_ptr<Shell> open_desktop_shell(DesktopShellOptions options);

}  // namespace quilltap::shell
