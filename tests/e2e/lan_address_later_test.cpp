// A desktop whose network comes up after the built binary started: nothing is announced by mDNS
// while it has no LAN address; once one exists the announcement, the status record and the
// pairing information carry it within 10 s, and when the address moves to another network the
// old record says goodbye and everything follows again. Seen from a client namespace with
// python3-zeroconf.
#include <gtest/gtest.h>

#include <filesystem>

#include "json/value.hpp"
#include "presence/device_identity.hpp"
#include "support/app_process.hpp"
#include "support/lan_client.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;
using testing_support::BackgroundCommand;
using testing_support::BridgedApp;
using testing_support::NetnsLab;
using testing_support::wait_until;

const fs::path kZeroconf =
    fs::path(QUILLTAP_FIXTURES_DIR).parent_path() / "peers" / "zeroconf_client.py";

// A veth pair from `desktop` (its end up, without an address) to `client` (its end up with
// `client_ip`/24). Returns the desktop's end.
std::string link_namespaces(NetnsLab& lab, const std::string& desktop, const std::string& client,
                            const std::string& client_ip) {
  const std::string a = lab.interface_name();
  const std::string b = lab.interface_name();
  lab.ip(desktop, {"link", "add", a, "type", "veth", "peer", "name", b});
  lab.ip(desktop, {"link", "set", b, "netns", client});
  lab.ip(desktop, {"link", "set", a, "up"});
  lab.ip(client, {"addr", "add", client_ip + "/24", "dev", b});
  lab.ip(client, {"link", "set", b, "up"});
  return a;
}

TEST(LanAddressLaterE2e, TheAnnouncementWaitsForTheAddressAndFollowsIt) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string desktop = lab.add_namespace();
  const std::string client = lab.add_namespace();
  const std::string first = link_namespaces(lab, desktop, client, "192.0.2.20");
  const std::string second = link_namespaces(lab, desktop, client, "198.51.100.20");

  testing_support::TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  BridgedApp app(lab, desktop,
                 {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                  "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(app.ready());
  auto& bridge = app.bridge();
  ASSERT_TRUE(wait_until(
      [&] {
        return app.errors().find(
                   "no LAN address yet: nothing announced by mDNS until one "
                   "exists") != std::string::npos;
      },
      "the LAN start without an address", 30s))
      << app.errors();
  EXPECT_EQ(app.errors().find("mDNS broadcasting:"), std::string::npos) << app.errors();
  EXPECT_EQ(bridge.invoke("get_status")["ok"]["mdnsRunning"], false);

  const std::string name = presence::device_identity::device_display_name();
  const auto resolve = [&](const std::string& from) {
    const auto found =
        lab.exec(client, {"/usr/bin/python3", kZeroconf.string(), "resolve", from, name});
    return testing_support::parsed_json(found.out);
  };
  EXPECT_EQ(resolve("192.0.2.20")["found"], false) << "nothing is announced without an address";

  // What follows the address within 10 s of its change.
  const auto follows = [&](const std::string& address, const std::string& from) {
    const auto changed = std::chrono::steady_clock::now();
    Value service;
    EXPECT_TRUE(wait_until(
        [&] {
          service = resolve(from);
          return service["found"] == true && service["addresses"] == Value::array({address});
        },
        "the announcement of " + address, 12s))
        << service << "\n"
        << app.errors();
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 10s);
    EXPECT_EQ(service["port"], 8787);
    const Value status = bridge.invoke("get_status")["ok"];
    EXPECT_EQ(status["lanIp"], address) << status;
    EXPECT_EQ(status["mdnsRunning"], true) << status;
    const Value pairing = bridge.invoke("get_pairing_info")["ok"];
    EXPECT_EQ(pairing["host"], address) << pairing;
    EXPECT_NE(pairing["url"].get<std::string>().find("host=" + address + "&"), std::string::npos)
        << pairing;
  };

  lab.ip(desktop, {"addr", "add", "192.0.2.10/24", "dev", first});
  lab.ip(desktop, {"route", "add", "default", "dev", first});
  follows("192.0.2.10", "192.0.2.20");

  // The default route moves to another network; the first one keeps its address, so the old
  // record's goodbye (TTL 0) can still be heard there.
  BackgroundCommand capture(lab.exec_args(
      client, {"/usr/bin/python3", kZeroconf.string(), "capture", "192.0.2.20", "15"}));
  ASSERT_TRUE(capture.wait_for_output("capturing", 10s)) << capture.errors();
  lab.ip(desktop, {"addr", "add", "198.51.100.10/24", "dev", second});
  lab.ip(desktop, {"route", "replace", "default", "dev", second});
  follows("198.51.100.10", "198.51.100.20");
  EXPECT_TRUE(capture.wait_for_output("\"ttl\": 0", 10s)) << capture.output();
  EXPECT_NE(app.errors().find("LAN address changed: 192.0.2.10 -> 198.51.100.10"),
            std::string::npos)
      << app.errors();
}

}  // namespace
}  // namespace quilltap
