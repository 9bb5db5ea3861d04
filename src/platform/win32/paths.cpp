#include "platform/paths.hpp"

#include <fmt/format.h>
#include <shlobj.h>

#include "platform/utf8_path.hpp"
#include "platform/win32/win32.hpp"

namespace quilltap::platform {

std::optional<std::filesystem::path> home_folder() {
  // The profile folder: USERPROFILE as the session sets it, else the shell's own answer.
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size =
        ::GetEnvironmentVariableW(L"USERPROFILE", value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      break;
    }
    if (size < value.size()) {
      value.resize(size);
      return std::filesystem::path(value);
    }
    value.resize(size);
  }
  PWSTR known = nullptr;
  std::optional<std::filesystem::path> out;
  if (::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known) == S_OK && known != nullptr &&
      *known != L'\0') {
    out = std::filesystem::path(known);
  }
  ::CoTaskMemFree(known);
  return out;
}

std::filesystem::path working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

std::filesystem::path data_folder() {
  const auto home = home_folder();
  return (home ? *home : working_folder()) / ".quilltap";
}

Result<void> ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), ec);
  }
  const bool created = ::CreateDirectoryW(folder.c_str(), nullptr) != 0;
  if (!created && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return make_error("io", fmt::format("create {} failed: {}", path_to_utf8(folder),
                                        win32::error_text(::GetLastError())));
  }
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return make_error("io", fmt::format("{} is not a folder", path_to_utf8(folder)));
  }
  // Only the user and SYSTEM, for the folder and everything made in it. A folder that was
  // there before is ours too (it sits in the profile); one we may not change keeps its list.
  auto restricted = win32::set_owner_only_access(folder, true);
  if (!restricted && created) {
    return restricted.error();
  }
  return {};
}

Result<std::filesystem::path> ensure_data_folder() {
  auto folder = data_folder();
  if (auto made = ensure_private_folder(folder); !made) {
    return made.error();
  }
  return folder;
}

}  // namespace quilltap::platform
