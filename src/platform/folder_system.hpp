#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quilltap::platform {

// The path syntax of one OS, as pure text functions. Paths are the OS's own bytes (UTF-8 on
// Windows, where the OS gives UTF-16). All members are pure; any thread.
class PathRules {
 public:
  virtual ~PathRules() = default;

  // The separator of the paths this OS returns.
  virtual std::string_view separator() const = 0;

  // True when the text names a network location; such a path is refused before any file-system
  // call sees it.
  virtual bool is_network_path(std::string_view text) const = 0;

  // The plain form of a resolved path (the verbatim prefix dropped where that is safe).
  virtual std::string plain_form(std::string_view path) const = 0;

  // True when `path` equals one of `roots` or lies below one. No roots allow every path.
  virtual bool is_path_allowed(std::string_view path,
                               const std::vector<std::string>& roots) const = 0;

  // The parent of a resolved path as the folder browser shows it, or nothing when the path has
  // no parent worth going up to (a root).
  virtual std::optional<std::string> parent(std::string_view path) const = 0;

  // `folder` joined with one entry name.
  virtual std::string join(std::string_view folder, std::string_view name) const = 0;
};

// What a path is, as the OS reports it.
struct PathAttributes {
  bool directory = false;
  // A symbolic link (or on Windows a name-surrogate reparse point: symlink, junction).
  bool link = false;
  // The OS's own hidden attribute (always false where the OS has none).
  bool hidden = false;
};

// One entry of a folder listing as delivered: its raw name and its own attributes as listed.
struct ListedEntry {
  std::string name;
  bool hidden = false;
};

// Why a folder could not be opened for listing.
struct IoError {
  bool permission_denied = false;
  std::string description;
};

// The file-system calls behind folder browsing. Every call reads the file system afresh; any
// thread; calls block.
class FolderSystem {
 public:
  virtual ~FolderSystem() = default;

  virtual const PathRules& rules() const = 0;

  // The user's home folder, or nothing when the OS reports none.
  virtual std::optional<std::string> home_folder() = 0;

  // The drive roots that browsing may start from, in drive order.
  virtual std::vector<std::string> drive_roots() = 0;

  // The absolute final form of `path` (links followed, relative paths taken against the
  // process's current folder), or nothing when it cannot be resolved (it does not exist).
  virtual std::optional<std::string> resolve(const std::string& path) = 0;

  // The attributes of `path`, following links or not; nothing when they cannot be read.
  virtual std::optional<PathAttributes> attributes(const std::string& path, bool follow_links) = 0;

  // Opens `path` for listing and reads its entries ("." and ".." may be among them). Entries
  // the OS fails to deliver are left out.
  virtual std::variant<std::vector<ListedEntry>, IoError> list_folder(const std::string& path) = 0;

  // Whether `path` can be opened for listing.
  virtual std::optional<IoError> open_folder(const std::string& path) = 0;
};

// This machine's folder system (on Linux the real home folder and the single drive root "/").
std::unique_ptr<FolderSystem> make_native_folder_system();

}  // namespace quilltap::platform
