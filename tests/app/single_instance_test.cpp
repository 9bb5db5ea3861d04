/*
 * Checks how a start claims its data folder and how a later start gets the running instance to
 * show its window. The path tests compare the names chosen for the lock and the socket. The
 * acquire tests keep one guard alive while asking for a second, and drive the fallback from the
 * data folder to the runtime folder and on to a refusal. The raise tests put a server and a client
 * on one socket in a temporary folder and count tries and pauses. Log text is captured by the
 * fixture, so warnings and refusals can be compared.
 */
#include "app/single_instance.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <vector>

#include "log/log.hpp"
#include "platform/single_instance.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::app::single_instance {
namespace {

using testing_support::TempDir;

// Gives each test its own folder, socket path and log text. Member order matters: socket_ is built
// from dir_, and log_ must outlive the use of sink_, which writes into it by reference.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    log::init(log::Filter::parse("info"), sink_);
  }
  void TearDown() override {
    // The ostream sink refers to log_, which dies with the fixture. Logging is pointed at stderr
    // here, while log_ still exists, so a later log line has a live stream to go to.
    log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }

  TempDir dir_;
  std::filesystem::path socket_ = dir_ / "raise.sock";
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// Outside Windows, a socket path must fit the fixed buffer of a Unix socket address, 108 bytes on
// Linux. The long folder has 6 + 100 + 10 = 116 bytes before a file name is added, so its socket
// moves to the runtime folder if there is one. With no runtime folder the path stays beside the
// lock, although it is too long.
TEST(InstanceFiles, BesideEachOtherWhenTheAddressFits) {
  const std::filesystem::path short_folder = "/home/me/.quilltap";
  const std::filesystem::path long_folder = "/home/" + std::string(100, 'x') + "/.quilltap";
  const std::filesystem::path runtime = "/run/user/1000";
  const std::string name(kInstanceName);
  // The Windows branch of the table does not read this value, hence the attribute.
  [[maybe_unused]] const auto in_runtime = runtime_folder_files(long_folder, runtime);
  struct Case {
    std::filesystem::path data;
    std::optional<std::filesystem::path> runtime_folder;
    std::filesystem::path socket;
  };
  const Case cases[] = {
      {short_folder, runtime, short_folder / (name + ".sock")},
      {short_folder, std::nullopt, short_folder / (name + ".sock")},
#ifdef _WIN32
      // The raise channel is a named pipe, whose name always fits: it stays beside the lock.
      {long_folder, runtime, long_folder / (name + ".sock")},
#else
      {long_folder, runtime, in_runtime.socket},
#endif
      {long_folder, std::nullopt, long_folder / (name + ".sock")},
  };
  for (const auto& c : cases) {
    const auto files = data_folder_files(c.data, c.runtime_folder);
    // The lock stays in the data folder in each row, even where the socket moves: its path is not
    // bound by the socket address limit.
    EXPECT_EQ(files.lock, c.data / (name + ".lock")) << c.data;
    EXPECT_EQ(files.socket, c.socket) << c.data;
  }
}

// Several data folders can share one runtime folder, so the file name has to tell them apart. The
// lock and the socket share a stem, which keeps the pair recognisable.
TEST(InstanceFiles, RuntimeNamesFollowTheDataFolder) {
  const std::filesystem::path runtime = "/run/user/1000";
  const auto mine = runtime_folder_files("/home/me/.quilltap", runtime);
  EXPECT_EQ(mine.lock.parent_path(), runtime);
  EXPECT_EQ(mine.lock.stem(), mine.socket.stem());
  EXPECT_EQ(mine.lock.extension(), ".lock");
  EXPECT_EQ(mine.socket.extension(), ".sock");
  // A runtime folder as deep as a test's temp folder still leaves room for the socket's name.
  const std::filesystem::path deep = "/tmp/" + std::string(70, 'r');
  // The folder is 5 + 70 = 75 bytes long. With a 108 byte address that leaves about 30 for the
  // separator, the name and the terminator, so a longer generated name would break this.
  EXPECT_TRUE(platform::fits_unix_socket_address(runtime_folder_files("/home/me", deep).socket));
  // The path is normalised before the name is derived: "x/.." drops out and both spellings yield
  // the same lock. Otherwise two starts on one folder could each believe they were first.
  EXPECT_EQ(runtime_folder_files("/home/me/x/../.quilltap", runtime).lock, mine.lock);
  EXPECT_NE(runtime_folder_files("/home/you/.quilltap", runtime).lock, mine.lock);
}

// The guard in first stays in scope to the end of the test, so the lock is still held at the
// second call. The conflict is seen even though both calls come from one process.
TEST_F(SingleInstance, SecondAcquireSeesTheHeldLock) {
  const auto first = acquire_single_instance(dir_.path(), std::nullopt);
  EXPECT_EQ(first.outcome, Guard::Outcome::first);
  EXPECT_EQ(first.files.lock, dir_.path() / (std::string(kInstanceName) + ".lock"));
  const auto second = acquire_single_instance(dir_.path(), std::nullopt);
  EXPECT_EQ(second.outcome, Guard::Outcome::second);
  // The second start gets the socket path as well, since it needs it to reach the instance that
  // holds the lock.
  EXPECT_EQ(second.files.socket, first.files.socket);
  EXPECT_NE(log_.str().find("single_instance::imp] single-instance: 已有实例在运行"),
            std::string::npos)
      << log_.str();
}

// Both files move together, so a later start that meets the same obstacle computes the same
// runtime names and finds the lock there.
TEST_F(SingleInstance, ADataFolderThatCannotHoldTheLockMovesBothFilesToTheRuntimeFolder) {
  const auto runtime = dir_ / "run";
  std::filesystem::create_directories(runtime);
  struct Case {
    const char* name;
    // Runs inside the loop, so the obstacle is created just before its row is tried. Each row uses
    // a different data folder and therefore a different runtime name.
    std::function<std::filesystem::path()> make;  // the data folder
  };
  const Case cases[] = {
      {"the lock path is a folder",
       [&] {
         const auto data = dir_ / "with-folder";
         std::filesystem::create_directories(data / (std::string(kInstanceName) + ".lock"));
         return data;
       }},
      // On Windows the kind is a folder again: its file system has no FIFOs.
      {"the lock path is a FIFO",
       [&] {
         const auto data = dir_ / "with-fifo";
         std::filesystem::create_directories(data);
         EXPECT_TRUE(
             testing_support::make_non_regular_file(data / (std::string(kInstanceName) + ".lock")));
         return data;
       }},
      {"the data folder is missing", [&] { return dir_ / "missing" / ".quilltap"; }},
  };
  for (const auto& c : cases) {
    const auto data = c.make();
    const auto first = acquire_single_instance(data, runtime);
    EXPECT_EQ(first.outcome, Guard::Outcome::first) << c.name;
    EXPECT_EQ(first.files.lock, runtime_folder_files(data, runtime).lock) << c.name;
    EXPECT_EQ(first.files.socket, runtime_folder_files(data, runtime).socket) << c.name;
    // Repeats the call while first is alive. A fallback that worked for the first start but not
    // for the second would let two instances run.
    const auto second = acquire_single_instance(data, runtime);
    EXPECT_EQ(second.outcome, Guard::Outcome::second) << c.name;
    EXPECT_EQ(second.files.socket, first.files.socket) << c.name;
  }
}

// The refusal lists the places tried in order, each with its reason, joined by "; ". When no
// runtime folder is given, XDG_RUNTIME_DIR stands in the second place instead of a path.
TEST_F(SingleInstance, NoLockAnywhereRefusesTheStartNamingEachPath) {
  const auto data = dir_ / "with-folder";
  const auto lock = data / (std::string(kInstanceName) + ".lock");
  // A directory at the lock's own path keeps the data folder from supplying the lock, which leaves
  // the runtime folder as the remaining choice.
  std::filesystem::create_directories(lock);
  const auto without_runtime = acquire_single_instance(data, std::nullopt);
  EXPECT_EQ(without_runtime.outcome, Guard::Outcome::refused);
#ifdef _WIN32
  EXPECT_EQ(without_runtime.refusal,
            lock.string() + ": not a regular file; XDG_RUNTIME_DIR: no runtime folder");
  EXPECT_NE(log_.str().find("ERROR quilltap_lib::services::single_instance::imp] single-instance: "
                            "cannot take the instance lock, not starting: " +
                            without_runtime.refusal),
            std::string::npos)
      << log_.str();
  // The lock of another place is a named mutex, which needs no folder: a runtime "folder" that
  // is a file still takes it.
  const auto runtime = dir_ / "not-a-runtime-folder";
  testing_support::write_text(runtime, "x");
  const auto taken = acquire_single_instance(data, runtime);
  EXPECT_EQ(taken.outcome, Guard::Outcome::first);
  EXPECT_EQ(taken.files.lock, runtime_folder_files(data, runtime).lock);
#else
  EXPECT_EQ(without_runtime.refusal,
            lock.string() + ": Is a directory; XDG_RUNTIME_DIR: no runtime folder");

  const auto runtime = dir_ / "not-a-runtime-folder";
  // A regular file is put where the runtime folder should be. Opening a lock below it fails with
  // "Not a directory", so both places are exhausted and both reasons appear in the text.
  testing_support::write_text(runtime, "x");
  const auto refused = acquire_single_instance(data, runtime);
  EXPECT_EQ(refused.outcome, Guard::Outcome::refused);
  EXPECT_EQ(refused.refusal, lock.string() + ": Is a directory; " +
                                 runtime_folder_files(data, runtime).lock.string() +
                                 ": Not a directory");
  EXPECT_NE(log_.str().find("ERROR quilltap_lib::services::single_instance::imp] single-instance: "
                            "cannot take the instance lock, not starting: " +
                            refused.refusal),
            std::string::npos)
      << log_.str();
#endif
}

TEST_F(SingleInstance, RaiseReachesTheRunningInstance) {
  std::atomic<int> raised{0};
  // Declared after the counter, so the server is destroyed before the variable its handler refers
  // to. Keep that order in the tests below as well.
  auto server = serve_raise_requests(socket_, [&] {
    ++raised;
    return true;
  });
  ASSERT_NE(server, nullptr);
  std::vector<std::chrono::milliseconds> pauses;
  // The pause is passed in as a function. Recording the durations instead of sleeping keeps the
  // test fast and shows that a first try that succeeds waits for nothing.
  EXPECT_TRUE(raise_existing_window(socket_, [&](auto ms) { pauses.push_back(ms); }));
  EXPECT_EQ(raised.load(), 1);
  EXPECT_TRUE(pauses.empty());
}

// Nothing listens on socket_ here. A pause falls between tries and not after the last, so five
// tries give four pauses of 300 ms, 1.2 seconds in real use.
TEST_F(SingleInstance, NoInstanceMeansFiveTriesFourPausesAndAWarning) {
  std::vector<std::chrono::milliseconds> pauses;
  EXPECT_FALSE(raise_existing_window(socket_, [&](auto ms) { pauses.push_back(ms); }));
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(300)));
  EXPECT_NE(log_.str().find("WARN  quilltap_lib::services::single_instance] single-instance: "
                            "没找到已有实例的窗口，仍然退出本进程"),
            std::string::npos)
      << log_.str();
}

// A server that answers but has no window to show counts as a failed try, not as a final answer.
// The handler is therefore asked again each time, and the outcome and the warning match those of
// an absent instance.
TEST_F(SingleInstance, InstanceWithoutWindowIsAskedFiveTimes) {
  std::atomic<int> asked{0};
  auto server = serve_raise_requests(socket_, [&] {
    ++asked;
    return false;
  });
  ASSERT_NE(server, nullptr);
  std::vector<std::chrono::milliseconds> pauses;
  EXPECT_FALSE(raise_existing_window(socket_, [&](auto ms) { pauses.push_back(ms); }));
  EXPECT_EQ(asked.load(), 5);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(300)));
  EXPECT_NE(log_.str().find("没找到已有实例的窗口"), std::string::npos);
}

TEST_F(SingleInstance, WindowThatAppearsDuringTheTriesIsRaised) {
  // A second start during the first one's start-up: "nowin" twice, then the window exists.
  std::atomic<int> asked{0};
  // The counter goes up before the comparison: calls 1 and 2 return false, call 3 returns true.
  // That makes three requests with two pauses between them, and no warning.
  auto server = serve_raise_requests(socket_, [&] { return ++asked >= 3; });
  ASSERT_NE(server, nullptr);
  int pauses = 0;
  EXPECT_TRUE(raise_existing_window(socket_, [&](auto) { ++pauses; }));
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(log_.str().find("没找到已有实例的窗口"), std::string::npos) << log_.str();
}

}  // namespace
}  // namespace quilltap::app::single_instance
