#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan/folder_api.hpp"
#include "platform/folder_system.hpp"

namespace quilltap::lan::folder_browser {

using folder_api::FolderError;
using folder_api::FolderResult;

// Where browsing can start.
struct PlatformInfo {
  std::string platform;  // always "windows": the text the client expects
  std::string path_separator;
  std::string home_dir;  // display text of the home folder; empty when there is none
  std::vector<std::string> drives;
};

// One subfolder of a listing.
struct FolderEntry {
  std::string name;
  std::string absolute_path;  // for a link, its resolved target
  bool is_symlink = false;
  bool hidden = false;
  bool git = false;  // hints.git: something named ".git" is inside
  // "invalid-name" when its path is not UTF-8 text (name and absolutePath are then lossy and
  // name no folder), else "unreadable" when the folder cannot be listed.
  std::optional<std::string> error;
};

// One page of a folder's subfolders.
struct FolderListing {
  std::string path;
  std::optional<std::string> parent_path;
  std::vector<FolderEntry> entries;
  bool truncated = false;
  std::optional<std::string> next_cursor;  // set exactly when truncated
};

// Compact JSON of the records, keys in declaration order ("nextCursor" and "error" left out when
// unset). Pure.
std::string write_platform_info(const PlatformInfo& info);
std::string write_folder_listing(const FolderListing& listing);

inline constexpr std::uint64_t kDefaultPageSize = 200;
inline constexpr std::uint64_t kLargestPageSize = 1000;

// "permission-denied" for a permission error, else "execution-failed".
FolderError map_io_error(const platform::IoError& error);

// The folder-browsing service. It keeps no state: every call reads the file system afresh.
// Any thread; the checks and listings block on the file system.
class FolderBrowser {
 public:
  explicit FolderBrowser(platform::FolderSystem& system) : system_(&system) {}

  PlatformInfo platform_roots() const;
  std::vector<std::string> list_drive_roots() const;
  // The display text of a path: its plain form as (lossy) UTF-8 text.
  std::string display_path(std::string_view path) const;
  // Whether a resolved path lies within the home folder or a drive root.
  bool is_path_allowed(std::string_view path) const;

  // The display text of the resolved folder named by `path` (trimmed), or why it cannot be a
  // working folder. Here and in list_directory a path holding a NUL, and one that resolves to a
  // path that is not UTF-8 text, is "path-invalid".
  FolderResult<std::string> validate_workdir(std::string_view path) const;

  // One page of the subfolders of `path` (the home folder when absent or blank), sorted by
  // lower-cased name. `cursor` is the start index as decimal text (unreadable = 0).
  FolderResult<FolderListing> list_directory(const std::optional<std::string>& path,
                                             bool show_hidden, std::optional<std::uint64_t> limit,
                                             const std::optional<std::string>& cursor) const;

 private:
  // Resolves, checks the attributes and the allowlist; returns the plain resolved path.
  FolderResult<std::string> resolve_folder(const std::string& path) const;

  platform::FolderSystem* system_;
};

}  // namespace quilltap::lan::folder_browser
