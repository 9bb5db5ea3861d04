#pragma once

#include <chrono>
#include <mutex>

#include "proxy/circuit_breaker.hpp"

// A monotonic clock that moves only when told, from an arbitrary start. Any thread.
namespace quilltap::fakes {

class FakeMonotonic final : public proxy::MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};  // Guarded by mutex_.
};

}  // namespace quilltap::fakes
