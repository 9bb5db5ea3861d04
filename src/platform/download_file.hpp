#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace quilltap::platform {

// A file that a download is written into, owner-only (0600). Movable; closes on destruction.
class DownloadFile {
 public:
  // Creates `path` anew: an existing file (or link) of that name is removed first and the new
  // one is made exclusively without following links, so a planted link in a shared temporary
  // folder cannot redirect the write. On failure the message is the system's cause alone.
  static Result<DownloadFile> create(const std::filesystem::path& path);

  DownloadFile(DownloadFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DownloadFile& operator=(DownloadFile&&) = delete;
  DownloadFile(const DownloadFile&) = delete;
  ~DownloadFile();

  // Writes all of `bytes`; the message is the system's cause alone.
  Result<void> write(std::string_view bytes);
  // Closes the file; later writes fail. The message is the system's cause alone.
  Result<void> close();

 private:
  explicit DownloadFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Removes the file of a download that did not complete; a missing file is no error.
void remove_download(const std::filesystem::path& path);

// Lets the owner run the file as a program (0700 here; Windows needs no such step). The message
// is the system's cause alone.
Result<void> make_owner_executable(const std::filesystem::path& path);

// The user's folder for temporary files ($TMPDIR, else /tmp).
std::filesystem::path temp_folder();

}  // namespace quilltap::platform
