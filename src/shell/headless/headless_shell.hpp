#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace quilltap::shell {

// A shell without a window or tray: the event loop is a task queue on the main thread, events
// go only to in-process listeners, the tray's menu is kept in memory (each text change is
// logged at debug level) and links in the open scope are recorded instead of opened. Used by
// tests and where no display is available.
class HeadlessShell final : public Shell {
 public:
  HeadlessShell() = default;

  int run(Setup setup) override;
  Window* window(std::string_view label) override;
  void on_window_event(WindowEventHook hook) override;
  // There is no page; the commands are dropped.
  void serve_page(PageCommands commands) override;
  // Records "open <url>" in the journal for a link in the scope and returns true.
  bool open_link(std::string url) override;
  void emit_all(std::string_view name, const json::Value& payload) override;
  void listen(EventListener listener) override;
  void post(std::function<void()> task) override;
  void exit(int code) override;
  StateRegistry& state() override { return state_; }
  Result<void> build_tray(std::vector<TrayEntry> entries, TrayHandler on_select) override;
  void set_tray_text(std::string_view id, std::string text) override;
  // The tray's entries with their current texts; empty before the tray is built. Any thread.
  std::vector<TrayEntry> tray_entries() const;
  void click_tray_item(std::string id, std::function<void(bool clicked)> done) override;

  // The current text of one item; nothing for an unknown id. Any thread.
  std::optional<std::string> tray_text(std::string_view id) const;
  // Runs the menu handler for an enabled item on the main thread, as a click would. Any thread.
  void select_tray_item(std::string id);
  // What reached the outside, in order: "tray built", "tray <id>: <text>" and
  // "event <name> <compact payload>"; the latest kJournalLimit entries. Any thread.
  static constexpr std::size_t kJournalLimit = 512;
  std::vector<std::string> journal() const;

  // Gives the shell a window under `label` (a test double); window() then returns it. Before
  // run.
  void add_window_for_test(std::string label, std::shared_ptr<Window> window);
  // Runs the window-event hook for the window `label` as a window manager's close would;
  // false without a hook or window, else what the hook returned. Main thread.
  bool deliver_window_event_for_test(std::string_view label, WindowEvent event);

 private:
  void note_locked(std::string entry);

  StateRegistry state_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  std::vector<EventListener> listeners_;
  std::vector<TrayEntry> tray_;
  TrayHandler on_select_;
  std::deque<std::string> journal_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  WindowEventHook window_hook_;
};

}  // namespace quilltap::shell
