// The single-instance lock of the built binary when the data folder cannot hold it: a folder in
// the lock file's place, a data folder owned by another user, a read-only HOME (a read-only
// bind mount in a mount namespace of the start's own) and a lock file that cannot be written.
// Two starts on one data folder still meet one lock (in the data folder, read-only, or in
// $XDG_RUNTIME_DIR), and with no lock anywhere the start is refused with exit code 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/app_process.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::BackgroundCommand;
using testing_support::NetnsLab;
using testing_support::wait_until;

// Starts the built binary on home folders prepared so that the usual lock file is missing, blocked
// or not writable, and watches the logs to see which start serves. A Start value says how the
// process is run, and start_command turns it into nested wrapper commands around the binary. In
// the table test the first instance must be serving before the second is started with the same
// command line; the second has to leave, and the runtime folder is then searched for a lock file.
// The last test takes away both places for a lock and reads the exit code.
constexpr uid_t kNobody = 65534;
const std::string kLockName = "JqyrjBic.IukkeoPkzilvva.9a7o3u6v.lock";

// The defaults describe a plain start: the test's own user, a writable home and a runtime folder.
struct Start {
  bool as_nobody = false;
  bool read_only_home = false;
  // When false, XDG_RUNTIME_DIR is left unset, not empty, and the runtime path given to
  // start_command is ignored.
  bool runtime = true;
};

// The command line of one headless start on `home`.
std::vector<std::string> start_command(const fs::path& home, const fs::path& runtime,
                                       const Start& how) {
  // The wrappers are nested from the outside in, each running the rest of the line. The mount has
  // to come before setpriv, because nobody lacks the right to make it.
  std::vector<std::string> args;
  if (how.read_only_home) {
    // The word after the script becomes $0, here the home, and the rest is "$@". Binding the home
    // onto itself read-only leaves the runtime folder beside it writable, and private propagation
    // keeps the mount inside this start's namespace.
    args = {"/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"",
            home.string()};
  }
  if (how.as_nobody) {
    args.insert(args.end(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  // With -i nothing is inherited, so an XDG_RUNTIME_DIR of the test's own session cannot reach the
  // app.
  args.insert(args.end(), {"/usr/bin/env", "-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin",
                           "QUILLTAP_LOG=info", "DISPLAY=", "WAYLAND_DISPLAY="});
  if (how.runtime) {
    args.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  }
  args.insert(args.end(), {testing_support::quilltap_binary(), "--headless"});
  return args;
}

// A failed ASSERT returns from this helper only; the caller carries on with the failure recorded.
void own(const fs::path& path, uid_t uid) { ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path; }

TEST(SingleInstanceLockE2e, TwoStartsMeetOneLockWhereverTheDataFolderLetsItLie) {
  QUILLTAP_REQUIRE_NETNS();
  struct Case {
    std::string name;
    Start how;
    std::function<void(const fs::path& home)> prepare;
    bool lock_in_runtime;
  };
  const std::vector<Case> cases = {
      {"a folder in the lock file's place",
       {},
       [](const fs::path& home) { fs::create_directories(home / ".quilltap" / kLockName); },
       true},
      {"a data folder owned by another user",
       {.as_nobody = true},
       [](const fs::path& home) {
         // The folder stays with the test's user at mode 755 and the lock file at 444, so nobody
         // can read both but write neither. The lock is then expected in the runtime folder.
         fs::create_directories(home / ".quilltap");
         testing_support::write_text(home / ".quilltap" / kLockName, "");
         fs::permissions(home / ".quilltap", fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
         fs::permissions(home / ".quilltap" / kLockName,
                         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       true},
      {"a read-only home", {.read_only_home = true}, [](const fs::path&) {}, true},
      {"a lock file that cannot be written",
       {.as_nobody = true},
       [](const fs::path& home) {
         fs::create_directories(home / ".quilltap");
         // Here nobody owns the data folder and only the file's write bit is missing. Reading is
         // enough to lock it, so the lock is expected to stay in the data folder.
         own(home / ".quilltap", kNobody);
         fs::permissions(home / ".quilltap", fs::perms::owner_all);
         testing_support::write_text(home / ".quilltap" / kLockName, "");
         own(home / ".quilltap" / kLockName, kNobody);
         fs::permissions(home / ".quilltap" / kLockName, fs::perms::owner_read);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetnsLab lab;
    const std::string ns = lab.add_namespace();
    testing_support::TempDir temp;
    // Execute for others lets nobody pass through to the two folders below without listing this
    // one.
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::others_exec);
    const fs::path home = temp / "home";
    const fs::path runtime = temp / "run";
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    if (c.how.as_nobody) {
      own(home, kNobody);
      own(runtime, kNobody);
    }
    // Runs after the home has its owner; what it creates belongs to the test's user unless it
    // calls own.
    c.prepare(home);

    BackgroundCommand first(lab.exec_args(ns, start_command(home, runtime, c.how)));
    ASSERT_TRUE(first.started());
    // Without this wait either start could take the lock first.
    ASSERT_TRUE(
        wait_until([&] { return first.errors().find("HTTP server bound to") != std::string::npos; },
                   "the first instance to serve", 30s))
        << first.errors();
    EXPECT_EQ(first.errors().find("CreateMutexW"), std::string::npos) << first.errors();

    BackgroundCommand second(lab.exec_args(ns, start_command(home, runtime, c.how)));
    ASSERT_TRUE(second.started());
    EXPECT_TRUE(second.wait_for_exit(20s)) << second.errors();
    EXPECT_NE(second.errors().find("已有实例在运行，把它的窗口拎到前台后退出本进程"),
              std::string::npos)
        << second.errors();
    EXPECT_EQ(second.errors().find("HTTP server bound"), std::string::npos) << second.errors();
    // The first instance holds its port, so a second one that missed the lock could still serve on
    // the next; a refused connection makes curl fail.
    const auto other = lab.exec(ns, {"curl", "-s", "-m", "5", "http://127.0.0.1:8788/api/status"});
    EXPECT_FALSE(other.ok) << "nothing serves on the next port: " << other.out;

    bool in_runtime = false;
    for (const auto& entry : fs::directory_iterator(runtime)) {
      // Matched by extension, so the check does not depend on the name the lock gets in this
      // folder.
      in_runtime = in_runtime || entry.path().extension() == ".lock";
    }
    EXPECT_EQ(in_runtime, c.lock_in_runtime) << "the lock lies in the runtime folder";
  }
}

TEST(SingleInstanceLockE2e, NoLockAnywhereRefusesTheStart) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  testing_support::TempDir temp;
  const fs::path home = temp / "home";
  // A folder in the lock file's place blocks the data folder, and the start below has no runtime
  // folder to turn to.
  fs::create_directories(home / ".quilltap" / kLockName);
  // The last "sh" fills $0, so "$@" is exactly the app's command line. The echo puts the app's
  // exit code on stdout, since the shell itself ends with the status of echo.
  std::vector<std::string> shell = {"/bin/sh", "-c", "\"$@\"; echo \"exit=$?\"", "sh"};
  for (auto& arg : start_command(home, {}, {.runtime = false})) {
    shell.push_back(std::move(arg));
  }
  const auto ran = lab.exec(ns, shell);
  EXPECT_NE(ran.out.find("exit=1"), std::string::npos) << ran.out << ran.err;
  EXPECT_NE(ran.err.find("single-instance: cannot take the instance lock, not starting: " +
                         (home / ".quilltap" / kLockName).string() + ": Is a directory"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.err.find("HTTP server bound"), std::string::npos) << ran.err;
}

}  // namespace
}  // namespace quilltap
