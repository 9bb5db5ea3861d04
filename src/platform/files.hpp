#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quilltap::platform {

// The primitive file operations under the atomic write, so tests can fail any one of them.
// Each returns 0 on success or an errno value.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates a new file (exclusive, owner-only 0600, no following of links) and returns its
  // descriptor in `fd`.
  virtual int create_exclusive(const std::filesystem::path& path, int& fd) = 0;
  virtual int write_all(int fd, std::string_view bytes) = 0;
  virtual int sync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual int remove(const std::filesystem::path& path) = 0;
  virtual int sync_folder(const std::filesystem::path& folder) = 0;
};

// The real operations.
FileOps& real_file_ops();

// Writes `bytes` to `path` through a temporary file in the same folder: create 0600, write,
// fsync, rename over `path`. Any thread. On failure the previous file is left as it was, the
// temporary file is removed, and the error names the file and the cause.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               FileOps& ops = real_file_ops());

// What remove_stale_temp_files did.
struct StaleTempFiles {
  std::vector<std::filesystem::path> removed;
  // One per file that matched but could not be removed.
  std::vector<Error> errors;
};

// Removes the temporary files write_file_atomic leaves behind when the process dies between
// creating and renaming one: regular files named `.<name>.tmp-<12 hex digits>` directly in
// `folder`; only those of the file `name` when it is given. A folder that cannot be listed
// gives nothing. Any thread, but only while no write into the folder can be under way (a store
// opening its folder in the one running instance): a live write's temporary file looks the same.
StaleTempFiles remove_stale_temp_files(const std::filesystem::path& folder,
                                       std::optional<std::string_view> name = std::nullopt);

// Reads a whole file. Returns nothing when it does not exist; an error when it cannot be read.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// Renames an unparsable file aside to `<name>.corrupt-<unix ms>` and returns the new path.
Result<std::filesystem::path> rename_aside_corrupt(const std::filesystem::path& path,
                                                   std::int64_t now_ms);

}  // namespace quilltap::platform
