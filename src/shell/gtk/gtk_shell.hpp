#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "shell/shell.hpp"

namespace quilltap::shell::gtk {

// The page's files by request path ("/" means "/index.html"); nothing for an unknown path.
using PageSource = std::function<std::optional<Asset>(std::string_view path)>;

struct GtkShellOptions {
  // The embedded page by default.
  PageSource page = find_asset;
  // Writes the page's console messages to standard output (for test harnesses).
  bool page_console_to_stdout = false;
  // A private folder for the tray's icon file.
  std::filesystem::path icon_folder;
  // Where the web view keeps the page's storage and its cache; the user's data and cache
  // folders (com.quilltap.desktop) when empty.
  std::filesystem::path web_data_folder;
  std::filesystem::path web_cache_folder;
};

// The shell on GTK 3, WebKitGTK 4.1 and AppIndicator: the window "main" titled "QuillTap"
// (900 x 670, at least 768 x 600, centred, no system title bar) with one web view that loads
// only quilltap://app/ from `page`, every response under kContentSecurityPolicy. Navigation
// elsewhere and new windows are refused; a link the user chose that lies in the open scope goes
// to the system's default handler. The page calls commands through the script message handler
// `invoke` (message {"cmd", "args"}, reply the envelope text) and receives events through
// window.__qtEmit(<name JSON>, <payload JSON text>). Replies, events and posted tasks share the
// main context's default-priority queue, so they reach the page in the order they were posted.
// The tray is an AppIndicator ("quilltap") whose menu is exported over D-Bus.
// GTK is touched only on the thread that called open(), which must then call run().
class GtkShell final : public Shell {
 public:
  // Nothing when GTK cannot open the display.
  static std::unique_ptr<GtkShell> open(GtkShellOptions options);
  ~GtkShell() override;

  int run(Setup setup) override;
  Window* window(std::string_view label) override;
  void on_window_event(WindowEventHook hook) override;
  void serve_page(PageCommands commands) override;
  bool open_link(std::string url) override;
  void emit_all(std::string_view name, const json::Value& payload) override;
  void listen(EventListener listener) override;
  void post(std::function<void()> task) override;
  void exit(int code) override;
  StateRegistry& state() override;
  Result<void> build_tray(std::vector<TrayEntry> entries, TrayHandler on_select) override;
  void set_tray_text(std::string_view id, std::string text) override;
  void click_tray_item(std::string id, std::function<void(bool clicked)> done) override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quilltap::shell::gtk
