// The named-mutex form of RunLock; only the Windows build has it.
#ifdef _WIN32
#include <windows.h>

#include "support/run_lock.hpp"

namespace quilltap::testing_support {

RunLock::RunLock(const std::string& name) {
  // Lock names are plain ASCII words.
  const std::string full = "Local\\quilltap-test-" + name;
  handle_ = ::CreateMutexA(nullptr, FALSE, full.c_str());
  if (handle_ == nullptr) {
    return;
  }
  // An abandoned mutex (its last holder died) is still handed over.
  const DWORD got = ::WaitForSingleObject(handle_, INFINITE);
  held_ = got == WAIT_OBJECT_0 || got == WAIT_ABANDONED;
}

RunLock::~RunLock() {
  if (held_) {
    ::ReleaseMutex(handle_);
  }
  if (handle_ != nullptr) {
    ::CloseHandle(handle_);
  }
}

}  // namespace quilltap::testing_support
#endif
