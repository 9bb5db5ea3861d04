#pragma once

#include <string>

namespace quilltap::testing_support {

#ifdef _WIN32
// A lock that test processes running side by side take by name (a named mutex of the session),
// for tests that share something the run cannot give each of them, such as a fixed port. Held
// from construction to destruction; a holder that dies releases it.
class RunLock {
 public:
  explicit RunLock(const std::string& name);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  bool held() const { return held_; }

 private:
  void* handle_ = nullptr;
  bool held_ = false;
};
#endif

}  // namespace quilltap::testing_support
