/*
 * Decides per provider whether requests may go out, from the outcomes recorded so far. BreakerMap
 * finds or creates the provider's breaker and supplies the time; the breaker keeps the failure
 * count and opening time together under its own lock.
 */
#include "proxy/circuit_breaker.hpp"

#include <limits>

namespace quilltap::proxy {
namespace {

class SteadyMonotonicClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

MonotonicClock& steady_monotonic_clock() {
  // Created on first use and kept until the program ends, so breaker maps can hold the reference.
  static SteadyMonotonicClock clock;
  return clock;
}

bool CircuitBreaker::allows(std::chrono::steady_clock::time_point now) const {
  return state_.with([&](const State& state) {
    if (!state.opened_at) {
      return true;
    }
    // Truncated to whole seconds: 29.9 s counts as 29 and is still refused.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *state.opened_at);
    return elapsed >= kBreakerOpenWindow;
  });
}

void CircuitBreaker::record(bool success, std::chrono::steady_clock::time_point now) {
  state_.with([&](State& state) {
    if (success) {
      state = State{};
      return;
    }
    // Stops at the maximum, since wrapping to 0 would fall below the threshold.
    if (state.failures < std::numeric_limits<std::uint32_t>::max()) {
      ++state.failures;
    }
    if (state.failures >= kBreakerThreshold) {
      // Each further failure restarts the window: one at 31 s refuses requests until 61 s.
      state.opened_at = now;
    }
  });
}

std::uint32_t CircuitBreaker::failures() const {
  return state_.with([](const State& state) { return state.failures; });
}

std::shared_ptr<CircuitBreaker> BreakerMap::get(const std::string& provider_id) {
  return map_.with([&](auto& map) {
    auto& slot = map[provider_id];
    if (!slot) {
      slot = std::make_shared<CircuitBreaker>();
    }
    return slot;
  });
}

bool BreakerMap::allows(const std::string& provider_id) {
  return get(provider_id)->allows(clock_.now());
}

void BreakerMap::record(const std::string& provider_id, bool success) {
  get(provider_id)->record(success, clock_.now());
}

std::uint32_t BreakerMap::failures(const std::string& provider_id) {
  return get(provider_id)->failures();
}

}  // namespace quilltap::proxy
