#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "util/error_codes.hpp"

namespace quilltap::platform {
namespace {

Error os_error(int err) { return make_error("os", std::strerror(err)); }

// The soft limit of open descriptors before raise_open_file_limit raised it; written once at
// start, before other threads exist, and read by every start of a child.
struct StartLimit {
  bool raised = false;
  rlimit limit{};
};
StartLimit start_limit;

void close_quietly(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

ExitStatus to_exit_status(int code, int si_code) {
  ExitStatus status;
  if (si_code == CLD_EXITED) {
    status.code = code;
  } else {
    status.signal = code;
  }
  return status;
}

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int out_fd, int err_fd, int cancel_read, int cancel_write)
      : pid_(pid), cancel_read_(cancel_read), cancel_write_(cancel_write) {
    fds_[0] = out_fd;
    fds_[1] = err_fd;
  }

  ~LinuxChild() override {
    // A child nobody waited for would stay a zombie; end it rather than leak it.
    {
      std::lock_guard lock(mutex_);
      if (!reaped_) {
        ::kill(-pid_, SIGKILL);
      }
    }
    if (!reaped_) {
      (void)wait();
    }
    close_quietly(fds_[0]);
    close_quietly(fds_[1]);
    close_quietly(cancel_read_);
    close_quietly(cancel_write_);
  }

  int id() const override { return pid_; }

  Result<std::size_t> read(OutputStream stream, std::span<char> buffer) override {
    const int fd = fds_[index(stream)];
    if (fd < 0 || buffer.empty()) {
      return std::size_t{0};
    }
    for (;;) {
      pollfd polled[2] = {{fd, POLLIN, 0}, {cancel_read_, POLLIN, 0}};
      const int ready = ::poll(polled, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        return os_error(errno);
      }
      if (polled[1].revents != 0) {
        return std::size_t{0};
      }
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        return os_error(errno);
      }
      return static_cast<std::size_t>(n);
    }
  }

  void close_stream(OutputStream stream) override { close_quietly(fds_[index(stream)]); }

  void cancel_reads() override {
    const char byte = 1;
    // The pipe is never drained, so one byte keeps every later poll ready.
    (void)!::write(cancel_write_, &byte, 1);
  }

  Result<ExitStatus> wait() override {
    for (;;) {
      auto status = poll_end(0);
      if (!status.ok()) {
        return status.error();
      }
      if (status.value()) {
        return *status.value();
      }
    }
  }

  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      auto status = poll_end(WNOHANG);
      if (!status.ok() || status.value()) {
        return status;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return std::optional<ExitStatus>{};
      }
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }

  void kill() override {
    std::lock_guard lock(mutex_);
    // The group's id cannot be handed out again while a member of the group still lives, so
    // programs the child left behind are reached even after the child has been reaped.
    if (::kill(-pid_, SIGKILL) != 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
    }
  }

 private:
  static int index(OutputStream stream) { return stream == OutputStream::standard_output ? 0 : 1; }

  // Waits (blocking, or not with WNOHANG) for the end without reaping, then reaps under the
  // lock, so `kill` never signals a process id that has been handed to another process.
  Result<std::optional<ExitStatus>> poll_end(int flags) {
    {
      std::lock_guard lock(mutex_);
      if (reaped_) {
        return std::optional<ExitStatus>(status_);
      }
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | flags) != 0) {
      if (errno == EINTR) {
        return std::optional<ExitStatus>{};
      }
      return os_error(errno);
    }
    if (info.si_pid == 0) {
      return std::optional<ExitStatus>{};
    }
    std::lock_guard lock(mutex_);
    if (!reaped_) {
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        continue;
      }
      status_ = to_exit_status(info.si_status, info.si_code);
      reaped_ = true;
    }
    return std::optional<ExitStatus>(status_);
  }

  const pid_t pid_;
  int fds_[2];
  int cancel_read_;
  int cancel_write_;

  std::mutex mutex_;
  // Guarded by mutex_ (reaped_ is also read once without it, in the destructor).
  std::atomic<bool> reaped_ = false;
  ExitStatus status_;
};

// Closes a list of descriptors when the start fails halfway.
struct FdGuard {
  std::vector<int*> fds;
  ~FdGuard() {
    for (int* fd : fds) {
      close_quietly(*fd);
    }
  }
};

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The OS reads each of these texts up to its first NUL, so a NUL would silently cut a prompt or
// a path; such a start is refused instead.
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

// What a child does between vfork and exec, all prepared by the parent: the child shares the
// parent's memory until it execs, so it only makes system calls.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int out_fd;
  int err_fd;
  const char* working_folder;  // nullptr: the parent's
  bool set_limit;
  rlimit limit;
  int error;  // the child's errno when its start failed
};

// Makes `fd` the child's descriptor `target`, open across exec.
bool move_to(int fd, int target) {
  if (fd == target) {
    return ::fcntl(fd, F_SETFD, 0) == 0;
  }
  return ::dup2(fd, target) == target;
}

// The child's side: stdin /dev/null, the two pipes as stdout and stderr, no other descriptor,
// a process group of its own, default signal dispositions and none blocked, the working folder,
// the descriptor limit the parent started with; then exec.
[[noreturn]] void exec_child(ChildPlan& plan) {
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) {
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      (void)::sigaction(number, &action, nullptr);  // fails only for signals libc keeps
    }
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)::setpgid(0, 0);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || !move_to(null, 0) || (null != 0 && ::close(null) != 0) ||
      !move_to(plan.out_fd, 1) || !move_to(plan.err_fd, 2) ||
      // Descriptors this process opened without close-on-exec must not leak into agents.
      ::close_range(3, ~0U, 0) != 0 ||
      (plan.working_folder != nullptr && ::chdir(plan.working_folder) != 0) ||
      (plan.set_limit && ::setrlimit(RLIMIT_NOFILE, &plan.limit) != 0)) {
    plan.error = errno;
    ::_exit(127);
  }
  ::execve(plan.program, plan.argv, plan.envp);
  plan.error = errno;
  ::_exit(127);
}

// Returns once the child has exec'd or failed (then plan.error is set); -1 when vfork failed.
[[gnu::noinline]] pid_t start_child(ChildPlan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) {
    exec_child(plan);
  }
  return pid;
}

class LinuxLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) override {
    if (auto refusal = nul_refusal(spec)) {
      return *refusal;
    }
    std::string program = spec.program;
    if (program.empty()) {
      return os_error(ENOENT);
    }
    if (program.find('/') == std::string::npos) {
      std::optional<std::string> path_value;
      if (spec.environment) {
        if (auto it = spec.environment->find("PATH"); it != spec.environment->end()) {
          path_value = it->second;
        }
      } else {
        path_value = process_environment().get("PATH");
      }
      auto found = find_on_path(program, path_value.value_or("/usr/local/bin:/usr/bin:/bin"));
      if (!found) {
        return os_error(ENOENT);
      }
      program = *found;
    }

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int cancel_pipe[2] = {-1, -1};
    FdGuard guard{
        {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &cancel_pipe[0], &cancel_pipe[1]}};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(cancel_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      return os_error(errno);
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : spec.args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    char** env = environ;
    if (spec.environment) {
      for (const auto& [name, value] : *spec.environment) {
        env_storage.push_back(name + "=" + value);
      }
      for (auto& entry : env_storage) {
        envp.push_back(entry.data());
      }
      envp.push_back(nullptr);
      env = envp.data();
    }

    ChildPlan plan{program.c_str(),
                   argv.data(),
                   env,
                   out_pipe[1],
                   err_pipe[1],
                   spec.working_folder ? spec.working_folder->c_str() : nullptr,
                   start_limit.raised,
                   start_limit.limit,
                   0};
    // With every signal blocked no handler of this process runs on the stack the child shares
    // until the child has set every disposition back to its default.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = start_child(plan);
    const int start_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
      return os_error(start_errno);
    }
    if (plan.error != 0) {
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        continue;
      }
      return os_error(plan.error);
    }
    close_quietly(out_pipe[1]);
    close_quietly(err_pipe[1]);
    auto child =
        std::make_unique<LinuxChild>(pid, out_pipe[0], err_pipe[0], cancel_pipe[0], cancel_pipe[1]);
    out_pipe[0] = err_pipe[0] = cancel_pipe[0] = cancel_pipe[1] = -1;
    return std::unique_ptr<ChildProcess>(std::move(child));
  }
};

// What /proc/<pid>/stat tells of one process.
struct ProcStat {
  char state = '?';
  int group = 0;
  int session = 0;
  std::uint64_t start_ticks = 0;
};

std::optional<ProcStat> read_proc_stat(const std::string& pid) {
  // Not a stream: a process that ends between the open and the read makes the read fail
  // (ESRCH), which a stream buffer would throw.
  auto read = read_file("/proc/" + pid + "/stat");
  if (!read || !read->has_value()) {
    return std::nullopt;
  }
  const std::string& text = **read;
  // The command name in parentheses may hold spaces and parentheses itself.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(text.substr(name_end + 1));
  ProcStat stat;
  std::string skip;
  fields >> stat.state >> skip >> stat.group >> stat.session;
  // tty_nr, tpgid, flags, minflt, cminflt, majflt, cmajflt, utime, stime, cutime, cstime,
  // priority, nice, num_threads, itrealvalue, then starttime.
  for (int i = 0; i < 15; ++i) {
    fields >> skip;
  }
  fields >> stat.start_ticks;
  if (!fields) {
    return std::nullopt;
  }
  return stat;
}

std::string current_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

bool is_pid_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The processes of the marked group that have not ended (zombies count as ended: nobody may
// reap an orphan soon). Nothing at all when the group id now belongs to another group.
std::optional<std::size_t> live_members_of(const ProcessGroupMark& mark) {
  if (mark.group <= 1) {
    return std::nullopt;
  }
  const auto leader = read_proc_stat(std::to_string(mark.group));
  const bool leader_is_ours = leader && leader->start_ticks == mark.start_ticks;
  if (leader && !leader_is_ours) {
    return std::nullopt;
  }
  std::size_t live = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_pid_name(name)) {
      continue;
    }
    const auto stat = read_proc_stat(name);
    if (!stat || stat->group != mark.group) {
      continue;
    }
    // Without the leader, only processes of its session started after it can be of its group.
    if (!leader_is_ours &&
        (stat->session != mark.session || stat->start_ticks < mark.start_ticks)) {
      return std::nullopt;
    }
    if (stat->state != 'Z' && stat->state != 'X') {
      ++live;
    }
  }
  return live;
}

}  // namespace

std::optional<ProcessGroupMark> process_group_mark(int leader) {
  if (leader <= 1) {
    return std::nullopt;
  }
  const auto stat = read_proc_stat(std::to_string(leader));
  if (!stat || stat->group != leader) {
    return std::nullopt;
  }
  return ProcessGroupMark{leader, stat->session, stat->start_ticks, current_boot_id()};
}

std::size_t end_marked_process_group(const ProcessGroupMark& mark,
                                     std::chrono::milliseconds grace) {
  if (mark.boot_id != current_boot_id()) {
    return 0;
  }
  const auto found = live_members_of(mark);
  if (!found || *found == 0) {
    return 0;
  }
  ::kill(-mark.group, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const auto left = live_members_of(mark);
    if (!left || *left == 0) {
      return *found;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-mark.group, SIGKILL);
  return *found;
}

ProcessLauncher& real_process_launcher() {
  static LinuxLauncher launcher;
  return launcher;
}

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    const rlimit before = limit;
    limit.rlim_cur = limit.rlim_max;
    // An unlimited hard limit is still bounded by the kernel's fs.nr_open.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      limit.rlim_cur = 1 << 20;
      if (limit.rlim_cur > limit.rlim_max || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return before.rlim_cur;
      }
    }
    start_limit = {true, before};
  }
  return open_file_limit();
}

std::uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  return limit.rlim_cur;
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view path_value) {
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_value.size()) {
    const std::size_t end = std::min(path_value.find(':', start), path_value.size());
    const std::string_view folder = path_value.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) {
      continue;
    }
    std::string candidate(folder);
    if (candidate.back() != '/') {
      candidate += '/';
    }
    candidate += name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace quilltap::platform
