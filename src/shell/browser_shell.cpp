/*
 * Puts a browser window and a system tray icon on top of the headless core, which keeps the event
 * loop and the menu's state.
 */
#include "shell/browser_shell.hpp"

#include "shell/link_scope.hpp"

namespace quilltap::shell {

BrowserShell::BrowserShell(BrowserShellParts parts)
    : parts_(std::move(parts)), main_(std::make_shared<BrowserWindow>(parts_.open)) {}

int BrowserShell::run(Setup setup) {
  const int code = core_.run([this, setup = std::move(setup)](Shell&) { return setup(*this); });
  tray_.reset();
  return code;
}

Window* BrowserShell::window(std::string_view label) {
  return label == "main" ? main_.get() : nullptr;
}

// The scope test comes first, so an address outside it never reaches the browser.
bool BrowserShell::open_link(std::string url) { return link_in_scope(url) && parts_.open(url); }

Result<void> BrowserShell::build_tray(std::vector<TrayEntry> entries, TrayHandler on_select) {
  if (auto built = core_.build_tray(std::move(entries), std::move(on_select)); !built) {
    return built;
  }
  // Without a tray part the build still succeeds, with the menu only in the core.
  if (parts_.tray) {
    tray_ = parts_.tray(SystemTrayMenu{[this] { return core_.tray_entries(); },
                                       [this](std::string id) { core_.select_tray_item(id); }});
  }
  return {};
}

}  // namespace quilltap::shell
