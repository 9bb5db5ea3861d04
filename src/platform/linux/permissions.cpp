/*
 * Sets a path's mode to 0600, readable and writable by its owner alone, and reports a failed chmod
 * as an "io" error.
 */
#include "platform/permissions.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quilltap::platform {

Result<void> restrict_to_owner(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    return make_error("io",
                      fmt::format("chmod {} failed: {}", path.string(), std::strerror(errno)));
  }
  return {};
}

}  // namespace quilltap::platform
