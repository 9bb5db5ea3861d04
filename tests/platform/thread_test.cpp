/*
 * Runs one job through run_on_thread_with_stack and has it look at its own thread: the id, the
 * stack size and the name, by the Win32 or the pthread calls. The job writes what it finds into
 * the test's locals by reference. The checks after the call read those locals without a lock, so
 * they rely on the call returning after the job has ended.
 */
#include "platform/thread.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <string>
#include <thread>

#include "platform/utf8_path.hpp"

namespace quilltap::platform {
namespace {

#ifdef _WIN32
// GetThreadDescription came with Windows 10 1607, as its setter did.
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
#endif

TEST(ThreadWithStack, RunsTheJobOnItsOwnNamedThreadWithTheStackAndWaits) {
  const auto caller = std::this_thread::get_id();
  std::size_t stack = 0;
  std::string name;
  bool elsewhere = false;
  auto ran = run_on_thread_with_stack(8 * 1024 * 1024, "create-context-thread", [&] {
    elsewhere = std::this_thread::get_id() != caller;
#ifdef _WIN32
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    stack = high - low;
    const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    // A failed ASSERT in here returns from the lambda alone: the test body goes on, with `name`
    // still empty.
    ASSERT_NE(get_description, nullptr);
    PWSTR description = nullptr;
    ASSERT_TRUE(SUCCEEDED(get_description(::GetCurrentThread(), &description)));
    name = path_to_utf8(std::filesystem::path(description));
    ::LocalFree(description);
#else
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
#endif
  });
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_TRUE(elsewhere);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  // The name asked for has 21 characters; the cut at 15 falls just after the second dash.
  EXPECT_EQ(name, "create-context-");  // 15 bytes kept
}

}  // namespace
}  // namespace quilltap::platform
