// Two starts of the built binary on one home: whatever $XDG_RUNTIME_DIR says, the second start
// meets the first one's lock, asks it to raise its window and leaves.
#include <gtest/gtest.h>

#include <filesystem>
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

// Runs two headless starts on one home inside one namespace, for three combinations of set and
// unset runtime folders. The first must be serving before the second begins, so it is known which
// of them holds the lock. The second is then judged by its log and its exit, and the ports show
// that only the first one serves.
TEST(SingleInstanceE2e, OneDataFolderServesOneInstanceWithOrWithoutRuntimeFolder) {
  QUILLTAP_REQUIRE_NETNS();
  struct Case {
    std::string name;
    bool first_has_runtime;
    bool second_has_runtime;
  };
  const Case cases[] = {
      {"first with XDG_RUNTIME_DIR, second without", true, false},
      {"first without XDG_RUNTIME_DIR, second with", false, true},
      {"both with their own XDG_RUNTIME_DIR", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetnsLab lab;
    const std::string ns = lab.add_namespace();
    testing_support::TempDir home;
    // Also creates the runtime folder when one is asked for. The starts pass run-1 and run-2, so
    // in the third case the two share only the home, and a lock kept just in the runtime folder
    // would let both serve.
    const auto environment = [&](bool runtime, const std::string& folder) {
      std::vector<std::string> values = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                         "QUILLTAP_LOG=info"};
      if (runtime) {
        fs::create_directories(home / folder);
        // A runtime folder is meant to be open to its owner alone, so group and others lose their
        // access.
        fs::permissions(home / folder, fs::perms::owner_all);
        values.push_back("XDG_RUNTIME_DIR=" + (home / folder).string());
      }
      return values;
    };

    BackgroundCommand first(
        testing_support::headless_app_args(lab, ns, environment(c.first_has_runtime, "run-1")));
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(
        wait_until([&] { return first.errors().find("HTTP server bound to") != std::string::npos; },
                   "the first instance to serve", 30s))
        << first.errors();

    BackgroundCommand second(
        testing_support::headless_app_args(lab, ns, environment(c.second_has_runtime, "run-2")));
    ASSERT_TRUE(second.started());
    // Leaving within the time limit is part of the check: an instance that serves would keep
    // running.
    EXPECT_TRUE(second.wait_for_exit(20s)) << second.errors();
    EXPECT_NE(
        second.errors().find("INFO  quilltap_lib] 已有实例在运行，把它的窗口拎到前台后退出本进程"),
        std::string::npos)
        << second.errors();
    // Headless, the first instance has no window to raise.
    EXPECT_NE(second.errors().find("没找到已有实例的窗口，仍然退出本进程"), std::string::npos)
        << second.errors();
    EXPECT_EQ(second.errors().find("HTTP server bound"), std::string::npos) << second.errors();

    // The first instance must still answer after the second has left, and the next port must stay
    // silent.
    testing_support::NetnsLanClient lan(lab, ns, "127.0.0.1", 8787);
    EXPECT_EQ(lan.send("GET", "/api/status").status, 200);
    const auto other = lab.exec(ns, {"curl", "-s", "-m", "5", "http://127.0.0.1:8788/api/status"});
    EXPECT_FALSE(other.ok) << "nothing serves on the next port: " << other.out;
  }
}

}  // namespace
}  // namespace quilltap
