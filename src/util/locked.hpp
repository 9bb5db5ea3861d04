#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace quilltap::util {

// What every step on a poisoned Locked value throws: its what() is the value's poison message
// ("conversation store poisoned", ...). It ends the operation and the task that called it; the
// process goes on.
class PoisonedLock : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value behind its own mutex. `with` runs one step under the lock. An exception escaping a step
// goes on up and marks the value poisoned for the rest of the process, because the value may be
// half-changed: from then on every step fails at once with PoisonedLock and the value is never
// touched again. The one policy for every lock of the program's state.
template <typename T, typename Mutex = std::mutex>
class Locked {
 public:
  template <typename... Args>
  explicit Locked(std::string poison_message, Args&&... args)
      : poison_message_(std::move(poison_message)), value_(std::forward<Args>(args)...) {}

  template <typename F>
  decltype(auto) with(F&& step) {
    std::unique_lock lock(mutex_);
    return run(std::forward<F>(step), value_);
  }

  template <typename F>
  decltype(auto) with(F&& step) const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      std::shared_lock lock(mutex_);
      return run(std::forward<F>(step), value_);
    } else {
      std::unique_lock lock(mutex_);
      return run(std::forward<F>(step), value_);
    }
  }

  const std::string& poison_message() const { return poison_message_; }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  template <typename F, typename V>
  decltype(auto) run(F&& step, V& value) const {
    if (poisoned()) {
      throw PoisonedLock(poison_message_);
    }
    try {
      return std::forward<F>(step)(value);
    } catch (...) {
      // A reader under the shared lock may be the one that failed, so the flag is atomic.
      poisoned_.store(true, std::memory_order_release);
      throw;
    }
  }

  std::string poison_message_;
  mutable Mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  // Guarded by mutex_.
  T value_;
};

}  // namespace quilltap::util
