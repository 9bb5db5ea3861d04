/*
 * Runs a job on a separate Win32 thread with a chosen stack size while the caller blocks until it
 * ends, and offers a process exit that skips normal cleanup.
 */
#include "platform/thread.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/win32/win32.hpp"

namespace quilltap::platform {
namespace {

struct Start {
  std::wstring name;
  std::function<void()>* job;
};

// SetThreadDescription came with Windows 10 1607; looked up so that an older system still runs.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// The lookup result is a function static, so it is resolved once and shared by later threads.
DWORD WINAPI run_job(void* argument) {
  const auto* start = static_cast<const Start*>(argument);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr) {
    (void)set_description(::GetCurrentThread(), start->name.c_str());
  }
  (*start->job)();
  return 0;
}

}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::string& name,
                                      std::function<void()> job) {
  // Both the Start and the job stay on this stack frame; the thread only borrows them, which holds
  // because of the infinite wait below.
  Start start{win32::wide(name.substr(0, 15)), &job};
  // The flag makes stack_bytes the reserved size; without it the value would be the initial
  // commit.
  win32::Handle thread(::CreateThread(nullptr, stack_bytes, run_job, &start,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread.valid()) {
    return make_error("thread", win32::error_text(::GetLastError()));
  }
  ::WaitForSingleObject(thread.get(), INFINITE);
  return {};
}

void exit_process_now(int code) {
  // _exit does not flush stdio buffers, so pending output would be lost without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace quilltap::platform
