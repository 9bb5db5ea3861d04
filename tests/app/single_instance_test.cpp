#include "app/single_instance.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <sstream>
#include <vector>

#include "log/log.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::app::single_instance {
namespace {

using testing_support::TempDir;

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    log::init(log::Filter::parse("info"), sink_);
  }
  void TearDown() override { log::init(log::Filter{}, sink_); }

  TempDir dir_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

TEST(RaiseSocketFolder, BesideTheLockWhenTheAddressFits) {
  const std::filesystem::path short_folder = "/home/me/.quilltap";
  const std::filesystem::path long_folder = "/home/" + std::string(100, 'x') + "/.quilltap";
  const std::filesystem::path runtime = "/run/user/1000";
  struct Case {
    std::filesystem::path lock_folder;
    std::optional<std::filesystem::path> runtime_folder;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {short_folder, runtime, short_folder},
      {short_folder, std::nullopt, short_folder},
      {long_folder, runtime, runtime},
      {long_folder, std::nullopt, long_folder},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raise_socket_folder(c.lock_folder, c.runtime_folder), c.expected) << c.lock_folder;
  }
}

TEST_F(SingleInstance, SecondAcquireSeesTheHeldLock) {
  EXPECT_TRUE(acquire_single_instance(dir_.path()));
  EXPECT_FALSE(acquire_single_instance(dir_.path()));
  EXPECT_NE(log_.str().find("single_instance::imp] single-instance: 已有实例在运行"),
            std::string::npos)
      << log_.str();
}

TEST_F(SingleInstance, UnusableLockFolderLetsTheStartGoOn) {
  EXPECT_TRUE(acquire_single_instance(dir_.path() / "missing" / "folder"));
  EXPECT_NE(log_.str().find("single-instance: CreateMutexW 失败，放行启动"), std::string::npos);
}

TEST_F(SingleInstance, RaiseReachesTheRunningInstance) {
  std::atomic<int> raised{0};
  auto server = serve_raise_requests(dir_.path(), [&] {
    ++raised;
    return true;
  });
  ASSERT_NE(server, nullptr);
  std::vector<std::chrono::milliseconds> pauses;
  EXPECT_TRUE(raise_existing_window(dir_.path(), [&](auto ms) { pauses.push_back(ms); }));
  EXPECT_EQ(raised.load(), 1);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(SingleInstance, NoInstanceMeansFiveTriesFourPausesAndAWarning) {
  std::vector<std::chrono::milliseconds> pauses;
  EXPECT_FALSE(raise_existing_window(dir_.path(), [&](auto ms) { pauses.push_back(ms); }));
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(300)));
  EXPECT_NE(log_.str().find("WARN  quilltap_lib::services::single_instance] single-instance: "
                            "没找到已有实例的窗口，仍然退出本进程"),
            std::string::npos)
      << log_.str();
}

TEST_F(SingleInstance, InstanceWithoutWindowIsAskedFiveTimes) {
  std::atomic<int> asked{0};
  auto server = serve_raise_requests(dir_.path(), [&] {
    ++asked;
    return false;
  });
  ASSERT_NE(server, nullptr);
  std::vector<std::chrono::milliseconds> pauses;
  EXPECT_FALSE(raise_existing_window(dir_.path(), [&](auto ms) { pauses.push_back(ms); }));
  EXPECT_EQ(asked.load(), 5);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(300)));
  EXPECT_NE(log_.str().find("没找到已有实例的窗口"), std::string::npos);
}

TEST_F(SingleInstance, WindowThatAppearsDuringTheTriesIsRaised) {
  // A second start during the first one's start-up: "nowin" twice, then the window exists.
  std::atomic<int> asked{0};
  auto server = serve_raise_requests(dir_.path(), [&] { return ++asked >= 3; });
  ASSERT_NE(server, nullptr);
  int pauses = 0;
  EXPECT_TRUE(raise_existing_window(dir_.path(), [&](auto) { ++pauses; }));
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(log_.str().find("没找到已有实例的窗口"), std::string::npos) << log_.str();
}

}  // namespace
}  // namespace quilltap::app::single_instance
