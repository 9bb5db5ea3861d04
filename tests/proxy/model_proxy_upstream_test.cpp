// The proxy against raw loopback upstreams that count their connections: streams dropped when
// the agent hangs up, pooled connections, HTTPS with a test CA.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_provider_directory.hpp"
#include "http/client.hpp"
#include "proxy/model_proxy.hpp"
#include "support/file_access.hpp"
#include "support/http_client.hpp"
#include "support/scripted_upstream.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace quilltap::proxy {
namespace {

using testing_support::http_request;
using testing_support::raw_chunk;
using testing_support::raw_request;
using testing_support::raw_response_head;
using testing_support::ScriptedUpstream;
using testing_support::TempDir;
using testing_support::TestCa;
using testing_support::TestConnection;
using testing_support::TestServer;
using testing_support::UpstreamReply;
using testing_support::wait_until;

// The fixed id "p" becomes the store's current provider, so a test with a second provider has to
// give that one another id. The format decides whether an agent's request is passed through or
// translated for the provider.
ProxyProvider provider(std::string base, ProxyApiFormat format = ProxyApiFormat::kAnthropic) {
  ProxyProvider p;
  p.id = "p";
  p.name = "provider";
  p.base_url = std::move(base);
  p.api_key = "key";
  p.api_format = format;
  return p;
}

// A proxy router over one provider, served on a loopback port.
class ProxyUnderTest {
 public:
  // Wraps the one provider in a vector and delegates, so the provider count is 1 and failover
  // stays off.
  ProxyUnderTest(ProxyProvider p, http::ClientOptions client_options = {})
      : ProxyUnderTest(std::vector<ProxyProvider>{std::move(p)}, std::move(client_options)) {}
  // With more than one provider, failover is on.
  ProxyUnderTest(std::vector<ProxyProvider> providers, http::ClientOptions client_options) {
    // The count and the front id are read before the vector is moved into the store on the third
    // line; moving it first would leave nothing to read. The vector must hold at least one
    // provider, since front() on an empty one is undefined.
    store_->failover_enabled = providers.size() > 1;
    store_->current_id = providers.front().id;
    store_->providers = std::move(providers);
    ProxyRouterOptions options;
    options.client = std::make_shared<http::HttpClient>(std::move(client_options));
    server_ = std::make_unique<TestServer>(proxy_router(store_, std::nullopt, options));
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  // Declared before server_ because members are destroyed in reverse order: the server goes away
  // first, while this object still holds the store its router was given.
  std::shared_ptr<fakes::FakeProviderDirectory> store_ =
      std::make_shared<fakes::FakeProviderDirectory>();
  std::unique_ptr<TestServer> server_;
};

std::string base_of(const ScriptedUpstream& upstream, std::string_view scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(upstream.port());
}

// A whole JSON answer with its length.
UpstreamReply json_answer(const std::string& body) {
  UpstreamReply reply;
  // Content-Length lets the client tell where the answer ends without waiting for a close, which
  // is what makes the connection reusable. For {"ok":true} it is 11.
  reply.pieces = {raw_response_head(200, {{"Content-Type", "application/json"},
                                          {"Content-Length", std::to_string(body.size())}}) +
                  body};
  return reply;
}

// A stream that sends its first event and then never ends.
UpstreamReply endless_stream(const std::string& first_event) {
  UpstreamReply reply;
  // Only the head and one chunk are sent, never the zero-size chunk that ends a chunked body, so
  // the receiver has to treat the stream as still running.
  reply.pieces = {raw_response_head(200, {{"Content-Type", "text/event-stream"},
                                          {"Transfer-Encoding", "chunked"}}),
                  raw_chunk(first_event)};
  reply.after = UpstreamReply::After::kHoldOpen;
  return reply;
}

TEST(ModelProxyUpstream, AgentHangingUpClosesTheUpstreamConnectionAtOnce) {
  struct Case {
    const char* name;
    ProxyApiFormat format;
    std::string first_event;  // what the provider sends before it goes silent
    std::string method, target, body;
    // In the translated case this is "text_delta", which the provider's own event does not
    // contain, so finding it also proves that the translation ran.
    std::string seen_by_agent;  // proves the stream reached the agent
  };
  const std::string anthropic_body =
      R"({"model":"m","stream":true,"max_tokens":5,"messages":[{"role":"user","content":"hi"}]})";
  const Case cases[] = {
      {"pass-through", ProxyApiFormat::kAnthropic, "event: ping\ndata: {}\n\n", "GET",
       "/claude/v1/stream", "", "event: ping"},
      {"translated", ProxyApiFormat::kOpenaiChat,
       "data: "
       "{\"id\":\"c\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}"
       "\n\n",
       "POST", "/claude/v1/messages", anthropic_body, "text_delta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new upstream for each case, so the connection count starts from zero.
    ScriptedUpstream upstream([&](const std::string&) { return endless_stream(c.first_event); });
    ProxyUnderTest proxy(provider(base_of(upstream) + "/v1", c.format));
    // Held by pointer so that reset() can close the agent's connection in the middle of the scope,
    // while the proxy and the upstream stay up.
    auto agent = std::make_unique<TestConnection>(proxy.port());
    ASSERT_TRUE(agent->send(raw_request(c.method, c.target, {}, c.body)));
    std::string seen;
    // Hanging up only after the event has arrived makes sure the drop hits a running stream, not a
    // request still being set up.
    ASSERT_TRUE(agent->read_until(seen, c.seen_by_agent)) << "the first event at the agent"
                                                          << ": " << seen;
    ASSERT_EQ(upstream.open_connections(), 1);
    // Taken before the reset, so the measured time covers the whole path from the agent's close to
    // the upstream's. The 5 second wait only bounds a failing run; the 1 second check below is the
    // actual requirement.
    const auto hung_up = std::chrono::steady_clock::now();
    agent.reset();
    ASSERT_TRUE(wait_until([&] { return upstream.open_connections() == 0; },
                           "the upstream connection to close", std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - hung_up, std::chrono::seconds(1));
  }
}

TEST(ModelProxyUpstream, AgentHangingUpBeforeTheAnswerHeadDropsTheUpstreamRequest) {
  struct Case {
    const char* name;
    ProxyApiFormat format;
    std::string method, target, body;
  };
  const Case cases[] = {
      {"no body", ProxyApiFormat::kAnthropic, "GET", "/claude/v1/models", ""},
      {"body read first, translated", ProxyApiFormat::kOpenaiChat, "POST", "/claude/v1/messages",
       R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The provider reads the request and takes its time over the answer.
    ScriptedUpstream upstream([](const std::string&) {
      UpstreamReply reply;
      // The reply has no pieces, so not even a status line goes out and the proxy is left waiting
      // for the answer head when the agent leaves.
      reply.after = UpstreamReply::After::kHoldOpen;
      return reply;
    });
    // A second provider for failover: a request the agent left must not move on to it.
    ProxyProvider first = provider(base_of(upstream) + "/v1", c.format);
    // The copy keeps the same base URL, so both providers lead to the one upstream and a failover
    // attempt would show up in its counts.
    ProxyProvider second = first;
    second.id = "q";
    ProxyUnderTest proxy({first, second}, {});
    auto agent = std::make_unique<TestConnection>(proxy.port());
    ASSERT_TRUE(agent->send(raw_request(c.method, c.target, {}, c.body)));
    // Without this wait the agent could leave before the proxy had contacted the provider, and the
    // close would prove nothing.
    ASSERT_TRUE(
        wait_until([&] { return upstream.requests().size() == 1; }, "the request at the provider"));
    ASSERT_EQ(upstream.open_connections(), 1);
    const auto hung_up = std::chrono::steady_clock::now();
    agent.reset();
    ASSERT_TRUE(wait_until([&] { return upstream.open_connections() == 0; },
                           "the upstream connection to close", std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - hung_up, std::chrono::seconds(1));
    // Connections and requests are both checked: a retry on a new connection would raise the first
    // count, one on a reused connection only the second.
    EXPECT_EQ(upstream.accepts(), 1);
    EXPECT_EQ(upstream.requests().size(), 1u);
  }
}

TEST(ModelProxyUpstream, UpstreamBreakingMidStreamCutsTheAgentsAnswer) {
  ScriptedUpstream upstream([](const std::string&) {
    UpstreamReply reply = endless_stream("event: ping\ndata: {}\n\n");
    // Replaces the hold-open ending: the first event still goes out, then the socket closes with
    // the chunked body unfinished.
    reply.after = UpstreamReply::After::kClose;
    return reply;
  });
  ProxyUnderTest proxy(provider(base_of(upstream)));
  TestConnection agent(proxy.port());
  ASSERT_TRUE(agent.send(raw_request("GET", "/claude/v1/stream")));
  std::string seen;
  ASSERT_TRUE(agent.read_until(seen, "event: ping")) << "the first event at the agent"
                                                     << ": " << seen;
  // The agent learns of the break: the connection ends without the body's last chunk.
  EXPECT_TRUE(agent.closed_by_peer(std::chrono::seconds(5)));
  // A zero-size chunk is how a chunked body says it is complete. Passing one on would make a
  // broken stream look like a finished answer.
  EXPECT_EQ(seen.find("\r\n0\r\n\r\n"), std::string::npos) << seen;
}

TEST(ModelProxyUpstream, ConnectionsArePooledAndACancelledOneIsNotReused) {
  const std::string body = "{\"ok\":true}";
  ScriptedUpstream upstream([&](const std::string& request) {
    // The agent's "/codex/v1/stream" arrives here as "/v1/stream": the "/codex" prefix is dropped
    // and the rest is appended to the base URL, which has no path in this test.
    if (request.starts_with("GET /v1/stream")) {
      return endless_stream("data: x\n\n");
    }
    return json_answer(body);
  });
  ProxyUnderTest proxy(provider(base_of(upstream), ProxyApiFormat::kOpenaiResponses));
  for (int i = 0; i < 3; ++i) {
    auto r = http_request(proxy.port(), raw_request("POST", "/codex/v1/responses", {}, "{}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, body);
  }
  EXPECT_EQ(upstream.accepts(), 1);

  // A stream the agent left is dropped, so its connection cannot be handed to the next request.
  {
    // The inner scope ends the agent's life right after the first event, and that is the hang-up.
    TestConnection agent(proxy.port());
    ASSERT_TRUE(agent.send(raw_request("GET", "/codex/v1/stream")));
    std::string seen;
    ASSERT_TRUE(agent.read_until(seen, "data: x")) << "the stream at the agent"
                                                   << ": " << seen;
  }
  // The drop happens in the proxy after the agent has gone, so the next request must wait for it.
  // Zero open connections also shows that no idle one is left in the pool.
  ASSERT_TRUE(wait_until([&] { return upstream.open_connections() == 0; },
                         "the stream's connection to close"));
  auto after = http_request(proxy.port(), raw_request("POST", "/codex/v1/responses", {}, "{}"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200u);
  // The three posts and the stream shared the first connection; the request after the drop needed
  // the second.
  EXPECT_EQ(upstream.accepts(), 2);
}

TEST(ModelProxyUpstream, BodyOfExactlyTheLimitIsForwarded) {
  const std::string answer = "{\"ok\":true}";
  ScriptedUpstream upstream([&](const std::string&) { return json_answer(answer); });
  ProxyUnderTest proxy(provider(base_of(upstream), ProxyApiFormat::kOpenaiResponses));
  // Built before connecting: under load, building 200 MiB can outlast the server's wait for a
  // first request head.
  std::string request =
      raw_request("POST", "/codex/v1/responses", {}, std::string(kProxyBodyLimit, 'x'));
  TestConnection agent(proxy.port());
  {
    const bool sent = agent.send(request);
    // Assigning a new string gives up the 200 MiB buffer before the long wait for the answer;
    // clear() would usually keep the capacity. The send result is saved first so that this happens
    // on both paths.
    request = std::string();
    if (!sent) {
      // The proxy stopped reading: its answer, if it gave one, says why.
      const auto early = agent.read_response();
      FAIL() << "the proxy closed while the body was sent: "
             << (early ? std::to_string(early->status) + " " + early->body : "no answer");
    }
  }
  // Generous: 200 MiB cross two loopback hops, which takes a while under the sanitizers.
  auto r = agent.read_response(std::chrono::seconds(120));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, answer);
  // Must be an assertion that stops the test, because the checks below index the first request.
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.body_bytes(0), kProxyBodyLimit);
  // The limit written out: 200 * 1024 * 1024 = 209715200. The body is forwarded with its length,
  // and this literal has to follow any change to kProxyBodyLimit.
  EXPECT_NE(upstream.requests()[0].find("\r\nContent-Length: 209715200\r\n"), std::string::npos)
      << upstream.requests()[0].substr(0, 400);
}

TEST(ModelProxyUpstream, HttpsUpstreamIsVerifiedAgainstTheGivenCa) {
  TempDir dir;
  TestCa ca(dir);
  // Stops here with the tool's output if the certificates could not be made; nothing below works
  // without them.
  ASSERT_TRUE(ca.ok) << ca.output;
  const std::string body = "{\"over\":\"tls\"}";
  ScriptedUpstream upstream([&](const std::string&) { return json_answer(body); }, ca.files);

  http::ClientOptions trusting;
  trusting.ca_file = ca.ca.string();
  // Built by hand instead of with base_of, because the host in the URL is what the certificate is
  // checked against, and it has to be the one the CA fixture names.
  const std::string base = "https://" + ca.host + ":" + std::to_string(upstream.port()) + "/v1";
  ProxyUnderTest proxy(provider(base), trusting);
  for (int i = 0; i < 2; ++i) {
    auto r = http_request(proxy.port(), raw_request("POST", "/claude/v1/messages", {}, "{}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, body);
  }
  EXPECT_EQ(upstream.accepts(), 1);  // the TLS connection is pooled too
  ASSERT_EQ(upstream.requests().size(), 2u);
  // "/claude" is dropped and "/v1/messages" is appended to a base that already ends in "/v1", so
  // the segment appears twice. The proxy joins the two as they are and does not merge them.
  EXPECT_TRUE(upstream.requests()[0].starts_with("POST /v1/v1/messages HTTP/1.1\r\n"));

  // Without the CA the certificate is refused, and that is a proxy-side failure.
  if (testing_support::under_wine()) {
    // The skip returns from the test, so it sits after the trusted half, whose checks have run by
    // then.
    GTEST_SKIP() << testing_support::kWineLeavesCertificatesUnchecked;
  }
  // Same upstream and URL, but default client options that name no CA file.
  ProxyUnderTest untrusting(provider(base));
  auto refused =
      http_request(untrusting.port(), raw_request("POST", "/claude/v1/messages", {}, "{}"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502u);
  EXPECT_NE(refused->body.find("upstream request failed: "), std::string::npos) << refused->body;
  // Still the two from the trusted half: the handshake failed before an HTTP request could be
  // sent.
  EXPECT_EQ(upstream.requests().size(), 2u);
}

TEST(ModelProxyUpstream, UnparsableBaseUrlIsA502WithTheParserText) {
  // The space in the host makes the URL unparsable, so no upstream is needed for this test.
  ProxyUnderTest proxy(provider("http://bad host/v1", ProxyApiFormat::kOpenaiResponses));
  auto r = http_request(proxy.port(), raw_request("GET", "/codex/v1/models?"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502u);
  // The whole body is compared, so the error's shape, the joined URL and the parser's wording are
  // all fixed here. The bare "?" of the agent's target is kept in that URL.
  EXPECT_EQ(
      r->body,
      R"({"error":{"message":"invalid upstream url http://bad host/v1/v1/models?: invalid international domain name","type":"quilltap_proxy"}})");
}

}  // namespace
}  // namespace quilltap::proxy
