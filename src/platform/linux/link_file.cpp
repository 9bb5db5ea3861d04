/*
 * Implements the write, link and remove steps directly on system calls, turning each failure into
 * its errno. One stateless object serves all callers.
 */
#include "platform/link_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quilltap::platform {
namespace {

class RealLinkFileOps final : public LinkFileOps {
 public:
  // The descriptor is closed on every path, but a partly written file stays in place after an
  // error.
  int write_synced(const std::filesystem::path& path, std::string_view bytes) override {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return errno;
    }
    int rc = 0;
    while (!bytes.empty() && rc == 0) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        // An interrupted write leaves rc at 0, so the loop tries again; another error ends it.
        rc = errno == EINTR ? 0 : errno;
        continue;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (rc == 0 && ::fsync(fd) != 0) {
      rc = errno;
    }
    // An error from close counts just when nothing failed earlier, so the first cause is reported.
    if (::close(fd) != 0 && rc == 0) {
      rc = errno;
    }
    return rc;
  }

  int link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int remove(const std::filesystem::path& path) override {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  }
};

}  // namespace

LinkFileOps& real_link_file_ops() {
  static RealLinkFileOps ops;
  return ops;
}

}  // namespace quilltap::platform
