#pragma once

// What the Win32 units of the platform layer share: text between UTF-8 and UTF-16, the errors
// of Win32 calls, and an owned handle. Only src/platform/win32 includes this header.

#include <windows.h>
#include <winsock2.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace quilltap::platform::win32 {

// UTF-16 of UTF-8 text (invalid sequences become U+FFFD).
std::wstring wide(std::string_view utf8);
// UTF-8 of UTF-16 text (lone surrogates become U+FFFD).
std::string narrow(std::wstring_view utf16);

// The errno value closest to a Win32 error code, for interfaces that speak errno.
int errno_of(DWORD error);
// The system's own text for a Win32 error code, without the trailing line break.
std::string error_text(DWORD error);

// Leaves `path` to the current user and SYSTEM alone (full control each), the entries it
// inherited removed; a folder passes both entries on to what is created in it. The error names
// the path and the system's cause.
Result<void> set_owner_only_access(const std::filesystem::path& path, bool folder);

// Starts Winsock once for the process (any thread); later calls do nothing.
void ensure_winsock();

// A kernel handle closed on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.handle_, nullptr));
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (valid()) {
      ::CloseHandle(handle_);
    }
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace quilltap::platform::win32
