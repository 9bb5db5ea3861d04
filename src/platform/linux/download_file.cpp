/*
 * Writes a download to a freshly created file through one owned descriptor. The descriptor moves
 * from create to the object, takes bytes in write, and is given up once by close, which the
 * destructor also calls; calling close first is how a late write error is seen.
 */
#include "platform/download_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quilltap::platform {
namespace {

Error os_error(int err) { return make_error("os", std::strerror(err)); }

}  // namespace

Result<DownloadFile> DownloadFile::create(const std::filesystem::path& path) {
  // A leftover from an earlier download is unlinked first, because O_EXCL below refuses an
  // existing name; ENOENT just means there was none.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return os_error(errno);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return os_error(errno);
  }
  return DownloadFile(fd);
}

DownloadFile::~DownloadFile() { (void)close(); }

Result<void> DownloadFile::write(std::string_view bytes) {
  if (fd_ < 0) {
    return os_error(EBADF);
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return os_error(errno);
    }
    // A write may take fewer bytes than asked, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> DownloadFile::close() {
  if (fd_ < 0) {
    return {};
  }
  const int fd = fd_;
  // Cleared before the close, even one that fails, so a second close cannot hit a reused
  // descriptor number.
  fd_ = -1;
  if (::close(fd) != 0) {
    return os_error(errno);
  }
  return {};
}

void remove_download(const std::filesystem::path& path) { (void)::unlink(path.c_str()); }

Result<void> make_owner_executable(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0700) != 0) {
    return os_error(errno);
  }
  return {};
}

std::filesystem::path temp_folder() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : folder;
}

}  // namespace quilltap::platform
