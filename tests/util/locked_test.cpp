#include "util/locked.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quilltap::util {
namespace {

TEST(Locked, RunsStepsUnderTheLock) {
  Locked<int> counter("counter poisoned", 1);
  EXPECT_EQ(counter.with([](int& v) { return v += 2; }), 3);
  const auto& view = counter;
  EXPECT_EQ(view.with([](const int& v) { return v; }), 3);
}

TEST(LockedDeathTest, ExceptionWhileLockedIsFatalWithTheStoreMessage) {
  Locked<int, std::shared_mutex> store("conversation store poisoned", 0);
  EXPECT_DEATH(store.with([](int&) -> int { throw std::runtime_error("boom"); }),
               "conversation store poisoned");
}

}  // namespace
}  // namespace quilltap::util
