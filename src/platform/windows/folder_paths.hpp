#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_system.hpp"

// Windows path rules of the folder browser, as pure text functions over UTF-8 paths. They are
// what a Windows FolderSystem answers with; here they are built and tested on their own.
namespace quilltap::platform::windows {

// Number of UTF-16 code units of UTF-8 text (an invalid byte counts as one).
std::size_t utf16_units(std::string_view text);

// The drive types the OS reports for a root.
enum class DriveType { kUnknown, kNoRootDir, kRemovable, kFixed, kRemote, kCdRom, kRamDisk };

// The roots "A:\" to "Z:\" of the bits 0 to 25 set in the logical-drive mask, in letter order,
// keeping removable, fixed and remote drives only.
std::vector<std::string> drive_roots_from_mask(
    std::uint32_t mask, const std::function<DriveType(std::string_view root)>& drive_type);

// True when the text names a network location: any path beginning with two separators ("\\"
// or "/", in any mix: \\server\share, //server/share, \\.\UNC\...), except the verbatim prefix
// \\?\ (or the NT prefix \??\) followed by anything but "UNC" or "GLOBALROOT".
bool is_network_path(std::string_view text);

// A reserved device name: CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 in any letter case, alone or
// followed by an extension ("nul.txt").
bool is_reserved_name(std::string_view name);

// A file name Windows accepts: 1 to 255 UTF-16 units, no control character and none of
// " * / : < > ? \ |, not ending in a space or a dot, not a reserved device name.
bool is_valid_file_name(std::string_view name);

// \\?\X:\... without the four-character prefix when every component after the root is a valid
// file name and the whole path has at most 260 UTF-16 units; any other path unchanged.
std::string strip_verbatim(std::string_view path);

// The allowlist compare: ASCII letters lower-cased on both sides, a root's trailing backslashes
// removed; allowed when the path equals a root or begins with a root and one backslash. No
// roots allow every path.
bool is_path_allowed(std::string_view path, const std::vector<std::string>& roots);

// The parent of a path as the folder browser shows it, or nothing when the path is a root, when
// the parent equals the path, or when the parent is a bare drive ("C:").
std::optional<std::string> parent_path(std::string_view path);

// `folder` and `name` joined by a backslash.
std::string join_path(std::string_view folder, std::string_view name);

class WindowsPathRules final : public PathRules {
 public:
  std::string_view separator() const override { return "\\"; }
  bool is_network_path(std::string_view text) const override {
    return windows::is_network_path(text);
  }
  std::string plain_form(std::string_view path) const override { return strip_verbatim(path); }
  bool is_path_allowed(std::string_view path,
                       const std::vector<std::string>& roots) const override {
    return windows::is_path_allowed(path, roots);
  }
  std::optional<std::string> parent(std::string_view path) const override {
    return parent_path(path);
  }
  std::string join(std::string_view folder, std::string_view name) const override {
    return join_path(folder, name);
  }
};

}  // namespace quilltap::platform::windows
