/*
 * Checks that a breaker opens at the third failure in a row, refuses for 30 seconds and closes on
 * a success. The first test drives a single breaker with explicit time points; the others go
 * through the keyed map, which takes its time from a fake clock. No test sleeps, so the limits are
 * checked to the millisecond.
 */
#include "proxy/circuit_breaker.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fakes/fake_monotonic_clock.hpp"

namespace quilltap::proxy {
namespace {

using fakes::FakeMonotonic;
using std::chrono::milliseconds;

TEST(CircuitBreaker, OpensAtTheThresholdAndLetsThroughAfterItsWindow) {
  enum class Op { kFail, kSucceed };
  struct Step {
    const char* what;
    milliseconds wait;  // before the step
    Op op;
    std::uint32_t failures;
    bool allows;  // right after the step
  } steps[] = {
      {"one failure", milliseconds(0), Op::kFail, 1, true},
      {"two failures", milliseconds(0), Op::kFail, 2, true},
      {"the third opens it", milliseconds(0), Op::kFail, 3, false},
      {"a success closes it at once", milliseconds(10), Op::kSucceed, 0, true},
      {"counting starts again", milliseconds(0), Op::kFail, 1, true},
      {"", milliseconds(0), Op::kFail, 2, true},
      {"open again", milliseconds(0), Op::kFail, 3, false},
      {"a failure while open re-opens from now", milliseconds(29'000), Op::kFail, 4, false},
  };
  // The start lies five hours past the epoch, so a time left at zero would fall far outside the 30
  // second window.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  auto now = start;
  CircuitBreaker breaker;
  EXPECT_TRUE(breaker.allows(now));
  // The steps build on each other: the breaker and the time carry over from row to row.
  for (const auto& step : steps) {
    now += step.wait;
    breaker.record(step.op == Op::kSucceed, now);
    EXPECT_EQ(breaker.failures(), step.failures) << step.what;
    EXPECT_EQ(breaker.allows(now), step.allows) << step.what;
  }
  // Open since the last failure: closed to requests for 30 whole seconds from it.
  EXPECT_FALSE(breaker.allows(now + milliseconds(29'999)));
  // The window runs from the fourth failure, which came 29 s after the third. Counted from the
  // third it would have ended 1 s later, yet the breaker still refuses at 29,999 ms.
  EXPECT_TRUE(breaker.allows(now + milliseconds(30'000)));
}

TEST(BreakerMap, OpensAtThreeAndTrialsAfterThirtyWholeSeconds) {
  FakeMonotonic clock;
  BreakerMap breakers(clock);
  EXPECT_TRUE(breakers.allows("a"));
  breakers.record("a", false);
  breakers.record("a", false);
  EXPECT_TRUE(breakers.allows("a"));
  breakers.record("a", false);
  EXPECT_FALSE(breakers.allows("a"));
  clock.advance(std::chrono::milliseconds(29'999));
  EXPECT_FALSE(breakers.allows("a"));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(breakers.allows("a"));
  EXPECT_TRUE(breakers.allows("a"));  // a trial is open to every request
  breakers.record("a", false);        // a failed trial re-opens for another 30 s
  EXPECT_FALSE(breakers.allows("a"));
  clock.advance(std::chrono::seconds(30));
  // The success sets the count back to zero, so the next failure is number one and leaves the
  // breaker closed.
  breakers.record("a", true);
  EXPECT_EQ(breakers.failures("a"), 0u);
  breakers.record("a", false);
  EXPECT_TRUE(breakers.allows("a"));
  // Keys are independent: the failures of "a" leave "b" untouched.
  EXPECT_TRUE(breakers.allows("b"));
}

// Breakers are shared by every request of every agent: no failure may be lost between threads.
TEST(CircuitBreaker, FailuresFromManyThreadsAllCount) {
  FakeMonotonic clock;
  BreakerMap breakers(clock);
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even threads fail "a" and odd ones "b", while all of them read "a", so reads and writes
        // overlap on one key.
        breakers.record(t % 2 == 0 ? "a" : "b", false);
        (void)breakers.allows("a");
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Four of the eight threads record 500 failures each, so each key must reach 2000.
  EXPECT_EQ(breakers.failures("a"), static_cast<std::uint32_t>(kThreads / 2 * kEach));
  EXPECT_EQ(breakers.failures("b"), static_cast<std::uint32_t>(kThreads / 2 * kEach));
  EXPECT_FALSE(breakers.allows("a"));
  // Asking about a key with no record gives zero.
  EXPECT_EQ(breakers.failures("never used"), 0u);
}

}  // namespace
}  // namespace quilltap::proxy
