// The Win32 headers in the order they need each other.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
// clang-format on
#include <fmt/format.h>

#include "platform/permissions.hpp"
#include "platform/utf8_path.hpp"
#include "platform/win32/win32.hpp"

namespace quilltap::platform {
namespace win32 {

// Builds a new access list from two entries and puts it on `path` in place of the present one.
// `folder` only decides whether the entries are inherited: passing false for a folder would leave
// what it holds without them. Up to the last system call nothing on disk has changed, so an
// earlier failure leaves the path as it was.
Result<void> set_owner_only_access(const std::filesystem::path& path, bool folder) {
  // The user this process runs as, from its own token.
  Handle token;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return make_error("io", fmt::format("access {} failed: {}", path_to_utf8(path),
                                        error_text(::GetLastError())));
  }
  token.reset(raw);
  // A SID has no fixed length, so the first call passes no buffer and only fills in `size`; the
  // second writes the structure into a buffer of that size.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string user_buffer(size, '\0');
  if (!::GetTokenInformation(token.get(), TokenUser, user_buffer.data(), size, &size)) {
    return make_error("io", fmt::format("access {} failed: {}", path_to_utf8(path),
                                        error_text(::GetLastError())));
  }
  // Points into `user_buffer`, which must therefore stay alive and unchanged until the list has
  // been built.
  PSID user = reinterpret_cast<TOKEN_USER*>(user_buffer.data())->User.Sid;
  // A plain byte array has no alignment of its own, hence the alignas; the size is the largest any
  // SID can have.
  alignas(SID) unsigned char system_buffer[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_buffer;
  PSID system = system_buffer;
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size)) {
    return make_error("io", fmt::format("access {} failed: {}", path_to_utf8(path),
                                        error_text(::GetLastError())));
  }
  // Full control for the user and SYSTEM alone; a folder hands both entries to what it holds.
  const DWORD inherit = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : NO_INHERITANCE;
  EXPLICIT_ACCESSW entries[2] = {};
  PSID sids[2] = {user, system};
  for (int i = 0; i < 2; ++i) {
    entries[i].grfAccessPermissions = FILE_ALL_ACCESS;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = inherit;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_USER : TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID this field carries a SID pointer instead of text, hence the cast.
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL list = nullptr;
  // No old list is passed in, so no earlier entry is merged. The system allocates `list`, which
  // has to be given back with LocalFree.
  if (const DWORD err = ::SetEntriesInAclW(2, entries, nullptr, &list); err != ERROR_SUCCESS) {
    return make_error("io",
                      fmt::format("access {} failed: {}", path_to_utf8(path), error_text(err)));
  }
  // The call below takes a non-const name, so it gets a copy.
  std::wstring name = path.native();
  // PROTECTED: the entries inherited from the parent are removed, not merged.
  const DWORD err = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, list, nullptr);
  ::LocalFree(list);
  if (err != ERROR_SUCCESS) {
    return make_error("io",
                      fmt::format("access {} failed: {}", path_to_utf8(path), error_text(err)));
  }
  return {};
}

}  // namespace win32

Result<void> restrict_to_owner(const std::filesystem::path& path) {
  // When the attributes cannot be read, the path is treated as a file.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return win32::set_owner_only_access(
      path, attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
}

}  // namespace quilltap::platform
