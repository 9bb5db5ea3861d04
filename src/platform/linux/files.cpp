/*
 * Replaces files so that readers see the old content or the new, never a part: the bytes go to a
 * temporary file in the target's folder, are synced, and are renamed over the target. The write
 * steps go through FileOps, which reports errno values, while the checks around them call the OS
 * directly. Temporary names follow one pattern, which the cleanup parses to find leftovers. Plain
 * reading, appending, folder creation and moving a corrupt file aside complete the set.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/random.hpp"

namespace quilltap::platform {
namespace {

class RealFileOps final : public FileOps {
 public:
  int create_exclusive(const std::filesystem::path& path, int& fd) override {
    // O_EXCL makes an existing name, even a dangling link, fail with EEXIST, so the descriptor
    // belongs to a file made by this call.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd < 0 ? errno : 0;
  }
  int write_all(int fd, std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return errno;
      }
      // A short write is no error; the remaining bytes are tried again.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }
  int sync(int fd) override { return ::fsync(fd) != 0 ? errno : 0; }
  int close(int fd) override { return ::close(fd) != 0 ? errno : 0; }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ::rename(from.c_str(), to.c_str()) != 0 ? errno : 0;
  }
  int remove(const std::filesystem::path& path) override {
    return ::unlink(path.c_str()) != 0 ? errno : 0;
  }
  int sync_folder(const std::filesystem::path& folder) override {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return errno;
    }
    // The errno of fsync is taken before close, which could overwrite it.
    const int rc = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    return rc;
  }
};

constexpr std::size_t kSuffixBytes = 6;
constexpr std::string_view kTempMark = ".tmp-";

std::string random_suffix() {
  unsigned char bytes[kSuffixBytes];
  fill_random(bytes);
  std::string out;
  for (unsigned char b : bytes) {
    out += fmt::format("{:02x}", b);
  }
  return out;
}

// Builds the name that temp_target_of takes apart: "a.json" becomes ".a.json.tmp-0123456789ab".
// The two must change together, or leftovers are no longer recognised.
std::string temp_name_of(std::string_view name, std::string_view suffix) {
  return fmt::format(".{}{}{}", name, kTempMark, suffix);
}

// The `<name>` of `.<name>.tmp-<hex>`, or nothing for any other file name.
std::optional<std::string_view> temp_target_of(std::string_view file_name) {
  // Six random bytes give 12 hex digits, so the shortest match has 19 characters: the dot, one
  // character of name, the 5 of the mark and the 12 digits.
  constexpr std::size_t kDigits = 2 * kSuffixBytes;
  if (file_name.size() < 2 + kTempMark.size() + kDigits || file_name.front() != '.') {
    return std::nullopt;
  }
  const std::string_view digits = file_name.substr(file_name.size() - kDigits);
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  // Drops the leading dot and the digits: ".a.json.tmp-0123456789ab" leaves "a.json.tmp-", and
  // cutting the mark gives "a.json".
  const std::string_view rest = file_name.substr(1, file_name.size() - 1 - kDigits);
  if (!rest.ends_with(kTempMark)) {
    return std::nullopt;
  }
  return rest.substr(0, rest.size() - kTempMark.size());
}

Error io_error(std::string_view step, const std::filesystem::path& path, int err) {
  return make_error("io", fmt::format("{} {} failed: {}", step, path.string(), std::strerror(err)));
}

}  // namespace

FileOps& real_file_ops() {
  static RealFileOps ops;
  return ops;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               FileOps& ops) {
  return write_file_atomic_streamed(
      path, [&](const std::function<void(std::string_view)>& put) { put(bytes); }, ops);
}

Result<void> write_file_atomic_streamed(const std::filesystem::path& path,
                                        const ByteProducer& produce, FileOps& ops) {
  // The temporary file sits beside the target because rename cannot cross file systems; a bare
  // file name means the current folder.
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const auto temp = folder / temp_name_of(path.filename().string(), random_suffix());
  int fd = -1;
  if (const int err = ops.create_exclusive(temp, fd); err != 0) {
    return io_error("create", temp, err);
  }
  // Undoes a failed attempt: closes the descriptor if still open and removes the temporary file.
  // The target is untouched up to the rename.
  const auto fail = [&](std::string_view step, int err) -> Result<void> {
    if (fd >= 0) {
      ops.close(fd);
    }
    ops.remove(temp);
    return io_error(step, path, err);
  };
  // The producer cannot be told to stop, so the first error is kept and its later pieces are
  // dropped.
  int write_err = 0;
  produce([&](std::string_view piece) {
    if (write_err == 0) {
      write_err = ops.write_all(fd, piece);
    }
  });
  if (write_err != 0) {
    return fail("write", write_err);
  }
  // Synced before the rename; otherwise a crash could leave the new name on a file whose data
  // never reached the disk.
  if (const int err = ops.sync(fd); err != 0) {
    return fail("sync", err);
  }
  const int close_err = ops.close(fd);
  // Marks the descriptor as gone even when close failed, so that fail does not close it again.
  fd = -1;
  if (close_err != 0) {
    return fail("close", close_err);
  }
  if (const int err = ops.rename(temp, path); err != 0) {
    return fail("rename", err);
  }
  // The rename is durable only once the folder entry is; a failure here loses nothing.
  ops.sync_folder(folder);
  return {};
}

StaleTempFiles remove_stale_temp_files(const std::filesystem::path& folder,
                                       std::optional<std::string_view> name) {
  StaleTempFiles result;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A folder that cannot be opened or read further ends the loop quietly; what was collected so
  // far is returned.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string file_name = it->path().filename().string();
    const auto target = temp_target_of(file_name);
    // Without a name, leftovers of every target in the folder match; with one, just those of that
    // target.
    if (!target || (name && *target != *name)) {
      continue;
    }
    // Ours are always plain files (created exclusive, never through a link); anything else
    // with a name like ours belongs to someone else.
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    if (::unlink(it->path().c_str()) == 0) {
      // A file that has vanished by now (ENOENT) counts neither as removed nor as an error.
      result.removed.push_back(it->path());
    } else if (errno != ENOENT) {
      result.errors.push_back(io_error("remove", it->path(), errno));
    }
  }
  return result;
}

namespace {

// The end of the links from `path`: each link's target, a relative one taken from the link's
// folder. A missing file ends the walk (a link to a file not made yet gives that file).
Result<std::filesystem::path> follow_links(const std::filesystem::path& path) {
  constexpr int kMaxLinks = 40;
  std::filesystem::path at = path;
  // Forty links may be followed; if the path reached after them is still a link, as in a loop, the
  // result is ELOOP.
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return at;
    }
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) {
      return make_error(std::string(kReplaceWriteFailed), ec.message());
    }
    // "/a/x" linking to "../b/f" gives "/a/../b/f". The ".." is left for the OS to resolve, since
    // "/a" may itself be a link.
    at = target.is_relative() && at.has_parent_path() ? at.parent_path() / target : target;
  }
  return make_error(std::string(kReplaceWriteFailed), std::strerror(ELOOP));
}

}  // namespace

// Links are followed first, so the file at their end is replaced and the links survive; a rename
// onto the given path would replace the link itself.
Result<Replaced> replace_file_keeping_mode(const std::filesystem::path& given,
                                           std::string_view bytes, const ReplaceOptions& options,
                                           FileOps& ops) {
  const auto failure = [](std::string_view code, int err) {
    return make_error(std::string(code), std::strerror(err));
  };
  auto followed = follow_links(given);
  if (!followed) {
    return followed.error();
  }
  Replaced replaced;
  replaced.target = std::move(followed).value();
  const std::filesystem::path& path = replaced.target;
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  struct stat existing {};
  // When stat fails, the struct stays zeroed and the mode steps below are skipped through this
  // flag.
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    return make_error(std::string(kReplaceWriteFailed), "not a regular file");
  }
  if (exists && (existing.st_mode & S_IWUSR) == 0) {
    // The user's way of saying "leave this file alone"; rename would ignore it.
    return failure(kReplaceReadOnly, EACCES);
  }
  // The paths differ when a link was followed. Then the missing folders of its target are made;
  // for a plain path a missing folder makes the create below fail.
  if (!exists && path != given) {
    if (auto made = create_folders(folder); !made) {
      return make_error(std::string(kReplaceWriteFailed), made.error().message);
    }
  }
  // Of a temporary path chosen by the caller just the file name counts, which keeps it in the
  // target's folder for the rename.
  const auto temp = options.temp.empty()
                        ? folder / temp_name_of(path.filename().string(), random_suffix())
                        : folder / options.temp.filename();
  const mode_t old_mode = existing.st_mode & 07777;
  // Clears the group and other bits: 0644 becomes 0600, and 0755 becomes 0700.
  const mode_t new_mode = options.owner_only ? old_mode & ~mode_t{077} : old_mode;
  // A fixed name may be left from an interrupted run and would make the exclusive create fail with
  // EEXIST.
  if (!options.temp.empty()) {
    ops.remove(temp);
  }
  int fd = -1;
  if (const int err = ops.create_exclusive(temp, fd); err != 0) {
    return failure(kReplaceWriteFailed, err);
  }
  const auto fail = [&](std::string_view code, int err) -> Result<Replaced> {
    if (fd >= 0) {
      ops.close(fd);
    }
    ops.remove(temp);
    return failure(code, err);
  };
  // Sets the mode on the descriptor before any content is written, and unlike the mode given to
  // open it is not cut by the umask. A new file keeps the 0600 it was created with.
  if (exists && ::fchmod(fd, new_mode) != 0) {
    return fail(kReplaceWriteFailed, errno);
  }
  if (const int err = ops.write_all(fd, bytes); err != 0) {
    return fail(kReplaceWriteFailed, err);
  }
  if (const int err = ops.sync(fd); err != 0) {
    return fail(kReplaceWriteFailed, err);
  }
  const int close_err = ops.close(fd);
  fd = -1;
  if (close_err != 0) {
    return fail(kReplaceWriteFailed, close_err);
  }
  // A failed rename has its own code, so callers can tell it from a failed write.
  if (const int err = ops.rename(temp, path); err != 0) {
    return fail(kReplaceRenameFailed, err);
  }
  ops.sync_folder(folder);
  // Reported just when bits were really dropped: a 0600 file under owner_only gives nothing.
  if (exists && new_mode != old_mode) {
    replaced.narrowed = std::pair<unsigned, unsigned>(old_mode, new_mode);
  }
  // Clears leftovers of earlier attempts at this target. The file of this call already bears its
  // final name, and cleanup errors do not fail the replacement.
  remove_stale_temp_files(folder, path.filename().string());
  return replaced;
}

Result<void> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) {
    return {};
  }
  // Works up to the nearest existing folder, then creates downwards as the calls return. It stops
  // at a root, which is its own parent, and at a relative path's first part.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parent = create_folders(folder.parent_path()); !parent) {
      return parent;
    }
  }
  // EEXIST is accepted because another process may have made the folder meanwhile; the check below
  // tells a folder from a file of that name.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("io", std::strerror(errno));
  }
  if (!std::filesystem::is_directory(folder, ec)) {
    return make_error("io", std::strerror(ENOTDIR));
  }
  return {};
}

// Looks at the name itself, so a link whose target is missing still counts as existing.
bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait; for the regular
  // file that is read below it changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // ENOTDIR: a file stands where a folder of the path should be, so nothing is there.
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::optional<std::string>{};
    }
    return io_error("read", path, errno);
  }
  struct stat info {};
  // Asks about the opened descriptor, not the path, so the type checked is that of the very file
  // read below.
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    ::close(fd);
    return io_error("read", path, err);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return make_error(std::string(kNotRegularFile),
                      fmt::format("read {} failed: not a regular file", path.string()));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      return io_error("read", path, err);
    }
    if (n == 0) {
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An empty file gives an empty string, which differs from the empty optional of a missing one.
  return std::optional<std::string>{std::move(content)};
}

// With O_APPEND each write lands at the current end of the file, whoever else is appending. On an
// error part of the bytes may already be there.
Result<void> append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return io_error("append", path, errno);
  }
  RealFileOps ops;
  int err = ops.write_all(fd, bytes);
  if (err == 0 && ::fdatasync(fd) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err != 0) {
    return io_error("append", path, err);
  }
  return {};
}

Result<std::filesystem::path> rename_aside_corrupt(const std::filesystem::path& path,
                                                   std::int64_t now_ms) {
  auto target = path;
  // Appends to the name without a separator: "a.json" at 1700 becomes "a.json.corrupt-1700" in the
  // same folder. An existing file of that name would be replaced by the rename.
  target += fmt::format(".corrupt-{}", now_ms);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return io_error("rename", path, errno);
  }
  return target;
}

}  // namespace quilltap::platform
