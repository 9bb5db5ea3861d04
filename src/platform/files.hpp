#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The same for a text made while it is written: `produce` hands each next piece to the function
// it is given; after a failed write the later pieces are dropped and the error is returned once
// `produce` is done. Memory stays at one piece whatever the file's size.
using ByteProducer = std::function<void(const std::function<void(std::string_view)>& put)>;
Result<void> write_file_atomic_streamed(const std::filesystem::path& path,
                                        const ByteProducer& produce,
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

// Error codes of replace_file_keeping_mode: the temporary file could not be made (created,
// written, synced, closed), the rename onto the target failed, or the target is one the user
// made read-only (no owner-write bit: never replaced, also when we are root).
inline constexpr std::string_view kReplaceWriteFailed = "replace_write";
inline constexpr std::string_view kReplaceRenameFailed = "replace_rename";
inline constexpr std::string_view kReplaceReadOnly = "replace_read_only";

struct ReplaceOptions {
  // Names the temporary file (a stale one is removed first); empty, a hidden random name.
  // Either way it goes beside the target.
  std::filesystem::path temp;
  // The text holds a secret: an existing target loses its group and other permission bits.
  bool owner_only = false;
};

// What replace_file_keeping_mode did.
struct Replaced {
  std::filesystem::path target;  // the file written: the end of the links from the given path
  // The target's permission bits before and after, when an existing one was narrowed.
  std::optional<std::pair<unsigned, unsigned>> narrowed;
};

// Writes `bytes` to `path` through a temporary file as write_file_atomic does, for files that
// belong to other programs. A symbolic link (a settings file kept in a dotfiles checkout) is
// followed to its target, a relative one from the link's folder, also when the target does not
// exist yet (its missing folders are made 0700): the link stays a link. When the target exists,
// the new file gets its permission bits (a file the user opened up stays open) unless
// `owner_only` narrows them; a new file is 0600. A target that exists and is no regular file (a
// FIFO, a device, a folder) is left alone: kReplaceWriteFailed, "not a regular file". After the
// rename, leftovers of earlier writes of
// the same file (`.<name>.tmp-<12 hex digits>` beside the target, from a process that died
// between create and rename) are removed: callers serialise the writes of one file. Any thread.
// On failure the previous file is left as it was, the temporary file is removed, the code is
// one of the three above and the message is the system's cause alone.
Result<Replaced> replace_file_keeping_mode(const std::filesystem::path& path,
                                           std::string_view bytes,
                                           const ReplaceOptions& options = {},
                                           FileOps& ops = real_file_ops());

// Creates `folder` and its missing parents (new ones owner-only, 0700); existing ones are left
// as they are. Any thread. On failure the message is the system's cause alone.
Result<void> create_folders(const std::filesystem::path& folder);

// Whether anything exists at `path` (a dangling link counts). Any thread.
bool path_exists(const std::filesystem::path& path);

// The code of read_file's error for a path that is no regular file (a FIFO, a device, a socket,
// a folder), nor a link to one.
inline constexpr std::string_view kNotRegularFile = "not_regular";

// Reads a whole file. Returns nothing when it does not exist (also when a file stands where a
// folder of the path should be); an error when it cannot be read
// ("io", the message "read <path> failed: <cause>"), or kNotRegularFile ("read <path> failed:
// not a regular file") for anything but a regular file or a link to one. The file is opened
// without blocking, so a FIFO or a device never holds the caller.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// Appends `bytes` to `path` in one write and syncs the data before it returns, creating the
// file owner-only (0600) when it is missing; a link is not followed. Any thread; callers
// serialise the appends of one file. A record cut off by a crash can only be the file's last.
Result<void> append_to_file(const std::filesystem::path& path, std::string_view bytes);

// Renames an unparsable file aside to `<name>.corrupt-<unix ms>` and returns the new path.
Result<std::filesystem::path> rename_aside_corrupt(const std::filesystem::path& path,
                                                   std::int64_t now_ms);

// Before a store replaces its unusable file: renames it aside (the new path), or nothing when
// the file is gone already. An error when it could not be renamed and is still there: the
// store then writes nothing, so the user's file is never lost.
inline Result<std::optional<std::filesystem::path>> move_unusable_aside(
    const std::filesystem::path& path, std::int64_t now_ms) {
  auto aside = rename_aside_corrupt(path, now_ms);
  if (aside) {
    return std::optional(std::move(aside).value());
  }
  if (auto still_there = read_file(path); !still_there || still_there->has_value()) {
    return aside.error();
  }
  return std::optional<std::filesystem::path>();
}

}  // namespace quilltap::platform
