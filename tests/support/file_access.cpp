/*
 * Checks who may access a file, and sets up awkward files and a temporary home folder, with one
 * set of definitions for Windows and one for POSIX. The Windows checks read the access list back
 * and compare it as text with the expected identifiers; the POSIX ones compare permission bits.
 * UnopenableFile makes its obstacle in the constructor and intact() later tests that it is still
 * there. ScopedHome changes the environment of the whole process, so its effect reaches beyond the
 * scope that holds it.
 */
#include "support/file_access.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
// The Win32 headers in the order they need each other.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/utf8_path.hpp"

namespace quilltap::testing_support {
namespace fs = std::filesystem;

#ifdef _WIN32
std::string sid_text(void* sid) {
  LPSTR text = nullptr;
  std::string out;
  if (::ConvertSidToStringSidA(sid, &text)) {
    out = text;
    ::LocalFree(text);
  }
  return out;
}

std::string current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return {};
  }
  // The first query has no buffer and only reports the size needed; the second fills it. The SID
  // found there points into the buffer, so it is turned into text before the buffer goes.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  const bool known = ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  return known ? sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) : std::string();
}

namespace {

// GTEST_SKIP and ASSERT_EQ return from the function they stand in, which must therefore return
// void. They leave this helper only, and the calling test carries on.
void expect_owner_only(const fs::path& path) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine keeps no access lists: the owner-only access of "
                 << platform::path_to_utf8(path) << " cannot be read back";
  }
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &list, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS))
      << platform::path_to_utf8(path);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  std::vector<std::string> allowed;
  // A null list means no access list at all, which Windows treats as open to everyone. The loop
  // then collects nothing and the comparison below fails, as it should.
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* entry = nullptr;
    if (::GetAce(list, i, reinterpret_cast<void**>(&entry)) &&
        entry->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
      // The SID is stored inside the entry, starting at SidStart. The list belongs to the
      // descriptor, so the text is taken before LocalFree.
      allowed.push_back(sid_text(&entry->SidStart));
    }
  }
  ::LocalFree(descriptor);
  // Both lists are sorted, so the order of the entries does not matter, but an extra or repeated
  // entry still fails the comparison.
  std::sort(allowed.begin(), allowed.end());
  std::vector<std::string> expected = {current_user_sid(), "S-1-5-18"};
  std::sort(expected.begin(), expected.end());
  // The protected flag means that the folder above passes no entries down to this one.
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << platform::path_to_utf8(path);
  EXPECT_EQ(allowed, expected) << platform::path_to_utf8(path);
}

}  // namespace

bool under_wine() {
  // Wine's ntdll exports this function and the one of Windows does not.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

void expect_owner_only_file(const fs::path& path) { expect_owner_only(path); }

void expect_owner_only_folder(const fs::path& path) { expect_owner_only(path); }

bool make_non_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::create_directory(path, ec);
}

bool is_made_non_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

UnopenableFile::UnopenableFile(const fs::path& path) : path_(path) {
  // CREATE_NEW fails when the path is taken, so an existing file is left alone and made() stays
  // false. The share mode of 0 is what shuts out other opens.
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    handle_ = file;
    made_ = true;
  }
}

UnopenableFile::~UnopenableFile() {
  if (handle_ != nullptr) {
    ::CloseHandle(static_cast<HANDLE>(handle_));
  }
}

bool UnopenableFile::intact() const {
  // A file of that name that this process cannot open either: the one still held.
  const HANDLE other = ::CreateFileW(path_.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (other != INVALID_HANDLE_VALUE) {
    ::CloseHandle(other);
    return false;
  }
  // The error code tells a held file from one that is gone: a missing file fails to open too, but
  // not with a sharing violation.
  return made_ && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

ScopedHome::ScopedHome(const fs::path& home) {
  std::wstring value(32768, L'\0');
  const DWORD size =
      ::GetEnvironmentVariableW(L"USERPROFILE", value.data(), static_cast<DWORD>(value.size()));
  // The call returns 0 when it gets no value and the size needed when the buffer is too small; in
  // both cases saved_ stays empty.
  if (size > 0 && size < value.size()) {
    value.resize(size);
    saved_ = value;
  }
  ::SetEnvironmentVariableW(L"USERPROFILE", home.c_str());
}

// A null value removes the variable, which restores its absence.
ScopedHome::~ScopedHome() {
  ::SetEnvironmentVariableW(L"USERPROFILE", saved_ ? saved_->c_str() : nullptr);
}

#else

bool under_wine() { return false; }

void expect_owner_only_file(const fs::path& path) {
  // The mask keeps the nine read, write and execute bits, so 0644 fails here and set-id or sticky
  // bits are not compared.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write)
      << path;
}

void expect_owner_only_folder(const fs::path& path) {
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all) << path;
}

bool make_non_regular_file(const fs::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

bool is_made_non_regular_file(const fs::path& path) { return fs::is_fifo(path); }

UnopenableFile::UnopenableFile(const fs::path& path) : path_(path) {
  std::error_code ec;
  // The target is the bare file name, which is resolved in the link's own folder: "dir/a" points
  // to "a", that is, to itself.
  fs::create_symlink(path.filename(), path, ec);
  made_ = !ec;
}

// The link stays on disk; removing it is left to whoever owns the folder.
UnopenableFile::~UnopenableFile() = default;

bool UnopenableFile::intact() const {
  std::error_code ec;
  // is_symlink looks at the link without following it, so the loop is no error here.
  return made_ && fs::is_symlink(path_, ec);
}

ScopedHome::ScopedHome(const fs::path& home) {
  if (const char* old = std::getenv("HOME")) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    saved_ = old;
  }
  ::setenv("HOME", home.c_str(), 1);
}

ScopedHome::~ScopedHome() {
  if (saved_) {
    ::setenv("HOME", saved_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

#endif

}  // namespace quilltap::testing_support
