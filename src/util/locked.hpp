#pragma once

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace quilltap::util {

// Ends the process with `message` on standard error. Used when an invariant broke while a
// store's lock was held, so the store's state can no longer be trusted ("... poisoned").
[[noreturn]] void die_poisoned(const std::string& message);

// A value behind its own mutex. `with` runs one step under the lock; an exception escaping that
// step is fatal with the poison message, because the value may be half-changed.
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

 private:
  template <typename F, typename V>
  decltype(auto) run(F&& step, V& value) const {
    try {
      return std::forward<F>(step)(value);
    } catch (...) {
      die_poisoned(poison_message_);
    }
  }

  std::string poison_message_;
  mutable Mutex mutex_;
  // Guarded by mutex_.
  T value_;
};

}  // namespace quilltap::util
