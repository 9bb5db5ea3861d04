#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/browser_window.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/shell.hpp"

namespace quilltap::shell {

// A tray icon of the system's own, shown until it is destroyed.
class SystemTray {
 public:
  virtual ~SystemTray() = default;
};

// What a system tray icon is built from: the menu's entries with their current texts (read each
// time the menu opens) and the entry point of a chosen item.
struct SystemTrayMenu {
  std::function<std::vector<TrayEntry>()> entries;
  std::function<void(std::string id)> select;
};

struct BrowserShellParts {
  // Hands an address to the system's browser; false when it could not.
  BrowserWindow::OpenAddress open;
  // Shows the tray icon; nothing when the system has none to show. Called once, on the main
  // thread, when the tray is built.
  std::function<std::unique_ptr<SystemTray>(SystemTrayMenu menu)> tray;
};

// A shell with no window of its own, whose page the system's browser shows: the event loop,
// events, state and tray menu of the headless shell, the main window a BrowserWindow (showing it
// opens the page's address) and the menu also in the system's tray icon. Links in the open scope
// go to the browser too.
class BrowserShell final : public Shell {
 public:
  explicit BrowserShell(BrowserShellParts parts);

  // Setup sees this shell, not the one it runs on. The tray icon goes when the loop ends.
  int run(Setup setup) override;
  // "main" is the browser window; there is no other.
  Window* window(std::string_view label) override;
  void on_window_event(WindowEventHook hook) override { core_.on_window_event(std::move(hook)); }
  // The page's calls reach the page server, not the shell.
  void serve_page(PageCommands commands) override { core_.serve_page(std::move(commands)); }
  bool open_link(std::string url) override;
  bool page_in_browser() const override { return true; }
  void set_page_address(std::string address) override { main_->set_address(std::move(address)); }
  void emit_all(std::string_view name, const json::Value& payload) override {
    core_.emit_all(name, payload);
  }
  void listen(EventListener listener) override { core_.listen(std::move(listener)); }
  void post(std::function<void()> task) override { core_.post(std::move(task)); }
  void exit(int code) override { core_.exit(code); }
  StateRegistry& state() override { return core_.state(); }
  // The menu of the headless shell, then the system's icon over it.
  Result<void> build_tray(std::vector<TrayEntry> entries, TrayHandler on_select) override;
  void set_tray_text(std::string_view id, std::string text) override {
    core_.set_tray_text(id, std::move(text));
  }
  void click_tray_item(std::string id, std::function<void(bool clicked)> done) override {
    core_.click_tray_item(std::move(id), std::move(done));
  }

  // The headless shell underneath (its journal and tray entries, for tests).
  HeadlessShell& core() { return core_; }

 private:
  BrowserShellParts parts_;
  HeadlessShell core_;
  std::shared_ptr<BrowserWindow> main_;
  std::unique_ptr<SystemTray> tray_;  // main thread
};

}  // namespace quilltap::shell
