// Pairing guesses from several source addresses against the LAN API as start-up serves it (the
// production handler and limits over "::"), inside a network namespace made by the test.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <sstream>

#include "fakes/fake_clock.hpp"
#include "http/runtime.hpp"
#include "lan/http_server.hpp"
#include "log/log.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/netns_thread.hpp"

namespace quilltap::lan::http_server {
namespace {

using testing_support::NetnsLab;
using testing_support::NetnsThread;
using testing_support::raw_request;
using testing_support::TestConnection;

constexpr const char* kServer = "192.0.2.10";
// The same answer serves a wrong code, a peer out of tries and a code that has ended, so a client
// cannot tell these apart.
const std::string kRefusal = R"({"error":"invalid or expired pairing code","success":false})";

// The tenth /64 holds two addresses: one peer for the count.
std::string v6_peer(int n, int host = 1) {
  // v6_peer(1, 2) gives 2001:db8:0:1::2. Another n is another /64, while another host stays within
  // the same one.
  return "2001:db8:0:" + std::to_string(n) + "::" + std::to_string(host);
}

// Runs the real listener in a network namespace and connects to it from chosen source addresses. A
// Linux socket belongs to the namespace of the thread that creates it, so binding and connecting
// go through thread_; later reads and writes may happen on other threads.
class PairingNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLTAP_REQUIRE_NETNS();
    ns_ = lab_.add_namespace();
    for (const char* v4 : {kServer, "192.0.2.20", "192.0.2.21"}) {
      lab_.ip(ns_, {"addr", "add", std::string(v4) + "/32", "dev", "lo"});
    }
    for (int n = 1; n <= 11; ++n) {
      // With nodad the address skips duplicate address detection, during which it could not be
      // bound yet.
      lab_.ip(ns_, {"-6", "addr", "add", v6_peer(n) + "/128", "dev", "lo", "nodad"});
    }
    lab_.ip(ns_, {"-6", "addr", "add", v6_peer(1, 2) + "/128", "dev", "lo", "nodad"});
    thread_ = std::make_unique<NetnsThread>(ns_);
    ASSERT_TRUE(thread_->entered());

    log_sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    log::init(log::Filter::parse("info"), log_sink_);
    auto state = std::make_shared<LanApiState>();
    // The test and the server share one store, so the tests can read the code and the failure
    // count directly.
    state->pairing = pairing_ = std::make_shared<pairing_store::PairingStore>(kToken, clock_);
    state->device_id = "qt_win_12345678";
    auto router = std::make_shared<const http::Router>(api_router(state, own_handlers(state)));
    // Port 0 lets the system choose a free port, which is read back after the bind.
    const std::uint16_t any[] = {0};
    auto bound =
        thread_->run([&] { return bind_lan_api(runtime_.executor(), any, std::string("::")); });
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    port_ = bound->local_endpoint().port();
    boost::asio::co_spawn(runtime_.executor(), serve_lan_api(std::move(*bound), router),
                          boost::asio::detached);
  }
  void TearDown() override {
    // The runtime stops first so that no handler is still serving while the rest is taken down.
    // The logger then gets a new sink, because the old one writes to log_, which dies with the
    // fixture.
    runtime_.stop();
    log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }

  // One POST /api/pair from `source`: the status and the body.
  std::pair<unsigned, std::string> pair_from(const std::string& source, const std::string& code) {
    // A colon marks an IPv6 source. The target must be of the same family, or the connection could
    // not be made from that source.
    const std::string to = source.find(':') == std::string::npos ? kServer : v6_peer(1);
    auto connection =
        thread_->run([&] { return std::make_unique<TestConnection>(to, port_, source); });
    EXPECT_TRUE(connection->connected()) << source;
    EXPECT_TRUE(
        connection->send(raw_request("POST", "/api/pair", {{"Content-Type", "application/json"}},
                                     "{\"code\":\"" + code + "\"}")));
    auto reply = connection->read_response();
    EXPECT_TRUE(reply) << source;
    // Status 0 stands for no reply and matches none of the expected codes.
    return reply ? std::make_pair(reply->status, reply->body) : std::make_pair(0u, std::string());
  }

  // Gives a code that is surely wrong: with i = 3 it is 100003, unless that happens to be the real
  // code, in which case 999999 is used.
  std::string wrong(const std::string& code, int i) const {
    std::string other = std::to_string(100000 + i);
    return other == code ? "999999" : other;
  }

  std::size_t lines() {
    log_sink_->flush();
    const std::string text = log_.str();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  const std::string kToken = std::string(64, 'c');
  // Members are destroyed in reverse order, so thread_ goes before the lab that made its
  // namespace, and pairing_ before the clock it was given.
  NetnsLab lab_;
  std::string ns_;
  std::unique_ptr<NetnsThread> thread_;
  fakes::FakeClock clock_;
  http::Runtime runtime_{2, 2};
  pairing_store::PairingStoreHandle pairing_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::sink> log_sink_;
  std::uint16_t port_ = 0;
};

TEST_F(PairingNetns, AGuessingAddressIsRefusedWhileAnotherStillPairs) {
  const std::string code = pairing_store::current_or_new_pairing_code(*pairing_);
  // Counted after the code is made, so anything logged while making it does not disturb the
  // comparison.
  const std::size_t before = lines();
  for (int i = 0; i < pairing_store::kMaxPeerFailures; ++i) {
    EXPECT_EQ(pair_from("192.0.2.20", wrong(code, i)), std::make_pair(401u, kRefusal));
  }
  // Now even the right code gets the same answer, and the tries are not counted.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(pair_from("192.0.2.20", code), std::make_pair(401u, kRefusal));
  }
  // After 25 requests the count is still 5. If refused tries counted, one blocked address could
  // use up the code for everybody.
  EXPECT_EQ(pairing_->with_state([](auto& s) { return s.failed_redemptions; }),
            pairing_store::kMaxPeerFailures);
  EXPECT_EQ(pairing_store::valid_pairing_code(*pairing_), code);
  // One line when the address ran out of tries, none per refused try.
  EXPECT_EQ(lines(), before + 1) << log_.str();
  EXPECT_NE(log_.str().find("pairing refused for 192.0.2.20 for up to 600 s after 5 wrong codes"),
            std::string::npos)
      << log_.str();

  // Four wrong codes are one below the limit, so this address may still pair, although the other
  // one is blocked at the same moment.
  for (int i = 0; i < pairing_store::kMaxPeerFailures - 1; ++i) {
    EXPECT_EQ(pair_from("192.0.2.21", wrong(code, 10 + i)).first, 401u);
  }
  const auto paired = pair_from("192.0.2.21", code);
  EXPECT_EQ(paired.first, 200u) << paired.second;
  EXPECT_NE(paired.second.find(kToken), std::string::npos);
}

TEST_F(PairingNetns, ASlash64IsOnePeerAndTheCodeEndsAfterFiftyWrongOverall) {
  // The fake clock is not moved in this test, so neither the 600-second refusals nor the code run
  // out by time.
  const std::string code = pairing_store::current_or_new_pairing_code(*pairing_);
  // Two addresses of one /64 share its five tries.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pair_from(v6_peer(1), wrong(code, i)).first, 401u);
  }
  for (int i = 3; i < 5; ++i) {
    EXPECT_EQ(pair_from(v6_peer(1, 2), wrong(code, i)).first, 401u);
  }
  EXPECT_EQ(pair_from(v6_peer(1, 2), code), std::make_pair(401u, kRefusal));
  // Nine more /64s bring the count to 49: the code still stands.
  int sent = 5;
  for (int n = 2; n <= 10; ++n) {
    // The first /64 gave 5 failures, the second to ninth give 8 x 5 = 40 and the tenth gives 4,
    // which makes 49. The tenth keeps one try because a blocked peer's tries are not counted, and
    // the fiftieth must be.
    const int tries = n == 10 ? 4 : 5;
    for (int i = 0; i < tries; ++i) {
      EXPECT_EQ(pair_from(v6_peer(n), wrong(code, sent++)).first, 401u);
    }
  }
  EXPECT_EQ(sent, pairing_store::kMaxFailedRedemptions - 1);
  EXPECT_EQ(pairing_store::valid_pairing_code(*pairing_), code);
  // The fiftieth ends it; the right code from a fresh /64 then fails too.
  EXPECT_EQ(pair_from(v6_peer(10), wrong(code, sent)).first, 401u);
  EXPECT_FALSE(pairing_store::valid_pairing_code(*pairing_));
  // This /64 has no failures of its own, so the refusal can come just from the code having ended.
  EXPECT_EQ(pair_from(v6_peer(11), code), std::make_pair(401u, kRefusal));
  // The log names the whole /64, not the single address that sent the last wrong code.
  EXPECT_NE(log_.str().find("pairing refused for 2001:db8:0:1::/64 for up to 600 s"),
            std::string::npos)
      << log_.str();
  EXPECT_NE(log_.str().find("pairing code invalidated after 50 wrong attempts"), std::string::npos)
      << log_.str();
}

}  // namespace
}  // namespace quilltap::lan::http_server
