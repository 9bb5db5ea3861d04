/*
 * Finds the home, working and data folders and creates folders that only their owner may enter.
 * The data folder sits under the home folder, or under the working folder when no home is known.
 * Creation goes through one routine that also accepts an existing folder.
 */
#include "platform/paths.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quilltap::platform {

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  // sysconf returns -1 when there is no fixed limit, hence the fallback size. The strings in entry
  // point into this buffer, so it must outlive their use.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without a passwd record is no error to getpwuid_r: it returns 0 and leaves found null.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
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
    // The error code is not examined, because missing parents make the mkdir below fail and report
    // it.
    std::filesystem::create_directories(folder.parent_path(), ec);
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("io",
                      fmt::format("create {} failed: {}", folder.string(), std::strerror(errno)));
  }
  struct stat info {};
  // EEXIST may mean a file or a link, so the type is checked here. lstat does not follow links, so
  // even a link to a folder is refused.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return make_error("io", fmt::format("{} is not a folder", folder.string()));
  }
  // Tighten only a folder of our own; a shared sticky folder such as /tmp is never ours to
  // change, even for root.
  if ((info.st_mode & 07777) != 0700 && info.st_uid == ::geteuid() &&
      (info.st_mode & S_ISVTX) == 0) {
    ::chmod(folder.c_str(), 0700);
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
