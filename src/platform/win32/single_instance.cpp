#include "platform/single_instance.hpp"

// The Win32 headers in the order they need each other.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"
#include "platform/win32/win32.hpp"

namespace quilltap::platform {
namespace {

// FNV-1a over the UTF-8 of a path: one name per file, the same in every process.
std::uint64_t hash_of(const std::filesystem::path& path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char byte : path_to_utf8(path.lexically_normal())) {
    hash = (hash ^ byte) * 0x100000001b3ULL;
  }
  return hash;
}

// The instance of the user's own data folder takes the mutex named as its lock file (no
// namespace prefix: the session's own); any other data folder one of its own.
std::wstring mutex_name_of(const std::filesystem::path& lock_path) {
  const std::filesystem::path stem = lock_path.stem();
  if (lock_path.parent_path().lexically_normal() == data_folder().lexically_normal()) {
    return stem.native();
  }
  return stem.native() + win32::wide(fmt::format("-{:016x}", hash_of(lock_path)));
}

std::wstring pipe_name_of(const std::filesystem::path& socket_path) {
  return L"\\\\.\\pipe\\" + socket_path.stem().native() +
         win32::wide(fmt::format("-{:016x}", hash_of(socket_path)));
}

// The lock file itself, locked for as long as the process lives, where no mutex can be made.
InstanceLockResult lock_file(const std::filesystem::path& lock_path) {
  HANDLE file = ::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    file = ::CreateFileW(lock_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) {
    return {InstanceLock::failed, win32::error_text(::GetLastError())};
  }
  OVERLAPPED at{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      return {InstanceLock::already_held, {}};
    }
    return {InstanceLock::failed, win32::error_text(error)};
  }
  // Held open on purpose for the life of the process.
  return {InstanceLock::acquired, {}};
}

// Only the current user may open the pipe.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return;
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.assign(size, '\0');
    const bool have_user = ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    ::CloseHandle(token);
    if (!have_user) {
      return;
    }
    EXPLICIT_ACCESSW entry{};
    entry.grfAccessPermissions = GENERIC_ALL;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
    entry.Trustee.ptstrName =
        static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid);
    if (::SetEntriesInAclW(1, &entry, nullptr, &list_) != ERROR_SUCCESS ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, list_, FALSE)) {
      return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    ready_ = true;
  }
  ~OwnerOnlySecurity() {
    if (list_ != nullptr) {
      ::LocalFree(list_);
    }
  }
  SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

 private:
  std::string user_;
  PACL list_ = nullptr;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

constexpr DWORD kPipeMode =
    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

// Reads one line (without its line feed) of at most 256 bytes from a pipe that has data.
std::optional<std::string> read_line(HANDLE pipe) {
  std::string line;
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (!::ReadFile(pipe, &c, 1, &got, nullptr) || got == 0) {
      return line.empty() ? std::nullopt : std::optional<std::string>(line);
    }
    if (c == '\n') {
      return line;
    }
    if (line.size() >= 256) {
      return std::nullopt;
    }
    line.push_back(c);
  }
}

void write_line(HANDLE pipe, const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  (void)::WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// One instance of the pipe at a time: a start asks, is answered, and the next one connects.
class PipeLineServer final : public LineServer {
 public:
  PipeLineServer(std::wstring name, win32::Handle stop,
                 std::function<std::string(const std::string&)> on_line)
      : name_(std::move(name)), stop_(std::move(stop)), on_line_(std::move(on_line)) {}

  Result<void> start() {
    auto first = make_pipe();
    if (!first) {
      return first.error();
    }
    thread_ =
        std::thread([this, pipe = std::move(first).value()]() mutable { loop(std::move(pipe)); });
    return {};
  }

  ~PipeLineServer() override {
    ::SetEvent(stop_.get());
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  Result<win32::Handle> make_pipe() {
    win32::Handle pipe(::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                          kPipeMode, PIPE_UNLIMITED_INSTANCES, 512, 512, 0,
                                          security_.attributes()));
    if (!pipe.valid()) {
      return make_error("pipe", win32::error_text(::GetLastError()));
    }
    return pipe;
  }

  void loop(win32::Handle pipe) {
    win32::Handle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    for (;;) {
      OVERLAPPED wait{};
      wait.hEvent = connected.get();
      ::ResetEvent(connected.get());
      bool ready = ::ConnectNamedPipe(pipe.get(), &wait) != 0;
      if (!ready) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
          ready = true;
        } else if (error == ERROR_IO_PENDING) {
          HANDLE events[2] = {stop_.get(), connected.get()};
          const DWORD which = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
          if (which != WAIT_OBJECT_0 + 1) {
            ::CancelIoEx(pipe.get(), &wait);
            DWORD ignored = 0;
            ::GetOverlappedResult(pipe.get(), &wait, &ignored, TRUE);
            return;
          }
          DWORD ignored = 0;
          ready = ::GetOverlappedResult(pipe.get(), &wait, &ignored, FALSE) != 0;
        }
      }
      if (ready) {
        serve(pipe.get());
      }
      ::DisconnectNamedPipe(pipe.get());
      if (::WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) {
        return;
      }
    }
  }

  // The pipe is overlapped, so each read and write waits for its own end, a second at most.
  void serve(HANDLE pipe) {
    std::string line;
    win32::Handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const auto transfer = [&](bool write, char* data, DWORD size) -> DWORD {
      OVERLAPPED at{};
      at.hEvent = done.get();
      ::ResetEvent(done.get());
      DWORD moved = 0;
      const BOOL ok = write ? ::WriteFile(pipe, data, size, nullptr, &at)
                            : ::ReadFile(pipe, data, size, nullptr, &at);
      if (!ok && ::GetLastError() != ERROR_IO_PENDING) {
        return 0;
      }
      if (::WaitForSingleObject(done.get(), 1000) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &at);
        ::GetOverlappedResult(pipe, &at, &moved, TRUE);
        return 0;
      }
      return ::GetOverlappedResult(pipe, &at, &moved, FALSE) ? moved : 0;
    };
    for (;;) {
      char c = 0;
      if (transfer(false, &c, 1) != 1) {
        return;
      }
      if (c == '\n') {
        break;
      }
      if (line.size() >= 256) {
        return;
      }
      line.push_back(c);
    }
    std::string answer = on_line_(line) + "\n";
    if (transfer(true, answer.data(), static_cast<DWORD>(answer.size())) != answer.size()) {
      return;
    }
    // Disconnecting drops what the client has not read yet: wait (a second at most) until it
    // has read the answer and closed its end.
    char rest = 0;
    while (transfer(false, &rest, 1) == 1) {
    }
  }

  std::wstring name_;
  win32::Handle stop_;
  std::function<std::string(const std::string&)> on_line_;
  OwnerOnlySecurity security_;
  std::thread thread_;
};

}  // namespace

bool fits_unix_socket_address(const std::filesystem::path&) {
  // The raise channel is a named pipe, whose name is always short enough.
  return true;
}

InstanceLockResult acquire_instance_lock(const std::filesystem::path& lock_path) {
  const DWORD attributes = ::GetFileAttributesW(lock_path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return {InstanceLock::failed, "not a regular file"};
  }
  const std::wstring name = mutex_name_of(lock_path);
  // Never closed: the mutex lives as long as this process.
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) {
    return lock_file(lock_path);
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return {InstanceLock::already_held, {}};
  }
  return {InstanceLock::acquired, {}};
}

bool can_create_entries_in(const std::filesystem::path& folder) {
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return false;
  }
  // The access list decides, and only a try reads it as the system does.
  const auto probe = folder / win32::wide(fmt::format(".probe-{}", ::GetCurrentProcessId()));
  HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  ::CloseHandle(file);
  return true;
}

std::unique_ptr<LineServer> serve_unix_lines(const std::filesystem::path& socket_path,
                                             std::function<std::string(const std::string&)> on_line,
                                             std::string* error) {
  win32::Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop.valid()) {
    if (error) *error = win32::error_text(::GetLastError());
    return nullptr;
  }
  auto server = std::make_unique<PipeLineServer>(pipe_name_of(socket_path), std::move(stop),
                                                 std::move(on_line));
  if (auto started = server->start(); !started) {
    if (error) *error = started.error().message;
    return nullptr;
  }
  return server;
}

std::optional<std::string> ask_unix_line(const std::filesystem::path& socket_path,
                                         const std::string& line) {
  const std::wstring name = pipe_name_of(socket_path);
  if (!::WaitNamedPipeW(name.c_str(), 1000)) {
    return std::nullopt;
  }
  win32::Handle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
  if (!pipe.valid()) {
    return std::nullopt;
  }
  write_line(pipe.get(), line);
  return read_line(pipe.get());
}

}  // namespace quilltap::platform
