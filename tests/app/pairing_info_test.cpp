/*
 * Pins the exact text of the pairing link and of the serialized pairing report. The first table
 * calls the link builder alone. The second builds the whole report from a fresh core state in
 * which the detected and stored addresses, the runtime state and the age of the pairing code vary.
 * Reports are compared as whole strings, so field order and null fields count as well. A real code
 * is known only once it is issued, so the expected text carries the marker CODE until just before
 * the comparison.
 */
#include "app/pairing_info.hpp"

#include <gtest/gtest.h>

#include "fakes/core_state_fixture.hpp"

namespace quilltap::app {
namespace {

using lan::pairing_store::serialize_pairing_info;

TEST(PairingDeepLink, Table) {
  struct Case {
    const char* host;
    std::uint16_t port;
    // Percent-encoded as UTF-8 bytes: "ü" becomes %C3%BC and a space %20. In "a&b=c" the "&" and
    // "=" are escaped too, so a name cannot add a parameter to the link.
    const char* name;
    std::optional<std::string> code;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"192.0.2.7", 8789, "Desk", std::nullopt,
       "quilltap://"
       "pair?host=192.0.2.7&port=8789&deviceId=qt_win_0a1b2c3d&name=Desk&osType=windows"},
      {"192.0.2.7", 8787, "Büro PC", "012345",
       "quilltap://pair?host=192.0.2.7&port=8787&deviceId=qt_win_0a1b2c3d&name=B%C3%BCro%20PC"
       "&osType=windows&code=012345"},
      {"fe80::1", 8787, "a&b=c", std::string(),
       "quilltap://pair?host=fe80%3A%3A1&port=8787&deviceId=qt_win_0a1b2c3d&name=a%26b%3Dc"
       "&osType=windows"},
      {"", 8787, "Desk", "012345", std::nullopt},
      {"0.0.0.0", 8787, "Desk", "012345", std::nullopt},
      {"192.0.2.7", 0, "Desk", "012345", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port) + " " + c.name);
    EXPECT_EQ(pairing_deep_link(c.host, c.port, "qt_win_0a1b2c3d", c.name, c.code), c.expected);
  }
}

TEST(PairingInfo, Table) {
  struct Case {
    const char* what;
    bool issue_code;
    // The edge lies at 600 seconds: a code aged 599 is still reported, one aged 600 is null.
    // Issued at 22:13:20, it therefore expires at 22:23:20, however late the report is asked for.
    std::chrono::seconds age;  // of the code when asked
    // The url is null while starting or offline, yet a valid code, the host and the port are still
    // reported.
    records::RuntimeState runtime;
    std::optional<platform::Ipv4> detected;
    const char* stored_ip;
    const char* device_name;
    std::string expected;
  };
  // The fixture clock starts at 2023-11-14T22:13:20Z.
  const Case cases[] = {
      {"no code", false, std::chrono::seconds(0), records::RuntimeState::kOnline,
       platform::Ipv4{{192, 0, 2, 9}}, "192.0.2.7", "Desk",
       R"({"code":null,"expiresAt":null,"url":"quilltap://pair?host=192.0.2.9&port=8788&)"
       R"(deviceId=dev-1&name=Desk&osType=windows","deviceId":"dev-1","deviceName":"Desk",)"
       R"("host":"192.0.2.9","port":8788})"},
      {"valid code, non-ASCII name", true, std::chrono::seconds(599),
       records::RuntimeState::kOnline, platform::Ipv4{{192, 0, 2, 9}}, "192.0.2.7", "Büro PC",
       R"({"code":"CODE","expiresAt":"2023-11-14T22:23:20Z","url":"quilltap://pair?)"
       R"(host=192.0.2.9&port=8788&deviceId=dev-1&name=B%C3%BCro%20PC&osType=windows&)"
       R"(code=CODE","deviceId":"dev-1","deviceName":"Büro PC","host":"192.0.2.9","port":8788})"},
      {"expired code", true, std::chrono::seconds(600), records::RuntimeState::kOnline,
       platform::Ipv4{{192, 0, 2, 9}}, "192.0.2.7", "Desk",
       R"({"code":null,"expiresAt":null,"url":"quilltap://pair?host=192.0.2.9&port=8788&)"
       R"(deviceId=dev-1&name=Desk&osType=windows","deviceId":"dev-1","deviceName":"Desk",)"
       R"("host":"192.0.2.9","port":8788})"},
      {"nothing detected: the stored 0.0.0.0, no url", true, std::chrono::seconds(1),
       records::RuntimeState::kOnline, std::nullopt, "0.0.0.0", "Desk",
       R"({"code":"CODE","expiresAt":"2023-11-14T22:23:20Z","url":null,"deviceId":"dev-1",)"
       R"("deviceName":"Desk","host":"0.0.0.0","port":8788})"},
      {"nothing detected: the stored address", false, std::chrono::seconds(0),
       records::RuntimeState::kOnline, std::nullopt, "192.0.2.7", "Desk",
       R"({"code":null,"expiresAt":null,"url":"quilltap://pair?host=192.0.2.7&port=8788&)"
       R"(deviceId=dev-1&name=Desk&osType=windows","deviceId":"dev-1","deviceName":"Desk",)"
       R"("host":"192.0.2.7","port":8788})"},
      {"LAN API still starting: no url", true, std::chrono::seconds(1),
       records::RuntimeState::kStarting, platform::Ipv4{{192, 0, 2, 9}}, "192.0.2.7", "Desk",
       R"({"code":"CODE","expiresAt":"2023-11-14T22:23:20Z","url":null,"deviceId":"dev-1",)"
       R"("deviceName":"Desk","host":"192.0.2.9","port":8788})"},
      {"LAN API offline: no url", false, std::chrono::seconds(0), records::RuntimeState::kOffline,
       platform::Ipv4{{192, 0, 2, 9}}, "192.0.2.7", "Desk",
       R"({"code":null,"expiresAt":null,"url":null,"deviceId":"dev-1","deviceName":"Desk",)"
       R"("host":"192.0.2.9","port":8788})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case, so neither a code nor an advanced clock carries over to the
    // next one.
    fakes::CoreStateFixture f;
    f.core.port.set(8788);
    f.core.runtime_state.set(c.runtime);
    f.core.lan_ip.set(c.stored_ip);
    f.detected = c.detected;
    f.device_name = c.device_name;
    std::string code;
    if (c.issue_code) {
      // Issued before the clock moves, so the code is exactly `age` old when the report is built.
      code = lan::pairing_store::current_or_new_pairing_code(*f.core.api.pairing);
      f.api.clock.advance(c.age);
    }
    std::string expected = c.expected;
    // The marker stands at most twice, in the code field and in the url, and once when the url is
    // null. The search is case-sensitive and leaves the "code" key alone. Cases that expect a null
    // code have no marker and stay as written.
    if (const auto at = expected.find("CODE"); at != std::string::npos) {
      expected.replace(at, 4, code);
      if (const auto again = expected.find("CODE"); again != std::string::npos) {
        expected.replace(again, 4, code);
      }
    }
    EXPECT_EQ(serialize_pairing_info(build_pairing_info(f.core, f.presence())), expected);
    // A detected address replaces the stored one; otherwise it stays.
    EXPECT_EQ(f.core.lan_ip.get(), c.detected ? c.detected->text() : std::string(c.stored_ip));
  }
}

}  // namespace
}  // namespace quilltap::app
