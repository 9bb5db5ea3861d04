#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "util/clock.hpp"

namespace quilltap::fakes {

// A clock that stands still until a test moves it.
class FakeClock final : public util::Clock {
 public:
  explicit FakeClock(std::int64_t start_ms = 1'700'000'000'000) : ms_(start_ms) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void set_ms(std::int64_t ms) { ms_ = ms; }
  void advance(std::chrono::milliseconds by) { ms_ += by.count(); }

 private:
  std::atomic<std::int64_t> ms_;
};

}  // namespace quilltap::fakes
