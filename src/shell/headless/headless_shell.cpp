#include "shell/headless/headless_shell.hpp"

#include "log/log.hpp"

namespace quilltap::shell {
namespace {

constexpr log::Target kLog("quilltap_lib::shell::headless");

}  // namespace

int HeadlessShell::run(Setup setup) {
  if (auto ready = setup(*this); !ready) {
    kLog.error("setup failed: {}", ready.error().message);
    return 101;
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return exit_code_.has_value() || !tasks_.empty(); });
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

Window* HeadlessShell::window(std::string_view) { return nullptr; }

void HeadlessShell::emit_all(std::string_view name, const json::Value& payload) {
  std::vector<EventListener> listeners;
  {
    std::lock_guard lock(mutex_);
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
    if (!exit_code_) {
      exit_code_ = code;
    }
  }
  wake_.notify_all();
}

}  // namespace quilltap::shell
