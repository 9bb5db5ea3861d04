/*
 * Answers the questions a folder browser asks (which drives exist, where a path really ends, what
 * an entry is, what a folder holds) with Win32 calls. Paths come in and go out as narrow text and
 * are widened for each call. Nothing is cached, so two calls in a row may see different states of
 * the disk. Failures come back as an empty optional or as an IoError with the system's text.
 */
#include "platform/folder_system.hpp"

#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"
#include "platform/win32/win32.hpp"
#include "platform/windows/folder_paths.hpp"

namespace quilltap::platform {
namespace {

windows::DriveType drive_type_of(std::string_view root) {
  switch (::GetDriveTypeW(win32::wide(root).c_str())) {
    case DRIVE_NO_ROOT_DIR:
      return windows::DriveType::kNoRootDir;
    case DRIVE_REMOVABLE:
      return windows::DriveType::kRemovable;
    case DRIVE_FIXED:
      return windows::DriveType::kFixed;
    case DRIVE_REMOTE:
      return windows::DriveType::kRemote;
    case DRIVE_CDROM:
      return windows::DriveType::kCdRom;
    case DRIVE_RAMDISK:
      return windows::DriveType::kRamDisk;
    default:
      return windows::DriveType::kUnknown;
  }
}

// The flag is true for a denied access alone, which lets a caller tell it from other failures.
IoError io_error_of(DWORD error) {
  return IoError{error == ERROR_ACCESS_DENIED, win32::error_text(error)};
}

// Folder browsing on Windows: the drives of the logical-drive mask, GetFinalPathNameByHandleW
// for the final form, the file attributes (hidden, reparse points) and FindFirstFileExW.
class Win32FolderSystem final : public FolderSystem {
 public:
  const PathRules& rules() const override { return rules_; }

  std::optional<std::string> home_folder() override {
    // The qualifier is needed: inside the class the plain name would find this method instead of
    // the free function.
    const auto home = platform::home_folder();
    if (!home) {
      return std::nullopt;
    }
    return path_to_utf8(*home);
  }

  std::vector<std::string> drive_roots() override {
    // The mask has one bit per letter, bit 0 for A: and bit 2 for C:. The callback supplies the
    // type of each root.
    return windows::drive_roots_from_mask(static_cast<std::uint32_t>(::GetLogicalDrives()),
                                          drive_type_of);
  }

  // Opens the path without asking for access rights and has the system name what the handle refers
  // to, so links are followed. Gives nothing when the path or the end of a link cannot be opened.
  std::optional<std::string> resolve(const std::string& path) override {
    win32::Handle file(::CreateFileW(win32::wide(path).c_str(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
      return std::nullopt;
    }
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
      const DWORD size =
          ::GetFinalPathNameByHandleW(file.get(), out.data(), static_cast<DWORD>(out.size()), 0);
      if (size == 0) {
        return std::nullopt;
      }
      if (size < out.size()) {
        out.resize(size);
        return win32::narrow(out);
      }
      // The buffer was too small and `size` is the room needed, so the next round has enough
      // unless the path has changed.
      out.resize(size + 1);
    }
  }

  // With `follow_links` a link is described by what it ends at, and one with a missing end gives
  // nothing. Without it the link itself is described, with `link` set.
  std::optional<PathAttributes> attributes(const std::string& path, bool follow_links) override {
    const std::wstring name = win32::wide(path);
    DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return std::nullopt;
    }
    PathAttributes out;
    out.link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_name_surrogate(name);
    // Taken from the entry itself and not updated below, so a hidden link to a visible folder
    // stays hidden.
    out.hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    if (out.link && follow_links) {
      // What the link ends at decides whether it is a folder.
      win32::Handle file(
          ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      BY_HANDLE_FILE_INFORMATION info{};
      if (!file.valid() || !::GetFileInformationByHandle(file.get(), &info)) {
        return std::nullopt;
      }
      attributes = info.dwFileAttributes;
      out.link = false;
    }
    out.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return out;
  }

  std::variant<std::vector<ListedEntry>, IoError> list_folder(const std::string& path) override {
    std::wstring pattern = win32::wide(path);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') {
      pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      // The root of an empty drive has not even a "." entry to match, so this means an empty
      // folder and no error.
      if (error == ERROR_FILE_NOT_FOUND) {
        return std::vector<ListedEntry>{};
      }
      return io_error_of(error);
    }
    std::vector<ListedEntry> entries;
    do {
      entries.push_back(ListedEntry{win32::narrow(found.cFileName),
                                    (found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0});
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return entries;
  }

  // Tries to open the folder with the right to list it and closes it again at once; an empty
  // result means it worked.
  std::optional<IoError> open_folder(const std::string& path) override {
    win32::Handle folder(::CreateFileW(win32::wide(path).c_str(), FILE_LIST_DIRECTORY,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                       nullptr));
    if (!folder.valid()) {
      return io_error_of(::GetLastError());
    }
    return std::nullopt;
  }

 private:
  // A symbolic link or a junction; other reparse points (a cloud file, a deduplicated one) are
  // the files they stand for.
  static bool is_name_surrogate(const std::wstring& name) {
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileExW(name.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                       nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      // When the entry cannot be looked up, it is taken for a link.
      return true;
    }
    ::FindClose(search);
    // dwReserved0 holds the tag only for a reparse point, which the caller checks first. The tag
    // of a symbolic link, 0xA000000C, has this bit.
    return (found.dwReserved0 & 0x20000000u) != 0;  // the name-surrogate bit of the tag
  }

  // Handed out by reference through rules(), so that reference must not outlive this object.
  windows::WindowsPathRules rules_;
};

}  // namespace

std::unique_ptr<FolderSystem> make_native_folder_system() {
  return std::make_unique<Win32FolderSystem>();
}

}  // namespace quilltap::platform
