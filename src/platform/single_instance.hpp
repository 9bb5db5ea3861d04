#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quilltap::platform {

enum class InstanceLock { acquired, already_held, failed };

struct InstanceLockResult {
  InstanceLock state = InstanceLock::failed;
  // Why it failed: the system's error text, or "not a regular file".
  std::string reason;
};

// Takes the per-user instance lock file `lock_path` (created 0600 when missing) and keeps it for
// the life of the process; the kernel releases it at exit, so a crash leaves no stale lock. A
// file that exists but cannot be opened for writing is locked through a read-only descriptor
// (flock needs no more). Anything but a regular file there (a folder, a FIFO, a link) fails.
InstanceLockResult acquire_instance_lock(const std::filesystem::path& lock_path);

// True when this process may create entries in the existing folder `folder` (write and search
// access, on a file system mounted for writing).
bool can_create_entries_in(const std::filesystem::path& folder);

// True when `socket_path` fits the address of a Unix socket (at most 107 bytes here). Pure.
bool fits_unix_socket_address(const std::filesystem::path& socket_path);

// A Unix stream socket (0600) on which later starts ask this instance to raise its window.
// Each connection sends one line; `on_line` returns the one-line answer. Served on its own thread
// until the object is destroyed. Any stale socket file is replaced (only call this while holding
// the instance lock).
class LineServer {
 public:
  virtual ~LineServer() = default;
};
std::unique_ptr<LineServer> serve_unix_lines(const std::filesystem::path& socket_path,
                                             std::function<std::string(const std::string&)> on_line,
                                             std::string* error);

// Connects to `socket_path`, sends `line` and returns the answer line; nothing when no server
// answers within a second.
std::optional<std::string> ask_unix_line(const std::filesystem::path& socket_path,
                                         const std::string& line);

}  // namespace quilltap::platform
