/*
 * Lets a test wait for something that happens on another thread, giving a gtest result that can go
 * straight into ASSERT_TRUE.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace quilltap::testing_support {

// Polls `condition` until it holds or `deadline` passes; the failure names what was awaited.
inline ::testing::AssertionResult wait_until(
    const std::function<bool()>& condition, const std::string& what,
    std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  // The steady clock does not jump when the system time is changed.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) {
      return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look catches a condition that came true during the final sleep, and gives a deadline
  // of zero one check.
  if (condition()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "timed out after " << deadline.count() << " ms waiting for " << what;
}

}  // namespace quilltap::testing_support
