#include "util/locked.hpp"

#include <gtest/gtest.h>

#include <shared_mutex>
#include <stdexcept>
#include <string>

namespace quilltap::util {
namespace {

TEST(Locked, RunsStepsUnderTheLock) {
  Locked<int> counter("counter poisoned", 1);
  EXPECT_EQ(counter.with([](int& v) { return v += 2; }), 3);
  const auto& view = counter;
  EXPECT_EQ(view.with([](const int& v) { return v; }), 3);
  EXPECT_FALSE(counter.poisoned());
}

// The failing step's own exception goes on up; from then on every step, reads under the shared
// lock included, fails with the store's message without being run, and the process goes on.
TEST(Locked, AnExceptionUnderTheLockPoisonsItForEveryLaterStep) {
  Locked<int, std::shared_mutex> store("conversation store poisoned", 0);
  EXPECT_THROW(store.with([](int& v) -> int {
    v = 7;
    throw std::logic_error("boom");
  }),
               std::logic_error);
  EXPECT_TRUE(store.poisoned());
  int runs = 0;
  const auto& view = store;
  const auto expect_poisoned = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "a poisoned value ran a step";
    } catch (const PoisonedLock& e) {
      EXPECT_EQ(std::string(e.what()), "conversation store poisoned");
    }
  };
  expect_poisoned([&] { store.with([&](int&) { ++runs; }); });
  expect_poisoned([&] { view.with([&](const int&) { ++runs; }); });
  expect_poisoned([&] { store.with([&](int&) { ++runs; }); });
  EXPECT_EQ(runs, 0);
}

// A failed read under the shared lock poisons the value as a failed write does.
TEST(Locked, AFailedReadPoisonsToo) {
  const Locked<std::string, std::shared_mutex> value("value poisoned", "x");
  EXPECT_THROW(value.with([](const std::string&) -> int { throw std::runtime_error("read"); }),
               std::runtime_error);
  EXPECT_THROW(value.with([](const std::string& v) { return v; }), PoisonedLock);
}

}  // namespace
}  // namespace quilltap::util
