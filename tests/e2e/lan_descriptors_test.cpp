// The built binary under a low open-file limit (prlimit 48 soft, 64 hard) with many idle
// kept-alive LAN clients: it raises its soft limit to the hard one (its children get 48 back),
// keeps its connections within the descriptors it has, and a new LAN request and a desktop
// command are still answered at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/app_process.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/netns_thread.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::BackgroundCommand;
using testing_support::NetnsLab;
using testing_support::NetnsThread;
using testing_support::TestConnection;
using testing_support::wait_until;

TEST(LanDescriptorsE2e, IdleKeptAliveClientsNeverStopTheServer) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  testing_support::TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  // Agent discovery runs this: it notes its own soft limit and the one of its parent, the app.
  const auto limits = home / "limits";
  testing_support::write_script(
      home / "bin" / "opencode",
      "{ echo \"child $(ulimit -Sn)\"; grep 'open files' /proc/$PPID/limits; } >> '" +
          limits.string() + "'\necho 1.0.0\n");
  BackgroundCommand app(lab.exec_args(
      ns, {"/usr/bin/prlimit", "--nofile=48:64", "--", "/usr/bin/env", "-i",
           "HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
           "PATH=" + (home / "bin").string() + ":/usr/bin:/bin", "QUILLTAP_LOG=info",
           std::string("QUILLTAP_TEST_BRIDGE_TOKEN=") + testing_support::kBridgeToken,
           "QUILLTAP_TEST_BRIDGE_PORT=0",
           "DISPLAY=", "WAYLAND_DISPLAY=", testing_support::quilltap_binary(), "--headless"}));
  ASSERT_TRUE(app.started());
  const std::regex listening(R"(test bridge listening on 127\.0\.0\.1:([0-9]+))");
  std::smatch found;
  std::string log;
  ASSERT_TRUE(wait_until(
      [&] {
        log = app.errors();
        return log.find("HTTP server bound to 0.0.0.0:8787") != std::string::npos &&
               std::regex_search(log, found, listening);
      },
      "the LAN API and the test bridge", 30s))
      << app.errors();
  testing_support::BridgeClient bridge(lab, ns, found[1]);
  EXPECT_NE(log.find("open files: soft limit raised from 48 to 64"), std::string::npos) << log;
  ASSERT_TRUE(wait_until(
      // The parent's line comes last: the file is read once both are there.
      [&] {
        return testing_support::read_text(limits).find("Max open files") != std::string::npos;
      },
      "agent discovery to run the fake agent"));
  const std::string seen = testing_support::read_text(limits);
  EXPECT_NE(seen.find("child 48\n"), std::string::npos) << seen;
  EXPECT_TRUE(std::regex_search(seen, std::regex(R"(Max open files +64 +64 )"))) << seen;

  NetnsThread inside(ns);
  ASSERT_TRUE(inside.entered());
  const auto open_one = [&] {
    return inside.run([] { return std::make_unique<TestConnection>("127.0.0.1", 8787); });
  };
  // More idle kept-alive clients than the process has descriptors: each is answered once and
  // then stays open without a word.
  std::vector<std::unique_ptr<TestConnection>> idle;
  for (int i = 0; i < 80; ++i) {
    idle.push_back(open_one());
    ASSERT_TRUE(idle.back()->connected()) << i;
    ASSERT_TRUE(idle.back()->send(testing_support::raw_request("GET", "/api/status"))) << i;
    const auto reply = idle.back()->read_response(5s);
    ASSERT_TRUE(reply) << "client " << i << "\n" << app.errors();
    EXPECT_EQ(reply->status, 200u) << i;
  }
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto connection = open_one();
    ASSERT_TRUE(connection->connected());
    ASSERT_TRUE(connection->send(testing_support::raw_request("GET", "/api/status")));
    const auto reply = connection->read_response(3s);
    ASSERT_TRUE(reply) << "request " << i << "\n" << app.errors();
    EXPECT_EQ(reply->status, 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << i;
    idle.push_back(std::move(connection));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge.invoke("get_port"), json::Value({{"ok", 8787}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(app.errors().find("Too many open files"), std::string::npos) << app.errors();
}

}  // namespace
}  // namespace quilltap
