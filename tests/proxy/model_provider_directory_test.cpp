/*
 * Tests the provider directory that the proxy reads from the stored model providers. Providers are
 * saved to a store on a temporary file, the store is wrapped in a directory, and the result is
 * checked directly, against the fake directory, or by sending a request through a proxy router to
 * local servers. Two tests follow a request end to end: one where the current provider is down and
 * one where it answers. The current provider and the failover flag are set on the store or the
 * directory before the call that depends on them.
 */
#include "proxy/model_provider_directory.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_clock.hpp"
#include "fakes/fake_provider_directory.hpp"
#include "http/replies.hpp"
#include "json/value.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace quilltap::proxy {
namespace {

namespace asio = boost::asio;
namespace mps = providers::model_provider_store;
using testing_support::http_request;
using testing_support::raw_request;
using testing_support::TempDir;
using testing_support::TestServer;

// Name and key are derived from the id, so a value found in a result shows which provider it came
// from.
records::ModelProviderConfig config(std::string id, std::string url, records::ApiFormat format,
                                    records::AuthStyle auth, std::string agent = "") {
  records::ModelProviderConfig p;
  p.id = std::move(id);
  // Reads p.id, since the id parameter has already been moved from.
  p.name = "name-" + p.id;
  p.base_url = std::move(url);
  p.api_key = "key-" + p.id;
  p.api_format = format;
  p.auth_style = auth;
  p.agent_id = std::move(agent);
  return p;
}

// The test framework builds a new fixture for each test, so every test has its own directory and
// starts without saved providers.
class StoreDirectoryTest : public ::testing::Test {
 protected:
  // Each call makes a new store over the same path, so a second call shows what the first store
  // wrote to disk.
  std::shared_ptr<mps::ModelProviderStore> open() {
    return std::make_shared<mps::ModelProviderStore>(path(), clock_);
  }
  std::filesystem::path path() const { return dir_.path() / ".quilltap" / "model_providers.json"; }

  TempDir dir_;
  fakes::FakeClock clock_;
};

TEST_F(StoreDirectoryTest, CopiesEveryFieldTheProxyReads) {
  auto store = open();
  auto chat = config("c", "https://api.example.test/v1", records::ApiFormat::kOpenaiChat,
                     records::AuthStyle::kXApiKey, "claude-code");
  chat.is_full_url = true;
  chat.model = "deepseek-chat";
  ASSERT_TRUE(store->upsert_model_provider(chat).ok());
  ASSERT_TRUE(store
                  ->upsert_model_provider(config("r", "http://127.0.0.1:1",
                                                 records::ApiFormat::kOpenaiResponses,
                                                 records::AuthStyle::kBearer))
                  .ok());
  ASSERT_TRUE(
      store
          ->upsert_model_provider(config("a", "http://127.0.0.1:2", records::ApiFormat::kAnthropic,
                                         records::AuthStyle::kAuto))
          .ok());
  StoreProviderDirectory directory(store);
  // The empty agent name sets the global current provider. Choosing a first and then c shows that
  // the directory follows the change.
  ASSERT_TRUE(directory.set_current_provider("", "a").ok());
  EXPECT_EQ(directory.current_model_provider()->id, "a");
  ASSERT_TRUE(directory.set_current_provider("", "c").ok());
  const auto current = directory.current_model_provider();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->id, "c");
  EXPECT_EQ(current->agent_id, "claude-code");
  EXPECT_EQ(current->name, "name-c");
  EXPECT_EQ(current->base_url, "https://api.example.test/v1");
  EXPECT_EQ(current->api_key, "key-c");
  EXPECT_EQ(current->api_format, ProxyApiFormat::kOpenaiChat);
  EXPECT_EQ(current->auth_style, ProxyAuthStyle::kXApiKey);
  EXPECT_TRUE(current->is_full_url);
  EXPECT_EQ(current->model, "deepseek-chat");

  store->set_failover_enabled(true);
  // With failover on, all three providers are candidates for codex, even c, which is bound to
  // claude-code.
  const auto resolved = directory.resolve_agent_providers("codex");
  ASSERT_EQ(resolved.candidates.size(), 3u);
  EXPECT_EQ(resolved.current_id, "c");
  // Found by id, because the order is not the subject here; c was checked in full above.
  for (const auto& p : resolved.candidates) {
    if (p.id == "r") {
      EXPECT_EQ(p.api_format, ProxyApiFormat::kOpenaiResponses);
      EXPECT_EQ(p.auth_style, ProxyAuthStyle::kBearer);
    } else if (p.id == "a") {
      EXPECT_EQ(p.api_format, ProxyApiFormat::kAnthropic);
      EXPECT_EQ(p.auth_style, ProxyAuthStyle::kAuto);
    }
  }
  // An unknown id is refused with an error that names it.
  const auto unknown = directory.set_current_provider("", "nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "unknown provider id: nope");
}

TEST_F(StoreDirectoryTest, FailoverThroughTheRouterMakesTheAnsweringProviderCurrentOnDisk) {
  TestServer upstream([](http::Request& request) -> asio::awaitable<http::Response> {
    (void)co_await request.read_body(1 << 20);
    co_return http::text_reply(200, "from-b");
  });
  // Port 0 asks the system for a free port.
  const std::uint16_t any[] = {0};
  std::uint16_t dead_port = 0;
  {
    // The acceptor closes when this block ends, leaving a port number with no listener behind it
    // for provider a. The io_context is declared first so that it outlives the acceptor.
    asio::io_context io;
    auto acceptor = http::bind_first_free(io.get_executor(), "127.0.0.1", any);
    ASSERT_TRUE(acceptor.ok());
    dead_port = acceptor->local_endpoint().port();
  }
  auto store = open();
  ASSERT_TRUE(
      store
          ->upsert_model_provider(config("a", "http://127.0.0.1:" + std::to_string(dead_port),
                                         records::ApiFormat::kAnthropic, records::AuthStyle::kAuto))
          .ok());
  ASSERT_TRUE(
      store
          ->upsert_model_provider(config("b", "http://127.0.0.1:" + std::to_string(upstream.port()),
                                         records::ApiFormat::kAnthropic, records::AuthStyle::kAuto))
          .ok());
  // The dead provider is made current, so the request has to fail over to reach b.
  ASSERT_TRUE(store->set_current_provider("", "a").ok());
  store->set_failover_enabled(true);

  // Guards events, which the sink fills while the proxy handles the request and the test reads
  // afterwards.
  std::mutex mutex;
  std::vector<std::string> events;
  // Each event becomes one string, the name, a space and the compact payload, so a single
  // comparison covers both.
  shell::EventSink sink = [&](std::string_view name, const json::Value& payload) {
    std::lock_guard lock(mutex);
    events.push_back(std::string(name) + " " + json::write_compact(payload));
  };
  TestServer proxy(proxy_router(std::make_shared<StoreProviderDirectory>(store), sink));
  // The first path segment names the agent, which is why the event and the stored switch below are
  // for codex.
  auto r = http_request(proxy.port(), raw_request("POST", "/codex/v1/responses", {}, "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "from-b");
  {
    std::lock_guard lock(mutex);
    // One switch gives one event; the size must hold before the first is read.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(
        events[0],
        R"(model-provider-switched {"agentId":"codex","providerId":"b","providerName":"name-b","source":"failover"})");
  }
  // The switch is on disk: a store opened afresh sees it.
  const auto reopened = open()->list_model_providers();
  // The switch is stored under codex, although a had been set for the empty agent name.
  EXPECT_EQ(reopened.current_by_agent.at("codex"), "b");
}

// Keeps the order of the candidates, so comparing the lists also compares the failover order.
std::vector<std::string> candidate_ids(const AgentProviders& resolved) {
  std::vector<std::string> out;
  for (const auto& p : resolved.candidates) {
    out.push_back(p.id);
  }
  return out;
}

TEST_F(StoreDirectoryTest, TheFakeDirectoryGivesTheStoresFailoverOrder) {
  // a and c unbound, b bound to pi, d bound to codex; sortIndex in this order.
  auto store = open();
  fakes::FakeProviderDirectory fake;
  for (const auto& [id, agent] : std::vector<std::pair<std::string, std::string>>{
           {"a", ""}, {"b", "pi"}, {"c", ""}, {"d", "codex"}}) {
    auto made = store->upsert_model_provider(config(id, "http://127.0.0.1:1",
                                                    records::ApiFormat::kAnthropic,
                                                    records::AuthStyle::kAuto, agent));
    ASSERT_TRUE(made.ok());
    // The fake receives what the store returned rather than the input, so both sides start from
    // the same saved records.
    fake.providers.push_back(to_proxy_provider(*made));
  }
  // The first provider saved became the global current one.
  ASSERT_EQ(store->list_model_providers().current_id, "a");
  // The fake's list is filled directly, so its current id has to be set by hand to match the
  // store.
  fake.current_id = "a";
  // Each step first applies its change (a current provider, the failover flag) to both.
  struct Step {
    const char* set_agent;  // nullptr: no current-provider change
    const char* set_id;
    bool failover;
    const char* agent;  // the request's agent
    std::vector<std::string> candidates;
    std::optional<std::string> current;
  };
  // With failover on, providers bound to the agent come first, then unbound ones, then those bound
  // to other agents, each group in saved order: pi gets b, then a and c, then d. Changing the
  // current provider leaves that order alone, as the third row shows. With failover off the
  // current provider is the sole candidate: the agent's own choice if it has one, such as d for
  // codex, otherwise the global one, so opencode gets c.
  const Step steps[] = {
      {nullptr, nullptr, true, "pi", {"b", "a", "c", "d"}, "a"},
      {nullptr, nullptr, true, "", {"a", "c", "b", "d"}, "a"},
      {"", "c", true, "pi", {"b", "a", "c", "d"}, "c"},
      {nullptr, nullptr, true, "", {"a", "c", "b", "d"}, "c"},
      {"pi", "c", true, "pi", {"b", "a", "c", "d"}, "c"},
      {"codex", "d", true, "codex", {"d", "a", "c", "b"}, "d"},
      {nullptr, nullptr, false, "pi", {"c"}, "c"},
      {nullptr, nullptr, false, "codex", {"d"}, "d"},
      {nullptr, nullptr, false, "opencode", {"c"}, "c"},
  };
  StoreProviderDirectory directory(store);
  // Changes last from row to row: c stays the global current provider from the third row to the
  // end.
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string("agent '") + step.agent + "'" +
                 (step.set_id ? std::string(" after current ") + step.set_id : std::string()));
    if (step.set_agent != nullptr) {
      ASSERT_TRUE(directory.set_current_provider(step.set_agent, step.set_id).ok());
      ASSERT_TRUE(fake.set_current_provider(step.set_agent, step.set_id).ok());
    }
    store->set_failover_enabled(step.failover);
    fake.failover_enabled = step.failover;
    // The store's directory is held to the table and the fake to the store's directory, so tests
    // that use the fake see the same order.
    const AgentProviders real = directory.resolve_agent_providers(step.agent);
    EXPECT_EQ(candidate_ids(real), step.candidates);
    EXPECT_EQ(real.current_id, step.current);
    const AgentProviders faked = fake.resolve_agent_providers(step.agent);
    EXPECT_EQ(candidate_ids(faked), candidate_ids(real));
    EXPECT_EQ(faked.current_id, real.current_id);
  }
}

TEST_F(StoreDirectoryTest, FailoverServesTheCurrentProviderWhileItIsHealthy) {
  // Makes a handler with a fixed reply. The text is captured by value, since the parameter is gone
  // by the time a request arrives.
  const auto answering = [](std::string text) {
    return [text](http::Request& request) -> asio::awaitable<http::Response> {
      (void)co_await request.read_body(1 << 20);
      co_return http::text_reply(200, text);
    };
  };
  TestServer first(answering("from-a"));
  TestServer second(answering("from-b"));
  auto store = open();
  // Saving a before b puts a first in the stored order.
  for (const auto& [id, port] : {std::pair{"a", first.port()}, std::pair{"b", second.port()}}) {
    ASSERT_TRUE(store
                    ->upsert_model_provider(config(id, "http://127.0.0.1:" + std::to_string(port),
                                                   records::ApiFormat::kAnthropic,
                                                   records::AuthStyle::kAuto))
                    .ok());
  }
  // b is current; a comes first in the user's order. The current one serves while it can.
  ASSERT_TRUE(store->set_current_provider("codex", "b").ok());
  store->set_failover_enabled(true);
  std::mutex mutex;
  std::vector<std::string> events;
  shell::EventSink sink = [&](std::string_view name, const json::Value& payload) {
    std::lock_guard lock(mutex);
    events.push_back(std::string(name) + " " + json::write_compact(payload));
  };
  TestServer proxy(proxy_router(std::make_shared<StoreProviderDirectory>(store), sink));
  auto r = http_request(proxy.port(), raw_request("POST", "/codex/v1/responses", {}, "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  // Both servers can answer and a comes first in the order, so a reply from b shows that the
  // current provider is tried before the others.
  EXPECT_EQ(r->body, "from-b");
  EXPECT_EQ(store->list_model_providers().current_by_agent.at("codex"), "b");
  std::lock_guard lock(mutex);
  // The provider did not change, so no switch event may be sent.
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace quilltap::proxy
