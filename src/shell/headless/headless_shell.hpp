#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace quilltap::shell {

// A shell without a window or tray: the event loop is a task queue on the main thread, events
// go only to in-process listeners, and the tray's menu is kept in memory (each text change is
// logged at debug level). Used by tests and where no display is available.
class HeadlessShell final : public Shell {
 public:
  HeadlessShell() = default;

  int run(Setup setup) override;
  Window* window(std::string_view label) override;
  void emit_all(std::string_view name, const json::Value& payload) override;
  void listen(EventListener listener) override;
  void post(std::function<void()> task) override;
  void exit(int code) override;
  StateRegistry& state() override { return state_; }
  Result<void> build_tray(std::vector<TrayEntry> entries, TrayHandler on_select) override;
  void set_tray_text(std::string_view id, std::string text) override;
  void click_tray_item(std::string id, std::function<void(bool clicked)> done) override;

  // The tray's entries with their current texts; empty before the tray is built. Any thread.
  std::vector<TrayEntry> tray_entries() const;
  // The current text of one item; nothing for an unknown id. Any thread.
  std::optional<std::string> tray_text(std::string_view id) const;
  // Runs the menu handler for an enabled item on the main thread, as a click would. Any thread.
  void select_tray_item(std::string id);
  // What reached the outside, in order: "tray built", "tray <id>: <text>" and
  // "event <name> <compact payload>"; the latest kJournalLimit entries. Any thread.
  static constexpr std::size_t kJournalLimit = 512;
  std::vector<std::string> journal() const;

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
};

}  // namespace quilltap::shell
