/*
 * Implements path rules and folder browsing for Linux. The rules work on text alone and never
 * touch the disk, while the folder system asks the kernel and reports failure as an empty result
 * or an IoError. Directory handles and the buffer from realpath are held by owning pointers, so
 * each return path releases them.
 */
#include "platform/linux/posix_folder_system.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/paths.hpp"

namespace quilltap::platform {
namespace posix {
namespace {

// The flag sets refused access (EACCES, EPERM) apart from other failures, such as a missing
// folder.
IoError io_error_from_errno(int error) {
  return IoError{error == EACCES || error == EPERM, std::strerror(error)};
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool PosixPathRules::is_network_path(std::string_view text) const {
  // Linux reaches shares only through mounts, which are ordinary paths; a Windows network path
  // sent by a client is still refused as one, so the client sees the same code everywhere.
  return text.size() >= 2 && text.starts_with("\\\\") && !text.starts_with("\\\\?\\");
}

std::string PosixPathRules::plain_form(std::string_view path) const { return std::string(path); }

bool PosixPathRules::is_path_allowed(std::string_view path,
                                     const std::vector<std::string>& roots) const {
  // An empty list means no restriction, not that nothing is allowed.
  if (roots.empty()) {
    return true;
  }
  for (const auto& root_text : roots) {
    std::string_view root = root_text;
    // Trailing slashes go so that "/srv/" and "/srv" act alike. The root "/" becomes empty, and
    // the prefix test below then accepts every path that begins with a slash.
    while (!root.empty() && root.back() == '/') {
      root.remove_suffix(1);
    }
    if (path == root) {
      return true;
    }
    // The slash after the prefix keeps siblings out: root "/srv/a" admits "/srv/a/b" but not
    // "/srv/ab". Links and ".." are not resolved here, so the path must be resolved beforehand.
    if (path.size() > root.size() && path.substr(0, root.size()) == root &&
        path[root.size()] == '/') {
      return true;
    }
  }
  return false;
}

// Works by cutting at the last slash: "/a/b/" gives "/a", and "/a" leaves nothing before the
// slash, which becomes "/". The root itself and a name without a slash have no parent.
std::optional<std::string> PosixPathRules::parent(std::string_view path) const {
  std::string_view rest = path;
  while (rest.size() > 1 && rest.back() == '/') {
    rest.remove_suffix(1);
  }
  const auto slash = rest.rfind('/');
  if (slash == std::string_view::npos || rest == "/") {
    return std::nullopt;
  }
  rest = rest.substr(0, slash);
  // Repeated slashes can remain after the cut: "/a//b" leaves "/a/", trimmed to "/a".
  while (rest.size() > 1 && rest.back() == '/') {
    rest.remove_suffix(1);
  }
  return std::string(rest.empty() ? "/" : rest);
}

std::string PosixPathRules::join(std::string_view folder, std::string_view name) const {
  std::string joined(folder);
  if (joined.empty() || joined.back() != '/') {
    joined += '/';
  }
  joined += name;
  return joined;
}

PosixFolderSystem::PosixFolderSystem() : drives_{"/"} {}

PosixFolderSystem::PosixFolderSystem(std::optional<std::string> home,
                                     std::vector<std::string> drives)
    : fixed_home_(true), home_(std::move(home)), drives_(std::move(drives)) {}

std::optional<std::string> PosixFolderSystem::home_folder() {
  // The flag is needed because an empty home_ is a valid given value, meaning no home is known; it
  // must not fall through to the real lookup.
  if (fixed_home_) {
    return home_;
  }
  auto home = platform::home_folder();
  if (!home) {
    return std::nullopt;
  }
  return home->string();
}

std::optional<std::string> PosixFolderSystem::resolve(const std::string& path) {
  if (path.empty()) {
    return std::nullopt;
  }
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free. It fails when the path does not exist.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) {
    return std::nullopt;
  }
  return std::string(resolved.get());
}

std::optional<PathAttributes> PosixFolderSystem::attributes(const std::string& path,
                                                            bool follow_links) {
  struct stat info {};
  // stat describes a link's target, so with follow_links the link flag is never set and a dangling
  // link gives nothing; lstat describes the link itself.
  const int rc = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) {
    return std::nullopt;
  }
  return PathAttributes{S_ISDIR(info.st_mode), S_ISLNK(info.st_mode), false};
}

std::variant<std::vector<ListedEntry>, IoError> PosixFolderSystem::list_folder(
    const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) {
    return io_error_from_errno(errno);
  }
  std::vector<ListedEntry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      // A read error ends the stream; what was delivered so far is kept.
      break;
    }
    // Names are kept as readdir delivers them, unsorted and with "." and ".." included.
    entries.push_back(ListedEntry{entry->d_name, false});
  }
  return entries;
}

// Opens the folder and closes it at once, testing whether it can be opened without reading
// entries; an empty result means success.
std::optional<IoError> PosixFolderSystem::open_folder(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) {
    return io_error_from_errno(errno);
  }
  return std::nullopt;
}

}  // namespace posix

std::unique_ptr<FolderSystem> make_native_folder_system() {
  return std::make_unique<posix::PosixFolderSystem>();
}

}  // namespace quilltap::platform
