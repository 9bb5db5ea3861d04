/*
 * Runs broadcast_mdns against a real responder on the loopback interface and judges it by the
 * slot, the log text and the records the responder serves. The fixture sends the log to a string
 * and holds the transport options, with port 0 so that a free port is picked. A successful call
 * leaves a new responder in the slot, after stopping any earlier one; a failed call leaves the
 * slot empty.
 */
#include "presence/mdns_broadcast.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <sstream>

#include "log/log.hpp"
#include "presence/mdns/packet.hpp"
#include "support/loopback_interface.hpp"
#include "support/udp_peer.hpp"
#include "support/wait.hpp"

namespace quilltap::presence::mdns_broadcast {
namespace {

using testing_support::UdpPeer;

class MdnsBroadcast : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    log::init(log::Filter::parse("info"), sink_);
    transport_.port = 0;
    transport_.interface_name = testing_support::loopback_interface();
  }
  void TearDown() override {
    // The sink writes through a reference to log_, so the logger must let go of it before the
    // fixture is destroyed.
    log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }

  // The text piles up over a test: after a second broadcast it still holds the lines of the first.
  std::string log_text() {
    sink_->flush();
    return log_.str();
  }

  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
  platform::MulticastOptions transport_;
};

TEST_F(MdnsBroadcast, TxtPropertiesAreTheSixKeys) {
  const auto txt = txt_properties("opencode", "qt_win_0123abcd", "Büro PC");
  // The platform is expected to read "windows" on whatever system the test runs.
  const std::map<std::string, std::string> expected = {
      {"version", "0.1"},       {"agent", "opencode"},           {"platform", "windows"},
      {"protocolVersion", "1"}, {"deviceId", "qt_win_0123abcd"}, {"deviceName", "Büro PC"},
  };
  EXPECT_EQ(txt, expected);
}

TEST_F(MdnsBroadcast, AnnouncesThenReplacesTheResponderInTheSlot) {
  MdnsSlot slot;
  ASSERT_TRUE(
      broadcast_mdns(slot, 8787, "qt_win_0123abcd", "Test PC", "127.0.0.1", "opencode", transport_)
          .ok());
  ASSERT_NE(slot.responder, nullptr);
  EXPECT_NE(log_text().find("mDNS broadcasting: Test PC on 127.0.0.1:8787 (qt_win_0123abcd)"),
            std::string::npos);
  // The slot started out empty, so there was nothing to stop.
  EXPECT_EQ(log_text().find("mDNS broadcasting stopped"), std::string::npos);

  // The responder in the slot answers for the service.
  UdpPeer peer;
  mdns::Message query;
  query.id = 7;
  query.questions.push_back(
      mdns::Question{{"Test PC", "_quilltap", "_tcp", "local"}, mdns::kTypeTxt, mdns::kClassIn});
  std::optional<mdns::Message> reply;
  ASSERT_TRUE(testing_support::wait_until(
      [&] {
        peer.send_to("127.0.0.1", slot.responder->port(), mdns::build_message(query));
        if (auto got = peer.receive(std::chrono::milliseconds(100))) {
          reply = mdns::parse_message(got->bytes);
        }
        return reply.has_value();
      },
      "the TXT answer"));
  ASSERT_EQ(reply->answers.size(), 1u);
  auto entries = std::get<mdns::TxtData>(reply->answers[0].data).entries;
  // Sorting a copy keeps the order of the entries on the wire out of the test.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"agent=opencode", "deviceId=qt_win_0123abcd",
                                               "deviceName=Test PC", "platform=windows",
                                               "protocolVersion=1", "version=0.1"}));

  // Kept for comparing addresses only: the next call replaces this responder, so first must not be
  // dereferenced after it.
  const auto* first = slot.responder.get();
  ASSERT_TRUE(broadcast_mdns(slot, 8788, "qt_win_0123abcd", "Test PC", "2001:db8::1", "opencode",
                             transport_)
                  .ok());
  ASSERT_NE(slot.responder, nullptr);
  const std::string text = log_text();
  const auto stopped = text.find("mDNS broadcasting stopped");
  // The new port, 8788, keeps this search from finding the first broadcast's line. The port
  // follows the address without brackets, even for IPv6.
  const auto again = text.find("mDNS broadcasting: Test PC on 2001:db8::1:8788 (qt_win_0123abcd)");
  ASSERT_NE(stopped, std::string::npos);
  ASSERT_NE(again, std::string::npos);
  EXPECT_LT(stopped, again);
#ifdef _WIN32
  // The Windows heap hands the old responder's block straight to the new one, so its address
  // tells nothing: the slot's responder answers with the new port instead.
  (void)first;
  mdns::Message srv_query;
  srv_query.id = 8;
  srv_query.questions.push_back(
      mdns::Question{{"Test PC", "_quilltap", "_tcp", "local"}, mdns::kTypeSrv, mdns::kClassIn});
  std::optional<mdns::Message> srv;
  ASSERT_TRUE(testing_support::wait_until(
      [&] {
        peer.send_to("127.0.0.1", slot.responder->port(), mdns::build_message(srv_query));
        if (auto got = peer.receive(std::chrono::milliseconds(100))) {
          srv = mdns::parse_message(got->bytes);
        }
        // Late TXT replies to the retries above, which carry id 7, may still be waiting in this
        // peer's socket.
        return srv.has_value() && srv->id == 8;
      },
      "the SRV answer of the new responder"));
  ASSERT_EQ(srv->answers.size(), 1u);
  EXPECT_EQ(std::get<mdns::SrvData>(srv->answers[0].data).port, 8788);
#else
  EXPECT_NE(slot.responder.get(), first);
#endif
}

TEST_F(MdnsBroadcast, FailuresLeaveTheSlotEmptyTable) {
  struct Case {
    std::string name;
    std::string address;
    std::optional<std::string> interface_name;
    std::string message;
  };
  const std::string lo = testing_support::loopback_interface();
  const Case cases[] = {
      {"Test PC", "x", lo, "Invalid LAN IP 'x': invalid IP address syntax"},
      {"Test PC", "", lo, "Invalid LAN IP '': invalid IP address syntax"},
      {"Test PC", "192.0.2.300", lo, "Invalid LAN IP '192.0.2.300': invalid IP address syntax"},
      {std::string(64, 'n'), "192.0.2.1", lo,
       "ServiceInfo error: instance name '" + std::string(64, 'n') + "' is longer than 63 bytes"},
      {"", "192.0.2.1", lo, "ServiceInfo error: instance name is empty"},
      {"Test PC", "192.0.2.1", "qt-no-such0",
       "mDNS daemon error: no network interface named qt-no-such0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case first fills a fresh slot, so an empty one afterwards shows that a failed call also
    // drops the responder that was running.
    MdnsSlot slot;
    ASSERT_TRUE(broadcast_mdns(slot, 8787, "qt_win_0123abcd", "Test PC", "127.0.0.1", "opencode",
                               transport_)
                    .ok());
    // The bad interface goes into a copy, as the first broadcast of the next round needs the
    // working one from the fixture.
    auto transport = transport_;
    transport.interface_name = c.interface_name;
    const auto result =
        broadcast_mdns(slot, 8787, "qt_win_0123abcd", c.name, c.address, "opencode", transport);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(slot.responder, nullptr);
  }
}

}  // namespace
}  // namespace quilltap::presence::mdns_broadcast
