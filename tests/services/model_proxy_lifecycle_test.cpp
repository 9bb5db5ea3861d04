#include "services/model_proxy_lifecycle.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_provider_directory.hpp"
#include "http/listener.hpp"
#include "http/replies.hpp"
#include "support/http_client.hpp"

namespace quilltap::services {
namespace {

namespace asio = boost::asio;
using testing_support::http_request;
using testing_support::raw_request;

ModelProxyOptions plain_router(std::shared_ptr<std::atomic<int>> builds) {
  ModelProxyOptions options;
  options.router_factory = [builds](std::shared_ptr<ProviderDirectory>, std::optional<EventSink>) {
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

TEST(ModelProxyLifecycle, StoredPortZeroMeansTheDefault) {
  EXPECT_EQ(effective_proxy_port(0), 15721);
  EXPECT_EQ(effective_proxy_port(9000), 9000);
}

}  // namespace
}  // namespace quilltap::services
