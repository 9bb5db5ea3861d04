/*
 * Replaces files by writing a temporary one beside the target, flushing and closing it, then
 * renaming it over the target, so a failure before the rename leaves the old content in place.
 * Both replacing functions do these steps through FileOps, while reading, appending, renaming
 * aside and clean-up call the system directly. Temporary names follow one pattern that the
 * clean-up recognises later, so the function that makes them and the one that parses them must
 * change together. Win32 errors are turned into errno values, and most error texts are made from
 * those.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "platform/permissions.hpp"
#include "platform/random.hpp"
#include "platform/utf8_path.hpp"
#include "platform/win32/win32.hpp"

namespace quilltap::platform {
namespace {

// Call it right after the failing call, since a later system call may overwrite the thread's last
// error.
int last_errno() { return win32::errno_of(::GetLastError()); }

// The handle is only borrowed: the descriptor still owns it, so it must not be passed to
// CloseHandle.
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Returns 0 or an errno value. WriteFile counts in 32 bits, so larger input is cut into chunks of
// at most 1 GiB: 2.5 GiB goes out as 1, 1 and 0.5 when each call writes its whole chunk. Empty
// input succeeds without a call.
int write_handle(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      return last_errno();
    }
    bytes.remove_prefix(written);
  }
  return 0;
}

// The file system's own attributes of `path` itself (a link is not followed).
std::optional<DWORD> attributes_of(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return std::nullopt;
  }
  return attributes;
}

// Each operation returns 0 or an errno value. The class has no state, so one instance serves all
// callers.
class RealFileOps final : public FileOps {
 public:
  int create_exclusive(const std::filesystem::path& path, int& fd) override {
    // CREATE_NEW fails on any existing name, a link among them, so nothing is followed; the
    // file takes the access list of its folder (owner-only for ours).
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      fd = -1;
      return last_errno();
    }
    // From here the descriptor owns the handle, and closing the descriptor closes both. If no
    // descriptor is free, the handle still has to be closed directly.
    fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
      ::CloseHandle(handle);
      return EMFILE;
    }
    return 0;
  }
  int write_all(int fd, std::string_view bytes) override {
    return write_handle(handle_of(fd), bytes);
  }
  int sync(int fd) override { return ::FlushFileBuffers(handle_of(fd)) ? 0 : last_errno(); }
  int close(int fd) override { return ::_close(fd) == 0 ? 0 : errno; }
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails, so the callers put the temporary
  // file in the target's own folder.
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // WRITE_THROUGH: the call returns once the new name is on the disk.
    return ::MoveFileExW(from.c_str(), to.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : last_errno();
  }
  int remove(const std::filesystem::path& path) override {
    return ::DeleteFileW(path.c_str()) ? 0 : last_errno();
  }
  // The rename above is already durable; a folder cannot be flushed on its own here.
  int sync_folder(const std::filesystem::path&) override { return 0; }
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

// For "a.json" and the suffix "0123456789ab" this gives ".a.json.tmp-0123456789ab".
std::string temp_name_of(std::string_view name, std::string_view suffix) {
  return fmt::format(".{}{}{}", name, kTempMark, suffix);
}

// Reverses temp_name_of: returns the target's name, or nothing when the name does not fit the
// pattern. The result is a view into `file_name` and must not outlive it.
std::optional<std::string_view> temp_target_of(std::string_view file_name) {
  constexpr std::size_t kDigits = 2 * kSuffixBytes;
  // The shortest match has 19 bytes: the dot, one byte of name, the 5 of the mark and 12 digits,
  // as in ".a.tmp-0123456789ab".
  if (file_name.size() < 2 + kTempMark.size() + kDigits || file_name.front() != '.') {
    return std::nullopt;
  }
  const std::string_view digits = file_name.substr(file_name.size() - kDigits);
  for (char c : digits) {
    // Only lower-case digits count, because random_suffix() writes no others.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  // Drops the leading dot and the digits, which leaves "a.tmp-" in that example; taking off the
  // mark then leaves "a".
  const std::string_view rest = file_name.substr(1, file_name.size() - 1 - kDigits);
  if (!rest.ends_with(kTempMark)) {
    return std::nullopt;
  }
  return rest.substr(0, rest.size() - kTempMark.size());
}

Error io_error(std::string_view step, const std::filesystem::path& path, int err) {
  return make_error("io",
                    fmt::format("{} {} failed: {}", step, path_to_utf8(path), std::strerror(err)));
}

}  // namespace

FileOps& real_file_ops() {
  static RealFileOps ops;
  return ops;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               FileOps& ops) {
  // The single piece goes through the streamed version, so both share the same steps and error
  // handling.
  return write_file_atomic_streamed(
      path, [&](const std::function<void(std::string_view)>& put) { put(bytes); }, ops);
}

Result<void> write_file_atomic_streamed(const std::filesystem::path& path,
                                        const ByteProducer& produce, FileOps& ops) {
  // A bare file name has no parent, so the current folder is named outright.
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const auto temp =
      folder / path_from_utf8(temp_name_of(path_to_utf8(path.filename()), random_suffix()));
  int fd = -1;
  if (const int err = ops.create_exclusive(temp, fd); err != 0) {
    return io_error("create", temp, err);
  }
  // Close comes before remove because the real operations open the file without sharing, and
  // Windows does not delete it while such a handle is open. The error names the target, not the
  // temporary file.
  const auto fail = [&](std::string_view step, int err) -> Result<void> {
    if (fd >= 0) {
      ops.close(fd);
    }
    ops.remove(temp);
    return io_error(step, path, err);
  };
  int write_err = 0;
  produce([&](std::string_view piece) {
    // The producer cannot be stopped, so after the first failure its later pieces are dropped and
    // that first error is kept.
    if (write_err == 0) {
      write_err = ops.write_all(fd, piece);
    }
  });
  if (write_err != 0) {
    return fail("write", write_err);
  }
  // The flush must come before the rename; otherwise the new name could reach the disk ahead of
  // the content.
  if (const int err = ops.sync(fd); err != 0) {
    return fail("sync", err);
  }
  const int close_err = ops.close(fd);
  // Cleared even when the close failed, so that `fail` does not close the same descriptor twice.
  fd = -1;
  if (close_err != 0) {
    return fail("close", close_err);
  }
  if (const int err = ops.rename(temp, path); err != 0) {
    return fail("rename", err);
  }
  ops.sync_folder(folder);
  return {};
}

StaleTempFiles remove_stale_temp_files(const std::filesystem::path& folder,
                                       std::optional<std::string_view> name) {
  StaleTempFiles result;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A folder that cannot be opened sets `ec` at once, so the loop does not run and the result
  // stays empty.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string file_name = path_to_utf8(it->path().filename());
    const auto target = temp_target_of(file_name);
    // With a `name`, only the leftovers of that one target are taken; without it, those of every
    // target.
    if (!target || (name && *target != *name)) {
      continue;
    }
    // Ours are always plain files; a folder or a reparse point with such a name is not.
    const auto attributes = attributes_of(it->path());
    if (!attributes ||
        (*attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      continue;
    }
    // A file that has vanished in the meantime is neither listed as removed nor reported as an
    // error.
    if (::DeleteFileW(it->path().c_str())) {
      result.removed.push_back(it->path());
    } else if (const int err = last_errno(); err != ENOENT) {
      result.errors.push_back(io_error("remove", it->path(), err));
    }
  }
  return result;
}

namespace {

// The file a link (a symbolic link or a junction) ends at, as the system resolves it; the path
// itself when it is no link. A link whose end does not exist cannot be resolved here.
Result<std::filesystem::path> follow_links(const std::filesystem::path& path) {
  const auto attributes = attributes_of(path);
  if (!attributes || (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return path;
  }
  // Asks for no access rights, since only the name is wanted; BACKUP_SEMANTICS is needed to open a
  // folder. No flag keeps the link itself open, so the system follows it to its end.
  win32::Handle file(::CreateFileW(path.c_str(), 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) {
    return make_error(std::string(kReplaceWriteFailed), std::strerror(last_errno()));
  }
  std::wstring target(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::GetFinalPathNameByHandleW(file.get(), target.data(),
                                                   static_cast<DWORD>(target.size()), 0);
    if (size == 0) {
      return make_error(std::string(kReplaceWriteFailed), std::strerror(last_errno()));
    }
    // A result smaller than the buffer is the length of the path; otherwise it is the size needed,
    // and the call is repeated with a larger buffer.
    if (size < target.size()) {
      target.resize(size);
      break;
    }
    target.resize(size + 1);
  }
  return std::filesystem::path(target);
}

}  // namespace

Result<Replaced> replace_file_keeping_mode(const std::filesystem::path& given,
                                           std::string_view bytes, const ReplaceOptions& options,
                                           FileOps& ops) {
  const auto failure = [](std::string_view code, int err) {
    return make_error(std::string(code), std::strerror(err));
  };
  // Resolving first makes the rename replace the file the link ends at and leaves the link in
  // place.
  auto followed = follow_links(given);
  if (!followed) {
    return followed.error();
  }
  Replaced replaced;
  replaced.target = std::move(followed).value();
  const std::filesystem::path& path = replaced.target;
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const auto existing = attributes_of(path);
  if (existing && (*existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return make_error(std::string(kReplaceWriteFailed), "not a regular file");
  }
  if (existing && (*existing & FILE_ATTRIBUTE_READONLY) != 0) {
    // The user's way of saying "leave this file alone"; a rename would replace it anyway.
    return failure(kReplaceReadOnly, EACCES);
  }
  const auto temp =
      options.temp.empty()
          ? folder / path_from_utf8(temp_name_of(path_to_utf8(path.filename()), random_suffix()))
          : folder / options.temp.filename();
  if (!options.temp.empty()) {
    // A given name is the same on each call, so a leftover of an earlier run would make the
    // exclusive create fail.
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
  // Done before the rename, so the new content does not appear under the target's name with wider
  // access.
  if (options.owner_only) {
    if (auto restricted = restrict_to_owner(temp); !restricted) {
      return fail(kReplaceWriteFailed, EACCES);
    }
  }
  if (const int err = ops.rename(temp, path); err != 0) {
    return fail(kReplaceRenameFailed, err);
  }
  // Runs after the new file is in place. Its result is ignored, because a leftover that cannot be
  // removed does not undo the replacement.
  remove_stale_temp_files(folder, path_to_utf8(path.filename()));
  return replaced;
}

// Creates missing parents first by calling itself, up to the nearest folder that exists. Folders
// already made stay when a later one fails.
Result<void> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) {
    return {};
  }
  // A root is its own parent, so the comparison ends the recursion there.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parent = create_folders(folder.parent_path()); !parent) {
      return parent;
    }
  }
  if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return make_error("io", std::strerror(last_errno()));
  }
  // ERROR_ALREADY_EXISTS covers both a folder made by someone else meanwhile and a file of that
  // name; this check tells them apart.
  if (!std::filesystem::is_directory(folder, ec)) {
    return make_error("io", std::strerror(ENOTDIR));
  }
  return {};
}

// Looks at the name itself, so a link whose end is missing still counts as existing.
bool path_exists(const std::filesystem::path& path) { return attributes_of(path).has_value(); }

// A missing file is a success that holds an empty optional, distinct from an empty file, which
// gives an empty string.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  const auto attributes = attributes_of(path);
  if (!attributes) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_DIRECTORY) {
      return std::optional<std::string>{};
    }
    return io_error("read", path, win32::errno_of(error));
  }
  const auto not_regular = [&] {
    return make_error(std::string(kNotRegularFile),
                      fmt::format("read {} failed: not a regular file", path_to_utf8(path)));
  };
  if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return not_regular();
  }
  win32::Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    // The file may have been deleted since its attributes were read, which counts as missing too.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::string>{};
    }
    return io_error("read", path, win32::errno_of(error));
  }
  // A device or a pipe under a file's name is no file to read to its end.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return not_regular();
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return io_error("read", path, last_errno());
    }
    if (got == 0) {
      break;
    }
    content.append(buffer, got);
  }
  return std::optional<std::string>{std::move(content)};
}

// The bytes are flushed before success is reported. After a failure, whatever was already written
// stays in the file.
Result<void> append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  // FILE_APPEND_DATA alone: every write lands at the end; a link is opened, never followed.
  win32::Handle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                   OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    return io_error("append", path, last_errno());
  }
  int err = write_handle(file.get(), bytes);
  if (err == 0 && !::FlushFileBuffers(file.get())) {
    err = last_errno();
  }
  if (err != 0) {
    return io_error("append", path, err);
  }
  return {};
}

Result<std::filesystem::path> rename_aside_corrupt(const std::filesystem::path& path,
                                                   std::int64_t now_ms) {
  auto target = path;
  target += fmt::format(".corrupt-{}", now_ms);
  // Without the replace flag this fails when the target name is taken, so an earlier copy set
  // aside is not overwritten.
  if (!::MoveFileExW(path.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return io_error("rename", path, last_errno());
  }
  return target;
}

}  // namespace quilltap::platform
