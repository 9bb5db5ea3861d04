#include "proxy/model_proxy_lifecycle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/fake_provider_directory.hpp"
#include "http/listener.hpp"
#include "http/replies.hpp"
#include "support/http_client.hpp"
#include "support/scripted_upstream.hpp"
#include "support/wait.hpp"

namespace quilltap::proxy {
namespace {

namespace asio = boost::asio;
using testing_support::http_request;
using testing_support::raw_chunk;
using testing_support::raw_request;
using testing_support::raw_response_head;
using testing_support::ScriptedUpstream;
using testing_support::TestConnection;
using testing_support::UpstreamReply;
using testing_support::wait_until;
using Clock = std::chrono::steady_clock;

ModelProxyOptions plain_router(std::shared_ptr<std::atomic<int>> builds) {
  ModelProxyOptions options;
  options.router_factory = [builds](std::shared_ptr<ProviderDirectory>,
                                    std::optional<shell::EventSink>) {
    ++*builds;
    return http::Handler([](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::text_reply(200, "ok");
    });
  };
  return options;
}

TEST(ModelProxyLifecycle, StartSamePortBindFailureAndDisable) {
  auto builds = std::make_shared<std::atomic<int>>(0);
  ModelProxy proxy(std::make_shared<fakes::FakeProviderDirectory>(), plain_router(builds));
  EXPECT_EQ(proxy.model_proxy_status(), ProxyStatus{});

  // Port 0 reports the bound port; the server answers there.
  auto started = proxy.start_model_proxy(true, 0);
  ASSERT_TRUE(started.running);
  ASSERT_TRUE(started.port);
  const std::uint16_t port = *started.port;
  EXPECT_FALSE(started.error);
  auto r = http_request(port, raw_request("GET", "/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");

  // The same port changes nothing: no new router.
  EXPECT_EQ(proxy.start_model_proxy(true, port), started);
  EXPECT_EQ(builds->load(), 1);

  // A port held by another listener: not running, the bind text, kept by a later disable.
  asio::io_context io;
  const std::uint16_t any[] = {0};
  auto holder = http::bind_first_free(io.get_executor(), "127.0.0.1", any);
  ASSERT_TRUE(holder.ok());
  const std::uint16_t held = holder->local_endpoint().port();
  auto refused = proxy.start_model_proxy(true, held);
  EXPECT_FALSE(refused.running);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->starts_with("bind 127.0.0.1:" + std::to_string(held) + " failed: "))
      << *refused.error;
  // The old server was stopped before the bind.
  EXPECT_FALSE(http_request(port, raw_request("GET", "/x")));
  EXPECT_EQ(proxy.start_model_proxy(false, held).error, refused.error);

  // Restart after the failure clears the error; disabling a running proxy stops it.
  auto again = proxy.start_model_proxy(true, 0);
  EXPECT_TRUE(again.running);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(builds->load(), 2);
  EXPECT_EQ(proxy.start_model_proxy(false, 0), ProxyStatus{});
  EXPECT_FALSE(http_request(*again.port, raw_request("GET", "/x")));
}

// Sends `pieces` pieces `gap` apart (none: it never ends), then notes when it ended.
class SlowSource final : public http::ChunkSource {
 public:
  SlowSource(int pieces, std::chrono::milliseconds gap,
             std::shared_ptr<std::atomic<Clock::rep>> ended_at)
      : pieces_(pieces), gap_(gap), ended_at_(std::move(ended_at)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    if (pieces_ > 0 && sent_ == pieces_) {
      ended_at_->store(Clock::now().time_since_epoch().count());
      co_return std::nullopt;
    }
    if (sent_ > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, gap_);
      co_await timer.async_wait(asio::use_awaitable);
    }
    ++sent_;
    co_return "piece " + std::to_string(sent_) + "\n";
  }

 private:
  int pieces_;
  std::chrono::milliseconds gap_;
  std::shared_ptr<std::atomic<Clock::rep>> ended_at_;
  int sent_ = 0;
};

// GET /slow streams from a SlowSource; everything else answers "ok".
ModelProxyOptions slow_router(int pieces, std::chrono::milliseconds gap,
                              std::shared_ptr<std::atomic<Clock::rep>> ended_at) {
  ModelProxyOptions options;
  options.router_factory = [=](std::shared_ptr<ProviderDirectory>,
                               std::optional<shell::EventSink>) {
    return http::Handler([=](http::Request& request) -> asio::awaitable<http::Response> {
      if (request.path() != "/slow") {
        co_return http::text_reply(200, "ok");
      }
      http::Response r;
      r.headers.push_back({"content-type", "text/event-stream"});
      r.stream = std::make_shared<SlowSource>(pieces, gap, ended_at);
      co_return r;
    });
  };
  return options;
}

TEST(ModelProxyLifecycle, PortChangeWithAStreamInFlight) {
  struct Case {
    const char* name;
    int pieces;  // 0: a stream that never ends
    std::chrono::milliseconds drain_limit;
    bool stream_completes;
  };
  const Case cases[] = {
      {"drained within the limit", 8, std::chrono::milliseconds(10'000), true},
      {"cut at the limit", 0, std::chrono::milliseconds(300), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ended_at = std::make_shared<std::atomic<Clock::rep>>(0);
    ModelProxyOptions options = slow_router(c.pieces, std::chrono::milliseconds(50), ended_at);
    options.drain_limit = c.drain_limit;
    ModelProxy proxy(std::make_shared<fakes::FakeProviderDirectory>(), options);
    const auto first = proxy.start_model_proxy(true, 0);
    ASSERT_TRUE(first.running);
    const std::uint16_t old_port = *first.port;

    TestConnection agent(old_port);
    ASSERT_TRUE(agent.send(raw_request("GET", "/slow")));
    std::string seen;
    ASSERT_TRUE(agent.read_until(seen, "piece 1\n")) << "the first piece"
                                                     << ": " << seen;

    // Port 0 differs from the running port: a move.
    ProxyStatus moved;
    std::atomic<Clock::rep> returned_at{0};
    const auto move_started = Clock::now();
    std::thread mover([&] {
      moved = proxy.start_model_proxy(true, 0);
      returned_at = Clock::now().time_since_epoch().count();
    });
    // The agent reads until the server ends the body or the connection.
    const std::string last_chunk = "\r\n0\r\n\r\n";
    ASSERT_TRUE(wait_until(
        [&] {
          seen += agent.read_bytes(1, std::chrono::milliseconds(20));
          return seen.ends_with(last_chunk) || returned_at.load() != 0;
        },
        "the stream or the move to end", std::chrono::seconds(20)));
    mover.join();
    if (c.stream_completes) {
      EXPECT_TRUE(wait_until(
          [&] {
            seen += agent.read_bytes(1, std::chrono::milliseconds(20));
            return seen.ends_with(last_chunk);
          },
          "the end of the stream", std::chrono::seconds(2)));
      EXPECT_NE(seen.find("piece " + std::to_string(c.pieces) + "\n"), std::string::npos) << seen;
      EXPECT_TRUE(seen.ends_with(last_chunk)) << seen;
      ASSERT_NE(ended_at->load(), 0);
      EXPECT_GE(returned_at.load(), ended_at->load())
          << "the move returned before the stream ended";
      EXPECT_LT(Clock::now() - move_started, c.drain_limit);
    } else {
      EXPECT_GE(Clock::now() - move_started, c.drain_limit);
      EXPECT_TRUE(agent.closed_by_peer(std::chrono::seconds(5)));
      EXPECT_FALSE(seen.ends_with(last_chunk)) << "a cut stream must not look complete";
    }

    ASSERT_TRUE(moved.running);
    ASSERT_TRUE(moved.port);
    EXPECT_NE(*moved.port, old_port);
    EXPECT_EQ(proxy.model_proxy_status(), moved);
    EXPECT_FALSE(TestConnection(old_port).connected()) << "the old port still accepts";
    auto served = http_request(*moved.port, raw_request("GET", "/x"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "ok");
  }
}

TEST(ModelProxyLifecycle, StopCancelsProviderTransfersStillParkedInTheClient) {
  // The provider sends its next bytes only well after the stop has cut the request: a transfer
  // the stop left parked in the shared client would then complete on the destroyed io_context.
  constexpr std::chrono::milliseconds kLate{1500};
  const std::string head = raw_response_head(
      200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
  struct Case {
    const char* name;
    bool move;  // start on another port instead of disabling
    std::vector<std::string> pieces;
    std::string seen_before_stop;  // what the agent has read when the stop comes
  };
  const Case cases[] = {
      {"stopped while waiting for the provider's head", false, {"", head}, ""},
      {"moved with a stream mid-way",
       true,
       {head + raw_chunk("data: first\n\n"), raw_chunk("data: second\n\n")},
       "data: first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream upstream([&](const std::string&) {
      UpstreamReply reply;
      reply.pieces = c.pieces;
      reply.gap = kLate;
      reply.after = UpstreamReply::After::kHoldOpen;
      return reply;
    });
    auto store = std::make_shared<fakes::FakeProviderDirectory>();
    ProxyProvider provider;
    provider.id = "p";
    provider.name = "provider";
    provider.base_url = "http://127.0.0.1:" + std::to_string(upstream.port());
    provider.api_key = "key";
    provider.api_format = ProxyApiFormat::kOpenaiResponses;
    store->providers = {provider};
    store->current_id = "p";
    ModelProxyOptions options;  // the real router and the process's shared client
    options.drain_limit = std::chrono::milliseconds(200);
    ModelProxy proxy(store, options);
    const auto started = proxy.start_model_proxy(true, 0);
    ASSERT_TRUE(started.running);

    TestConnection agent(*started.port);
    ASSERT_TRUE(agent.send(raw_request("POST", "/codex/v1/responses", {}, "{}")));
    ASSERT_TRUE(
        wait_until([&] { return upstream.requests().size() == 1; }, "the request upstream"));
    std::string seen;
    if (!c.seen_before_stop.empty()) {
      ASSERT_TRUE(agent.read_until(seen, c.seen_before_stop)) << seen;
    }

    const auto stop_started = Clock::now();
    const ProxyStatus after = proxy.start_model_proxy(c.move, 0);
    EXPECT_LT(Clock::now() - stop_started, kLate) << "the stop waited for the provider";
    EXPECT_EQ(after.running, c.move);
    // The stop closed the provider's connection; it notices when it writes its late bytes.
    EXPECT_TRUE(wait_until([&] { return upstream.open_connections() == 0; },
                           "the provider connection to close", std::chrono::seconds(10)));
    // The agent's request ends with the stop: no provider answer, no complete stream.
    seen += agent.read_bytes(1 << 16, std::chrono::seconds(5));
    EXPECT_TRUE(agent.closed_by_peer(std::chrono::seconds(1)));
    EXPECT_EQ(seen.find("second"), std::string::npos) << seen;
    EXPECT_FALSE(seen.ends_with("\r\n0\r\n\r\n")) << seen;
    if (c.seen_before_stop.empty()) {
      EXPECT_EQ(seen.find("200"), std::string::npos) << seen;
    }
    if (c.move) {
      // The moved proxy serves with the same shared client.
      TestConnection again(*after.port);
      ASSERT_TRUE(again.send(raw_request("POST", "/codex/v1/responses", {}, "{}")));
      std::string fresh;
      EXPECT_TRUE(again.read_until(fresh, "data: first")) << fresh;
    }
  }
}

TEST(ModelProxyLifecycle, ConcurrentStartsAreSerialised) {
  // A free port to ask for.
  std::uint16_t wanted = 0;
  {
    asio::io_context io;
    const std::uint16_t any[] = {0};
    auto probe = http::bind_first_free(io.get_executor(), "127.0.0.1", any);
    ASSERT_TRUE(probe.ok());
    wanted = probe->local_endpoint().port();
  }
  struct Case {
    const char* name;
    std::uint16_t port;
    int builds;  // routers built by the two starts
  };
  const Case cases[] = {
      {"the same port: one bind, the second start changes nothing", wanted, 1},
      {"any free port: the second start moves the first", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto builds = std::make_shared<std::atomic<int>>(0);
    ModelProxy proxy(std::make_shared<fakes::FakeProviderDirectory>(), plain_router(builds));
    ProxyStatus results[2];
    // Both starters go at once. A mutex and condition variable rather than std::latch, whose
    // wait loses a wake-up now and then in MinGW's libstdc++ (the waiter sleeps for ever).
    std::mutex gate;
    std::condition_variable opened;
    int arrived = 0;
    std::thread starters[2];
    for (int i = 0; i < 2; ++i) {
      starters[i] = std::thread([&, i] {
        {
          std::unique_lock lock(gate);
          if (++arrived == 2) {
            opened.notify_all();
          }
          opened.wait(lock, [&] { return arrived == 2; });
        }
        results[i] = proxy.start_model_proxy(true, c.port);
      });
    }
    for (auto& t : starters) {
      t.join();
    }
    EXPECT_EQ(builds->load(), c.builds);
    for (const auto& r : results) {
      EXPECT_TRUE(r.running);
      EXPECT_FALSE(r.error) << *r.error;
      ASSERT_TRUE(r.port);
    }
    const ProxyStatus status = proxy.model_proxy_status();
    ASSERT_TRUE(status.running);
    ASSERT_TRUE(status.port);
    EXPECT_TRUE(status == results[0] || status == results[1]);
    auto served = http_request(*status.port, raw_request("GET", "/x"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "ok");
    if (c.port == 0) {
      // One server runs: the port of the start that was moved away from refuses.
      const std::uint16_t other =
          *results[0].port == *status.port ? *results[1].port : *results[0].port;
      EXPECT_NE(other, *status.port);
      EXPECT_FALSE(TestConnection(other).connected());
    } else {
      EXPECT_EQ(*status.port, c.port);
      EXPECT_EQ(results[0], results[1]);
    }
  }
}

TEST(ModelProxyLifecycle, StopRightAfterStartEndsTheServerCleanly) {
  // A stop can reach the accept loop before, during or after its first wait; every timing
  // must end the server without taking the process down.
  auto builds = std::make_shared<std::atomic<int>>(0);
  ModelProxy proxy(std::make_shared<fakes::FakeProviderDirectory>(), plain_router(builds));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(proxy.start_model_proxy(true, 0).running);
    if (i % 3 == 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_FALSE(proxy.start_model_proxy(false, 0).running);
  }
  EXPECT_EQ(builds->load(), 300);
}

TEST(ModelProxyLifecycle, StoredPortZeroMeansTheDefault) {
  EXPECT_EQ(effective_proxy_port(0), 15721);
  EXPECT_EQ(effective_proxy_port(9000), 9000);
}

}  // namespace
}  // namespace quilltap::proxy
