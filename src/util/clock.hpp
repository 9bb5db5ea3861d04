#pragma once

#include <chrono>
#include <cstdint>

namespace quilltap::util {

// Wall-clock time as the system records it. Implementations must be callable from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Unix milliseconds; 0 for any time before 1970.
  std::int64_t now_ms() const;
  // Unix seconds as a float (what request timestamps are compared against).
  double now_seconds() const;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

// A process-wide system clock for code that has no injected one.
Clock& system_clock();

}  // namespace quilltap::util
