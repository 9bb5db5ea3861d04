#pragma once

#include <filesystem>
#include <string_view>

namespace quilltap::platform {

// The steps of a file that is created once by whichever process comes first: write a
// temporary file, then hard-link it into place, which the OS refuses when the name exists.
// Each returns 0 on success or an errno value. Any thread.
class LinkFileOps {
 public:
  virtual ~LinkFileOps() = default;
  // Creates (owner-only 0600) or truncates `path`, writes `bytes` and fsyncs it.
  virtual int write_synced(const std::filesystem::path& path, std::string_view bytes) = 0;
  // Makes `to` a second name of `from`: EEXIST when `to` exists, EPERM (or EXDEV, ENOTSUP)
  // where the file system has no hard links.
  virtual int link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual int remove(const std::filesystem::path& path) = 0;
};

// The real operations.
LinkFileOps& real_link_file_ops();

}  // namespace quilltap::platform
