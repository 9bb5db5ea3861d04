#include "platform/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace quilltap::platform {
namespace {

TEST(ThreadWithStack, RunsTheJobOnItsOwnNamedThreadWithTheStackAndWaits) {
  const auto caller = std::this_thread::get_id();
  std::size_t stack = 0;
  std::string name;
  bool elsewhere = false;
  auto ran = run_on_thread_with_stack(8 * 1024 * 1024, "create-context-thread", [&] {
    elsewhere = std::this_thread::get_id() != caller;
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  });
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_TRUE(elsewhere);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(name, "create-context-");  // 15 bytes kept
}

}  // namespace
}  // namespace quilltap::platform
