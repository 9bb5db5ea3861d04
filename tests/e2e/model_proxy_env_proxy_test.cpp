// The model proxy of the built binary behind an HTTP(S) proxy named by the environment: a
// headless QuillTap in a network namespace of its own, started with HTTPS_PROXY and HTTP_PROXY
// pointing at a loopback CONNECT proxy, its model proxy enabled through the stored settings, and
// an HTTPS provider that it trusts through the system CA bundle (replaced, in the binary's own
// mount namespace, by the test CA). The provider's answers must reach the agent as they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/app_process.hpp"
#include "support/connect_proxy.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/netns_thread.hpp"
#include "support/scripted_upstream.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/wait.hpp"

namespace quilltap {
namespace {

namespace fs = std::filesystem;
using testing_support::BackgroundCommand;
using testing_support::ConnectProxy;
using testing_support::NetnsLab;
using testing_support::NetnsThread;
using testing_support::raw_response_head;
using testing_support::ScriptedUpstream;
using testing_support::TempDir;
using testing_support::TestCa;
using testing_support::UpstreamReply;
using testing_support::wait_until;

constexpr std::uint16_t kProxyPort = 15721;

struct Refusal {
  const char* agent_target;     // what the agent asks the model proxy
  const char* upstream_target;  // what the provider sees
  unsigned status;
  const char* header;  // one header the provider sends with it
  const char* value;
  const char* body;
};

const Refusal kRefusals[] = {
    {"/claude/v1/messages", "/v1/messages", 401, "www-authenticate", "Bearer realm=\"provider\"",
     R"({"error":{"type":"authentication_error","message":"invalid x-api-key"}})"},
    {"/codex/v1/responses", "/v1/responses", 429, "retry-after", "7",
     R"({"error":{"type":"rate_limit_error","message":"slow down"}})"},
};

UpstreamReply answer_for(const std::string& request) {
  for (const auto& row : kRefusals) {
    if (request.starts_with("POST " + std::string(row.upstream_target) + " ")) {
      const std::string body = row.body;
      UpstreamReply reply;
      reply.pieces = {
          raw_response_head(row.status, {{"Content-Type", "application/json"},
                                         {row.header, row.value},
                                         {"Content-Length", std::to_string(body.size())}}) +
          body};
      return reply;
    }
  }
  UpstreamReply reply;
  reply.pieces = {raw_response_head(404, {{"Content-Length", "0"}})};
  return reply;
}

TEST(ModelProxyBehindEnvironmentProxy, ProviderRefusalsReachTheAgentThroughTheTunnel) {
  QUILLTAP_REQUIRE_NETNS();
  TempDir home;
  TestCa ca(home);
  ASSERT_TRUE(ca.ok) << ca.output;
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  NetnsThread inside(ns);
  ASSERT_TRUE(inside.entered());
  auto provider =
      inside.run([&] { return std::make_unique<ScriptedUpstream>(answer_for, ca.files); });
  auto tunnel = inside.run([] { return std::make_unique<ConnectProxy>(); });
  const std::string provider_authority = "127.0.0.1:" + std::to_string(provider->port());
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(tunnel->port());

  // The model proxy enabled, one current HTTPS provider, as the provider commands store them
  // (of the Responses format, which every agent path reaches, Codex's too).
  fs::create_directories(home / ".quilltap");
  fs::permissions(home / ".quilltap", fs::perms::owner_all);
  testing_support::write_text(
      home / ".quilltap" / "model_providers.json",
      R"({"providers":[{"id":"p1","agentId":"","name":"Tunnelled","baseUrl":"https://)" +
          provider_authority +
          R"(","apiKey":"sk-tunnelled-provider","apiFormat":"openai_responses","authStyle":"x-api-key",)"
          R"("isFullUrl":false,"model":null,"notes":null,"createdAtMs":1,"sortIndex":0}],)"
          R"("currentId":"p1","currentByAgent":{},"proxyEnabled":true,"proxyPort":)" +
          std::to_string(kProxyPort) + R"(,"failoverEnabled":false})");
  fs::permissions(home / ".quilltap" / "model_providers.json",
                  fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);

  // env -i: no NO_PROXY / no_proxy from the machine can exempt the loopback provider.
  BackgroundCommand app(
      lab.exec_args(ns, {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                         "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"",
                         ca.ca.string(), "/usr/bin/env", "-i", "HOME=" + home.path().string(),
                         "XDG_RUNTIME_DIR=" + (home / "run").string(), "PATH=/usr/bin:/bin",
                         "QUILLTAP_LOG=info", "HTTPS_PROXY=" + proxy_url, "HTTP_PROXY=" + proxy_url,
                         testing_support::quilltap_binary(), "--headless"}));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(wait_until(
      [&] {
        return app.errors().find("[ModelProxy] listening on 127.0.0.1:" +
                                 std::to_string(kProxyPort)) != std::string::npos;
      },
      "the model proxy to listen", std::chrono::seconds(30)))
      << app.errors();

  for (const auto& row : kRefusals) {
    SCOPED_TRACE(row.agent_target);
    const auto answer = inside.run([&] {
      return testing_support::http_request(
          kProxyPort, testing_support::raw_request("POST", row.agent_target,
                                                   {{"content-type", "application/json"}}, "{}"));
    });
    ASSERT_TRUE(answer) << app.errors();
    EXPECT_EQ(answer->status, row.status) << answer->body;
    ASSERT_TRUE(answer->has(row.header));
    EXPECT_EQ(answer->headers.at(row.header), row.value);
    EXPECT_EQ(answer->body, row.body);
  }

  // Both requests went through the tunnel to the provider, with the provider's key.
  const auto tunnels = tunnel->tunnels();
  ASSERT_FALSE(tunnels.empty()) << "the binary did not use the proxy";
  for (const auto& line : tunnels) {
    EXPECT_EQ(line, "CONNECT " + provider_authority + " HTTP/1.1");
  }
  EXPECT_TRUE(tunnel->refused().empty());
  const auto seen = provider->requests();
  ASSERT_EQ(seen.size(), std::size(kRefusals));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].starts_with("POST " + std::string(kRefusals[i].upstream_target) + " "))
        << seen[i];
    EXPECT_NE(seen[i].find("\r\nx-api-key: sk-tunnelled-provider\r\n"), std::string::npos)
        << seen[i];
  }
}

}  // namespace
}  // namespace quilltap
