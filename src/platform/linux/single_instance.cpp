/*
 * Holds a per-file process lock by means of flock, and exchanges single lines of text over a Unix
 * stream socket between processes of one user. The server's thread accepts one client at a time,
 * reads a line, passes it to the callback and sends back the returned line. The asking side
 * connects, writes its line and waits for the answer. Both sides use the same address, read and
 * write helpers, so a newline ends the text in either direction.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace quilltap::platform {
namespace {

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // An equal length is refused too, since the closing NUL must fit: with the 108-byte sun_path of
  // Linux, 107 characters pass and 108 do not.
  if (text.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Reads one line (without the newline) or until `deadline_ms` passes.
std::optional<std::string> read_line(int fd, int deadline_ms) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, deadline_ms);
    if (ready <= 0) {
      return std::nullopt;
    }
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // A peer that closes without a newline still delivers what it sent as a line. With no text
      // there is nothing to return, unlike a bare newline, which gives an empty string.
      return line.empty() ? std::nullopt : std::optional<std::string>(line);
    }
    if (c == '\n') {
      return line;
    }
    // Bounds the memory a peer can make us use: 256 characters and then a newline are accepted, a
    // 257th character drops the whole line.
    if (line.size() >= 256) {
      return std::nullopt;
    }
    line.push_back(c);
  }
}

void write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL makes a peer that hung up show as an error here; a SIGPIPE would by default end
    // the process. The call may also take only part of the text, hence the loop.
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Owns the listening socket, both ends of the wake pipe and the socket file, and releases them all
// on destruction.
class UnixLineServer final : public LineServer {
 public:
  UnixLineServer(int fd, int wake_read, int wake_write, std::filesystem::path path,
                 std::function<std::string(const std::string&)> on_line)
      : fd_(fd),
        wake_read_(wake_read),
        wake_write_(wake_write),
        path_(std::move(path)),
        on_line_(std::move(on_line)) {
    // Started in the body, when the members that the loop reads are already initialised.
    thread_ = std::thread([this] { loop(); });
  }
  ~UnixLineServer() override {
    const char stop = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write_, &stop, 1);
    // The byte in the pipe ends the loop's endless poll. The join must come before the closes, or
    // the thread could still use descriptors whose numbers have been given to something else. It
    // also waits for a callback in progress.
    thread_.join();
    ::close(fd_);
    ::close(wake_read_);
    ::close(wake_write_);
    ::unlink(path_.c_str());
  }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      // Checked before the listening socket, so a stop request wins over clients still queued.
      if (fds[1].revents != 0) {
        return;
      }
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        continue;
      }
      // Only the same user may talk to us; the socket file is 0600 but check the peer too.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
          cred.uid == ::geteuid()) {
        if (auto line = read_line(client, 1000)) {
          // The callback runs on the server thread, so other clients wait until it returns.
          write_line(client, on_line_(*line));
        }
      }
      ::close(client);
    }
  }

  int fd_;
  int wake_read_;
  int wake_write_;
  std::filesystem::path path_;
  std::function<std::string(const std::string&)> on_line_;
  std::thread thread_;
};

}  // namespace

bool fits_unix_socket_address(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  return fill_address(socket_path, address);
}

InstanceLockResult acquire_instance_lock(const std::filesystem::path& lock_path) {
  // Non-blocking, so a FIFO in its place cannot hold the start.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    // flock needs no write access, so a lock file we may only read can still be locked.
    fd = ::open(lock_path.c_str(), O_RDONLY | kFlags);
  }
  if (fd < 0) {
    return {InstanceLock::failed, std::strerror(errno)};
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return {InstanceLock::failed, "not a regular file"};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may overwrite errno, which tells a lock held elsewhere from a real
    // failure.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return {InstanceLock::already_held, {}};
    }
    return {InstanceLock::failed, std::strerror(err)};
  }
  // Held open on purpose for the life of the process.
  return {InstanceLock::acquired, {}};
}

// Adding an entry to a folder takes both write and search permission; AT_EACCESS tests them for
// the effective user, as the real operation would.
bool can_create_entries_in(const std::filesystem::path& folder) {
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::unique_ptr<LineServer> serve_unix_lines(const std::filesystem::path& socket_path,
                                             std::function<std::string(const std::string&)> on_line,
                                             std::string* error) {
  sockaddr_un address{};
  if (!fill_address(socket_path, address)) {
    if (error) *error = "socket path too long";
    return nullptr;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return nullptr;
  }
  ::unlink(socket_path.c_str());
  // The umask makes the socket file owner-only from the moment it exists.
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Kept so that the later calls cannot replace the cause of a failed bind.
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    if (error) *error = std::strerror(bound != 0 ? bind_errno : errno);
    ::close(fd);
    return nullptr;
  }
  ::chmod(socket_path.c_str(), 0600);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<UnixLineServer>(fd, wake[0], wake[1], socket_path, std::move(on_line));
}

std::optional<std::string> ask_unix_line(const std::filesystem::path& socket_path,
                                         const std::string& line) {
  sockaddr_un address{};
  if (!fill_address(socket_path, address)) {
    return std::nullopt;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::nullopt;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // A failed send is not reported here; it shows only as a missing answer below.
  write_line(fd, line);
  auto answer = read_line(fd, 1000);
  ::close(fd);
  return answer;
}

}  // namespace quilltap::platform
