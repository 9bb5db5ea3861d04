#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/shell.hpp"

namespace quilltap::shell {

// A shell without a window or tray: the event loop is a task queue on the main thread, events
// go only to in-process listeners. Used by tests and where no display is available.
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

 private:
  StateRegistry state_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  std::vector<EventListener> listeners_;
};

}  // namespace quilltap::shell
