#pragma once

// The model proxy's circuit breakers: per provider, consecutive failures open the breaker, and
// an open breaker lets requests through again once its window has passed. Any thread; no lock is
// held while another is taken.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "util/locked.hpp"

namespace quilltap::proxy {

// Monotonic time for the breakers; a seam for tests.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

MonotonicClock& steady_monotonic_clock();

inline constexpr std::uint32_t kBreakerThreshold = 3;
inline constexpr std::chrono::seconds kBreakerOpenWindow{30};

// One provider's breaker.
class CircuitBreaker {
 public:
  // Closed, or open for kBreakerOpenWindow whole seconds or more at `now`.
  bool allows(std::chrono::steady_clock::time_point now) const;
  // A success closes the breaker; a failure counts and (re)opens it at `now` from the
  // kBreakerThreshold-th on.
  void record(bool success, std::chrono::steady_clock::time_point now);
  // Consecutive failures so far.
  std::uint32_t failures() const;

 private:
  struct State {
    std::uint32_t failures = 0;
    std::optional<std::chrono::steady_clock::time_point> opened_at;
  };
  util::Locked<State> state_{"breaker poisoned"};
};

// The breakers of one proxy start, keyed by provider id and shared by every agent.
class BreakerMap {
 public:
  explicit BreakerMap(const MonotonicClock& clock) : clock_(clock) {}

  // Whether the provider may be tried now: closed, or open for 30 whole seconds or more.
  bool allows(const std::string& provider_id);
  // A success closes the breaker; a failure counts and (re)opens it from the third on.
  void record(const std::string& provider_id, bool success);
  // The breaker's consecutive failures (0 for one never used).
  std::uint32_t failures(const std::string& provider_id);

 private:
  // The provider's breaker, made on first use. The map's lock is released before the caller
  // takes the breaker's.
  std::shared_ptr<CircuitBreaker> get(const std::string& provider_id);

  const MonotonicClock& clock_;
  util::Locked<std::map<std::string, std::shared_ptr<CircuitBreaker>>> map_{"breaker map poisoned"};
};

}  // namespace quilltap::proxy
