// The built binary's LAN API under a connection flood: a headless QuillTap in one network
// namespace, a flooding address and a real client address in a second one.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/app_process.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/netns_thread.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap {
namespace {

using testing_support::BackgroundCommand;
using testing_support::NetnsLab;
using testing_support::NetnsThread;
using testing_support::TestConnection;
using testing_support::wait_until;

constexpr const char* kDesktopIp = "192.0.2.10";
constexpr const char* kFloodIp = "192.0.2.20";
constexpr const char* kClientIp = "192.0.2.21";
constexpr std::uint16_t kPort = 8787;
const std::string kHalfHead = "GET /api/status HTTP/1.1\r\nHost: 192.0.2.10\r\nUser-Agent: slow";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST(LanConnectionsNetns, AFloodOfHalfSentHeadsFromOneAddressLeavesTheOthersServed) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string desktop = lab.add_namespace();
  const std::string client = lab.add_namespace();
  const std::string a = lab.interface_name();
  const std::string b = lab.interface_name();
  lab.ip(desktop, {"link", "add", a, "type", "veth", "peer", "name", b});
  lab.ip(desktop, {"link", "set", b, "netns", client});
  lab.ip(desktop, {"addr", "add", std::string(kDesktopIp) + "/24", "dev", a});
  lab.ip(desktop, {"link", "set", a, "up"});
  lab.ip(client, {"addr", "add", std::string(kFloodIp) + "/24", "dev", b});
  lab.ip(client, {"addr", "add", std::string(kClientIp) + "/24", "dev", b});
  lab.ip(client, {"link", "set", b, "up"});

  testing_support::TempDir home;
  std::filesystem::create_directories(home / "bin");
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  BackgroundCommand app(lab.exec_args(
      desktop,
      {"/usr/bin/env", "HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
       "PATH=" + (home / "bin").string() + ":/usr/bin:/bin", "QUILLTAP_LOG=info",
       "DISPLAY=", "WAYLAND_DISPLAY=", testing_support::quilltap_binary(), "--headless"}));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(wait_until(
      [&] {
        return app.errors().find("HTTP server bound to 0.0.0.0:8787 (port 8787)") !=
               std::string::npos;
      },
      "the LAN API", std::chrono::seconds(30)))
      << app.errors();

  NetnsThread in_client(client);
  ASSERT_TRUE(in_client.entered());
  const auto open_from = [&](const char* source) {
    return in_client.run(
        [&] { return std::make_unique<TestConnection>(kDesktopIp, kPort, source); });
  };
  // A first head that never ends, from the real client: the server gives up on it by itself.
  auto probe = open_from(kClientIp);
  ASSERT_TRUE(probe->connected() && probe->send(kHalfHead));
  const auto probe_start = std::chrono::steady_clock::now();

  // 600 half-sent heads from one address.
  std::vector<std::unique_ptr<TestConnection>> flood;
  for (int i = 0; i < 600; ++i) {
    flood.push_back(open_from(kFloodIp));
    ASSERT_TRUE(flood.back()->connected()) << i;
    (void)flood.back()->send(kHalfHead);  // may already be closed to make room
  }
  // The other address still gets its answers at once.
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto connection = open_from(kClientIp);
    ASSERT_TRUE(connection->connected());
    ASSERT_TRUE(connection->send(testing_support::raw_request("GET", "/api/status")));
    const auto reply = connection->read_response(std::chrono::seconds(1));
    ASSERT_TRUE(reply) << "request " << i << "\n" << app.errors();
    EXPECT_EQ(reply->status, 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  // The flooding address keeps its share (128) and no more.
  std::size_t closed = 0;
  for (auto& connection : flood) {
    closed += connection->closed_by_peer(std::chrono::milliseconds(20)) ? 1 : 0;
  }
  EXPECT_GE(closed, 600u - 128u);

  // The first head must come within 10 s.
  EXPECT_TRUE(probe->closed_by_peer(std::chrono::seconds(15)));
  const auto waited = std::chrono::steady_clock::now() - probe_start;
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(13));
  flood.clear();

  // 64 kept-alive connections from one address, all answered.
  const auto load = lab.exec(client, {"wrk", "-t", "4", "-c", "64", "-d", "3s",
                                      std::string("http://") + kDesktopIp + ":8787/api/status"});
  ASSERT_TRUE(load.ok) << load.err;
  EXPECT_NE(load.out.find("64 connections"), std::string::npos) << load.out;
  EXPECT_EQ(load.out.find("Socket errors"), std::string::npos) << load.out;
  EXPECT_EQ(load.out.find("Non-2xx"), std::string::npos) << load.out;

  // One summary line for the whole flood, not one per refusal.
  const std::string log = app.errors();
  EXPECT_EQ(count_of(log, "connection limits reached: "), 1u) << log;
  EXPECT_EQ(count_of(log, "refused"), 1u) << log;
}

}  // namespace
}  // namespace quilltap
