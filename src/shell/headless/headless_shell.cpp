/*
 * Runs posted tasks one by one on the thread that called run and keeps windows, tray, listeners
 * and a bounded journal in memory. Methods called from other threads meet the loop through one
 * mutex: post and exit change the queue or the exit code under it and then wake the loop. Foreign
 * code (setup, tasks, listeners, hooks, the tray handler) is called with the mutex released, so it
 * may call back into the shell.
 */
#include "shell/headless/headless_shell.hpp"

#include "json/writer.hpp"
#include "log/log.hpp"
#include "shell/link_scope.hpp"

namespace quilltap::shell {
namespace {

constexpr log::Target kLog("quilltap_lib::shell::headless");

}  // namespace

int HeadlessShell::run(Setup setup) {
  if (auto ready = setup(*this); !ready) {
    kLog.error("setup failed: {}", ready.error().message);
    return 101;
  }
  // Setup has run without the lock, so it can already post tasks or call exit; both take effect
  // from here on.
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return exit_code_.has_value() || !tasks_.empty(); });
    // The exit code is checked before the queue, so tasks still waiting when exit is called are
    // not run. The code is not cleared, and a later run would return it straight after its setup.
    if (exit_code_) {
      return *exit_code_;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

Window* HeadlessShell::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

void HeadlessShell::on_window_event(WindowEventHook hook) {
  std::lock_guard lock(mutex_);
  window_hook_ = std::move(hook);
}

void HeadlessShell::serve_page(PageCommands) {}

bool HeadlessShell::open_link(std::string url) {
  if (!link_in_scope(url)) {
    return false;
  }
  std::lock_guard lock(mutex_);
  note_locked("open " + url);
  return true;
}

void HeadlessShell::add_window_for_test(std::string label, std::shared_ptr<Window> window) {
  std::lock_guard lock(mutex_);
  windows_[std::move(label)] = std::move(window);
}

bool HeadlessShell::deliver_window_event_for_test(std::string_view label, WindowEvent event) {
  // Hook and window are copied out under the lock. The shared pointer keeps the window alive
  // during the call even if its label is given to another one meanwhile.
  WindowEventHook hook;
  std::shared_ptr<Window> window;
  {
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(label);
    if (found == windows_.end() || !window_hook_) {
      return false;
    }
    window = found->second;
    hook = window_hook_;
  }
  return hook(*window, event);
}

void HeadlessShell::emit_all(std::string_view name, const json::Value& payload) {
  std::vector<EventListener> listeners;
  {
    std::lock_guard lock(mutex_);
    note_locked("event " + std::string(name) + " " + json::write_compact(payload));
    // Works on a copy, so a listener may call listen during the event; the newcomer hears only
    // later events. Listeners run on the emitting thread, before emit_all returns.
    listeners = listeners_;
  }
  for (const auto& listener : listeners) {
    listener(name, payload);
  }
}

void HeadlessShell::listen(EventListener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void HeadlessShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void HeadlessShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins; later calls leave it unchanged.
    if (!exit_code_) {
      exit_code_ = code;
    }
  }
  wake_.notify_all();
}

std::vector<TrayEntry> HeadlessShell::tray_entries() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

Result<void> HeadlessShell::build_tray(std::vector<TrayEntry> entries, TrayHandler on_select) {
  std::lock_guard lock(mutex_);
  if (!tray_.empty()) {
    return make_error("tray", "the tray is already built");
  }
  tray_ = std::move(entries);
  on_select_ = std::move(on_select);
  note_locked("tray built");
  return {};
}

void HeadlessShell::set_tray_text(std::string_view id, std::string text) {
  std::lock_guard lock(mutex_);
  for (auto& entry : tray_) {
    if (!entry.separator && entry.id == id) {
      kLog.debug("tray {}: {}", id, text);
      // Must come before the move below, which takes the contents of text.
      note_locked("tray " + entry.id + ": " + text);
      entry.text = std::move(text);
      return;
    }
  }
}

std::optional<std::string> HeadlessShell::tray_text(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : tray_) {
    if (!entry.separator && entry.id == id) {
      return entry.text;
    }
  }
  return std::nullopt;
}

void HeadlessShell::select_tray_item(std::string id) { click_tray_item(std::move(id), nullptr); }

void HeadlessShell::click_tray_item(std::string id, std::function<void(bool clicked)> done) {
  // The item is looked up when the task runs, not when the click is requested, so the tray as it
  // stands then decides whether the click counts.
  post([this, id = std::move(id), done = std::move(done)] {
    bool enabled = false;
    TrayHandler handler;
    {
      std::lock_guard lock(mutex_);
      for (const auto& entry : tray_) {
        if (!entry.separator && entry.enabled && entry.id == id) {
          enabled = true;
          handler = on_select_;
        }
      }
    }
    if (handler) {
      handler(id);
    }
    if (done) {
      done(enabled);
    }
  });
}

std::vector<std::string> HeadlessShell::journal() const {
  std::lock_guard lock(mutex_);
  return {journal_.begin(), journal_.end()};
}

// The caller must hold mutex_; locking it here again would deadlock. With 512 entries stored, the
// next one drops the oldest.
void HeadlessShell::note_locked(std::string entry) {
  journal_.push_back(std::move(entry));
  if (journal_.size() > kJournalLimit) {
    journal_.pop_front();
  }
}

}  // namespace quilltap::shell
