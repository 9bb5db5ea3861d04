/*
 * Starts child processes on Windows, captures their output, waits for them and ends them along
 * with what they started. The launcher checks the request, resolves the program, makes the pipes
 * and a job, creates the child suspended, puts it in the job and only then lets it run. The child
 * object it returns owns the process, the job and the read ends of the pipes; its reads share one
 * cancel event, and a flag set by a kill decides how the exit is reported. Apart from that, a
 * running process can be marked by id, creation time and boot, and ended later if it still
 * matches.
 */
#include "platform/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <mutex>

#include "platform/environment.hpp"
#include "platform/random.hpp"
#include "platform/win32/win32.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/search_paths.hpp"
#include "util/error_codes.hpp"

namespace quilltap::platform {
namespace {

// The signal a killed child reports, as a POSIX child killed with SIGKILL does: callers tell a
// kill from an exit by it.
constexpr int kKilledSignal = 9;
// The exit code TerminateJobObject gives the processes it ends.
constexpr UINT kKilledExitCode = 0xC0000000u | 137u;

Error os_error(DWORD error) { return make_error("os", win32::error_text(error)); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Strings reach Win32 as NUL-terminated text, so an argument "a\0b" would be cut to "a" and a NUL
// in a variable would split its entry in the environment block. start() therefore refuses them
// before it creates anything.
std::optional<Error> nul_refusal(const ProcessSpec& spec) {
  const auto refused = [](std::string_view what) {
    return make_error(util::kCodeInvalid, std::string(what) + " contains a NUL character");
  };
  if (has_nul(spec.program)) {
    return refused("the program path");
  }
  for (const auto& arg : spec.args) {
    if (has_nul(arg)) {
      return refused("an argument");
    }
  }
  if (spec.working_folder && has_nul(*spec.working_folder)) {
    return refused("the working folder");
  }
  if (spec.environment) {
    for (const auto& [name, value] : *spec.environment) {
      if (has_nul(name) || has_nul(value)) {
        return refused("an environment variable");
      }
    }
  }
  return std::nullopt;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char, which a UTF-8 byte
           // above 0x7F can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A variable of a child's environment, its name in any case ("Path", "PATH").
std::optional<std::string> variable_of(const std::map<std::string, std::string>& environment,
                                       std::string_view name) {
  // The map is ordered by exact bytes, so a lookup in any case has to walk it. If it holds both
  // "PATH" and "Path", the first in byte order, "PATH", wins.
  for (const auto& [key, value] : environment) {
    if (ascii_iequals(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

bool is_file(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(win32::wide(path).c_str());
  // A folder named like the program does not count, so the search goes on past it.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::string> find_program(std::string_view name, std::string_view path_value,
                                        std::string_view pathext) {
  // A name with a slash, a backslash or a drive colon is a path and not something to search for.
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) {
    return std::nullopt;
  }
  // Any dot counts as an extension: "python3.11" is tried as itself first and then as the full
  // candidate.
  const bool has_extension = name.find('.') != std::string_view::npos;
  for (const auto& candidate : windows::path_candidates(name, path_value, pathext)) {
    if (has_extension) {
      // The name as given first: "node.exe" is found as itself.
      const std::string as_given = candidate.substr(0, candidate.rfind('.'));
      // A candidate "C:\bin\node.exe.EXE" loses its last extension here and is tried as
      // "C:\bin\node.exe".
      if (is_file(as_given)) {
        return as_given;
      }
    }
    if (is_file(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::wstring cmd_exe() {
  wchar_t folder[MAX_PATH] = {};
  const UINT size = ::GetSystemDirectoryW(folder, MAX_PATH);
  // On success the size excludes the NUL; 0 means failure, and MAX_PATH or more is the size a
  // larger buffer would need, with the folder not filled in. Both of those cases take the fixed
  // path.
  std::wstring out = size > 0 && size < MAX_PATH ? std::wstring(folder, size)
                                                 : std::wstring(L"C:\\Windows\\System32");
  return out + L"\\cmd.exe";
}

// The block CreateProcessW takes: "name=value" entries sorted by name without regard to case,
// each ended by a NUL, and one NUL more.
std::wstring environment_block(const std::map<std::string, std::string>& environment) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  for (const auto& [name, value] : environment) {
    entries.emplace_back(win32::wide(name), win32::wide(value));
  }
  // The map's byte order is not enough: it puts "ZED" before "alpha", since 'Z' is 0x5A and 'a' is
  // 0x61, while the block needs "alpha" first.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(
        a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
        [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
  });
  // A=1 and B=2 become nine characters: "A=1", NUL, "B=2", NUL, NUL. The string's own length
  // covers the inner NULs, so it must not be rebuilt from c_str().
  std::wstring block;
  for (const auto& [name, value] : entries) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Gives each pipe of this process its own number, also when several threads start children at
// once; the process id in the name keeps other processes apart.
std::atomic<unsigned> pipe_counter{0};

// A pipe whose read end (ours) is overlapped, so a read can be given up, and whose write end
// (the child's) is inheritable.
Result<std::pair<win32::Handle, win32::Handle>> make_output_pipe() {
  unsigned char salt[8];
  fill_random(salt);
  std::string name = fmt::format("\\\\.\\pipe\\quilltap-out-{}-{}-", ::GetCurrentProcessId(),
                                 pipe_counter.fetch_add(1));
  for (unsigned char b : salt) {
    name += fmt::format("{:02x}", b);
  }
  const std::wstring wide_name = win32::wide(name);
  // A named pipe is used because the anonymous ones of CreatePipe cannot do overlapped reads.
  // FIRST_PIPE_INSTANCE makes the call fail if the name is already taken, and the null security
  // attributes keep the read end from being inherited.
  win32::Handle read_end(::CreateNamedPipeW(
      wide_name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
      0, nullptr));
  if (!read_end.valid()) {
    return os_error(::GetLastError());
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Opening the name connects the pipe, so no ConnectNamedPipe is needed. Without
  // FILE_FLAG_OVERLAPPED the child gets an ordinary synchronous handle, as programs expect of
  // their standard output.
  win32::Handle write_end(::CreateFileW(wide_name.c_str(), GENERIC_WRITE, 0, &inherit,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write_end.valid()) {
    return os_error(::GetLastError());
  }
  return std::make_pair(std::move(read_end), std::move(write_end));
}

class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(DWORD id, win32::Handle process, win32::Handle job, win32::Handle out,
               win32::Handle err)
      : id_(id),
        process_(std::move(process)),
        job_(std::move(job)),
        cancel_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    streams_[0].pipe = std::move(out);
    streams_[1].pipe = std::move(err);
    for (auto& stream : streams_) {
      stream.done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }
  }

  // What is left of the child's job (programs it started and left running) ends with it.
  ~WindowsChild() override = default;

  int id() const override { return static_cast<int>(id_); }

  // Returns the bytes read, or 0 when the stream has ended, was closed or reads were cancelled; a
  // caller cannot tell these apart from the result. Each stream has a single completion event, so
  // it takes one read at a time, but the two streams can be read from two threads.
  Result<std::size_t> read(OutputStream which, std::span<char> buffer) override {
    Stream& stream = streams_[which == OutputStream::standard_output ? 0 : 1];
    if (!stream.pipe.valid() || ::WaitForSingleObject(cancel_.get(), 0) == WAIT_OBJECT_0) {
      return std::size_t{0};
    }
    OVERLAPPED at{};
    at.hEvent = stream.done.get();
    ::ResetEvent(stream.done.get());
    // ReadFile takes a 32-bit count, so one call reads at most 1 MiB (1u << 20); a larger buffer
    // is just filled in part.
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 20));
    // A read that completes at once also sets the event in the OVERLAPPED, so success and
    // ERROR_IO_PENDING both go on to the same wait below.
    if (!::ReadFile(stream.pipe.get(), buffer.data(), size, nullptr, &at)) {
      const DWORD error = ::GetLastError();
      // The pipe breaks once all write ends are closed and its data is drained: the normal end of
      // output, not an error.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
        return std::size_t{0};
      }
      if (error != ERROR_IO_PENDING) {
        return os_error(error);
      }
    }
    HANDLE events[2] = {stream.done.get(), cancel_.get()};
    // When both events are set, the lower index is reported, so data that has already arrived is
    // delivered before a cancel is honoured.
    const DWORD which_event = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
    DWORD got = 0;
    // The system may still write to the buffer and to the OVERLAPPED on this stack frame until the
    // cancelled read has finished. The waiting GetOverlappedResult (TRUE) must therefore come
    // before the return.
    if (which_event != WAIT_OBJECT_0) {
      ::CancelIoEx(stream.pipe.get(), &at);
      ::GetOverlappedResult(stream.pipe.get(), &at, &got, TRUE);
      return std::size_t{0};
    }
    if (!::GetOverlappedResult(stream.pipe.get(), &at, &got, FALSE)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ||
          error == ERROR_OPERATION_ABORTED) {
        return std::size_t{0};
      }
      return os_error(error);
    }
    return std::size_t{got};
  }

  void close_stream(OutputStream which) override {
    streams_[which == OutputStream::standard_output ? 0 : 1].pipe.reset();
  }

  // The event is manual-reset and nothing resets it: it wakes a blocked read on either stream, and
  // all later reads return 0 as well.
  void cancel_reads() override { ::SetEvent(cancel_.get()); }

  // Waits for the child alone, not for its job: programs it started may still be running and
  // holding the output pipes open.
  Result<ExitStatus> wait() override {
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
      return os_error(::GetLastError());
    }
    return status();
  }

  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit) override {
    // A negative limit becomes 0, a plain poll. The upper bound is 4294967294 ms, one below
    // INFINITE, so that a huge limit does not turn into an endless wait.
    const DWORD waited = ::WaitForSingleObject(
        process_.get(), static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1)));
    if (waited == WAIT_TIMEOUT) {
      return std::optional<ExitStatus>{};
    }
    if (waited != WAIT_OBJECT_0) {
      return os_error(::GetLastError());
    }
    auto ended = status();
    if (!ended) {
      return ended.error();
    }
    return std::optional<ExitStatus>{ended.value()};
  }

  void kill() override {
    // Set before the job is ended, so a thread that wakes in wait() because of this kill already
    // sees the flag.
    killed_ = true;
    // The job holds the child and everything it started, also after the child has ended.
    if (!::TerminateJobObject(job_.get(), kKilledExitCode)) {
      ::TerminateProcess(process_.get(), kKilledExitCode);
    }
  }

 private:
  // Call only once the process handle is signalled, as both waits do; until then the exit code
  // reads as STILL_ACTIVE.
  Result<ExitStatus> status() {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) {
      return os_error(::GetLastError());
    }
    ExitStatus out;
    // Both conditions are needed: a child that had already exited with 3 when kill() ended its
    // leftovers still reports code 3, not a signal.
    if (killed_ && code == kKilledExitCode) {
      out.signal = kKilledSignal;
    } else {
      // Codes above 0x7FFFFFFF turn negative: an access violation, 0xC0000005, is reported as
      // -1073741819.
      out.code = static_cast<int>(code);
    }
    return out;
  }

  struct Stream {
    win32::Handle pipe;
    win32::Handle done;
  };

  DWORD id_;
  win32::Handle process_;
  win32::Handle job_;
  win32::Handle cancel_;
  Stream streams_[2];
  std::atomic<bool> killed_{false};
};

class WindowsLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) override {
    if (auto refusal = nul_refusal(spec)) {
      return *refusal;
    }
    std::string program = spec.program;
    if (program.empty()) {
      return os_error(ERROR_FILE_NOT_FOUND);
    }
    if (program.find_first_of("/\\") == std::string::npos) {
      const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
        // A given environment replaces ours for the lookup too: if it has no PATH, the search gets
        // an empty one and does not fall back to this process's PATH.
        return spec.environment ? variable_of(*spec.environment, name)
                                : process_environment().get(name);
      };
      auto found =
          find_program(program, lookup("PATH").value_or(""), lookup("PATHEXT").value_or(""));
      if (!found) {
        return os_error(ERROR_FILE_NOT_FOUND);
      }
      program = *found;
    }
    const std::wstring shell = cmd_exe();
    auto line = windows::build_start_command_line(win32::narrow(shell), program, spec.args);
    if (!line) {
      return line.error();
    }
    // A batch script runs through cmd.exe, which CreateProcessW then starts itself.
    const std::wstring application =
        windows::is_batch_script(program) ? shell : win32::wide(program);
    // Must stay a mutable string: CreateProcessW may write to the command line buffer it is given.
    std::wstring command_line = win32::wide(line.value());

    auto out = make_output_pipe();
    if (!out) {
      return out.error();
    }
    auto err = make_output_pipe();
    if (!err) {
      return err.error();
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // The child's standard input is the NUL device, so a program that reads it gets end of file at
    // once instead of waiting.
    win32::Handle null(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null.valid()) {
      return os_error(::GetLastError());
    }

    // Only these three handles reach the child, whatever else of ours is inheritable.
    HANDLE inherited[3] = {null.get(), out.value().second.get(), err.value().second.get()};
    // The first call is expected to fail; it only reports how many bytes the list needs.
    SIZE_T attribute_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::string attribute_buffer(attribute_size, '\0');
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) {
      return os_error(::GetLastError());
    }
    // Declared after the buffer, so the list is deleted before the memory it lives in is freed, on
    // each way out from here.
    struct AttributeListGuard {
      LPPROC_THREAD_ATTRIBUTE_LIST list;
      ~AttributeListGuard() { ::DeleteProcThreadAttributeList(list); }
    } attribute_guard{attributes};
    // The list keeps a pointer to the array and does not copy it, so the array has to outlive the
    // CreateProcessW call.
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof(inherited), nullptr, nullptr)) {
      return os_error(::GetLastError());
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited[0];
    startup.StartupInfo.hStdOutput = inherited[1];
    startup.StartupInfo.hStdError = inherited[2];
    startup.lpAttributeList = attributes;

    std::wstring block;
    if (spec.environment) {
      block = environment_block(*spec.environment);
    }
    const std::wstring folder = spec.working_folder ? win32::wide(*spec.working_folder) : L"";

    // The job exists before the child runs (it starts suspended), so nothing it starts escapes
    // the job, and closing the job's last handle (at the latest when this process ends) ends
    // them all.
    win32::Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) {
      return os_error(::GetLastError());
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof(limits));

    PROCESS_INFORMATION started{};
    // CREATE_UNICODE_ENVIRONMENT tells the system that the block is UTF-16, and without
    // EXTENDED_STARTUPINFO_PRESENT the handle list would not be used.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP;
    // Handle inheritance must be TRUE even with a handle list, which only narrows it. A null
    // environment or folder gives the child this process's own.
    if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                          spec.environment ? block.data() : nullptr,
                          spec.working_folder ? folder.c_str() : nullptr, &startup.StartupInfo,
                          &started)) {
      return os_error(::GetLastError());
    }
    win32::Handle process(started.hProcess);
    win32::Handle thread(started.hThread);
    // If this fails, the child is still suspended and would stay so for good, hence the
    // TerminateProcess. The error is saved first because that call can overwrite it.
    if (!::AssignProcessToJobObject(job.get(), process.get())) {
      const DWORD error = ::GetLastError();
      ::TerminateProcess(process.get(), 1);
      return os_error(error);
    }
    ::ResumeThread(thread.get());
    // Only the read ends move into the child object. Our copies of the write ends close when this
    // function returns; if they stayed open, reads would not see the pipe break after the child
    // ends.
    return std::unique_ptr<ChildProcess>(
        std::make_unique<WindowsChild>(started.dwProcessId, std::move(process), std::move(job),
                                       std::move(out.value().first), std::move(err.value().first)));
  }
};

// The system's start, in 100 ns units since 1601, rounded to 10 s: the same for every process
// of one boot.
std::string current_boot_id() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const std::uint64_t now_units =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // Milliseconds times 10000 gives the 100 ns units of FILETIME.
  const std::uint64_t since_boot = ::GetTickCount64() * 10000ULL;
  constexpr std::uint64_t kTenSeconds = 100000000ULL;
  // Adding half a step before the division rounds to the nearest one: 126 s is 1260000000 units
  // and gives 13, while 124 s gives 12.
  return std::to_string((now_units - since_boot + kTenSeconds / 2) / kTenSeconds);
}

// Windows reuses process ids, so the creation time is what tells a marked process from a later one
// with the same id.
std::optional<std::uint64_t> creation_time_of(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

std::optional<ProcessGroupMark> process_group_mark(int leader) {
  if (leader <= 0) {
    return std::nullopt;
  }
  win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                      static_cast<DWORD>(leader)));
  // An ended process can still be opened by id while someone holds a handle to it; its handle is
  // then signalled, and it gets no mark.
  if (!process.valid() || ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
    return std::nullopt;
  }
  const auto created = creation_time_of(process.get());
  if (!created) {
    return std::nullopt;
  }
  return ProcessGroupMark{leader, 0, *created, current_boot_id()};
}

std::size_t end_marked_process_group(const ProcessGroupMark& mark,
                                     std::chrono::milliseconds grace) {
  // Windows has no process groups to signal: the marked process is ended when it is still the
  // one that was marked (same boot, same creation time). What it started went with its job.
  if (mark.boot_id != current_boot_id() || mark.group <= 0) {
    return 0;
  }
  // While this handle is open the id cannot pass to another process, so the one checked below is
  // the one that is ended.
  win32::Handle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                    static_cast<DWORD>(mark.group)));
  // If the creation time cannot be read, the empty optional compares unequal to the mark and the
  // process is left alone.
  if (!process.valid() || ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0 ||
      creation_time_of(process.get()) != mark.start_ticks) {
    return 0;
  }
  // No signal asks a windowless process to finish on its own, so it is ended at once.
  ::TerminateProcess(process.get(), kKilledExitCode);
  ::WaitForSingleObject(process.get(), static_cast<DWORD>(grace.count()));
  return 1;
}

ProcessLauncher& real_process_launcher() {
  // Built on first use and shared by all callers; it holds no state, and each start() works on its
  // own locals.
  static WindowsLauncher launcher;
  return launcher;
}

// Windows has no limit of open descriptors to raise; 0 says so.
std::uint64_t raise_open_file_limit() { return 0; }
std::uint64_t open_file_limit() { return 0; }

std::optional<std::string> find_on_path(std::string_view name, std::string_view path_value) {
  // PATH comes from the caller but PATHEXT from this process, whereas start() takes both from the
  // child's environment when one is given.
  return find_program(name, path_value, process_environment().get("PATHEXT").value_or(""));
}

}  // namespace quilltap::platform
