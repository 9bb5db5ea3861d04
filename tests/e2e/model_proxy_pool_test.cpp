// The model proxy of the built binary over a provider that forgets its kept-alive connections: a
// burst fills the proxy's pools, then every pooled connection is reset at its next request. Each
// agent request must still get its answer, and the proxy must give up a stale pool at the first
// dead connection instead of trying its connections one after another.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/netns_thread.hpp"
#include "support/scripted_upstream.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap {
namespace {

namespace fs = std::filesystem;
using testing_support::BackgroundCommand;
using testing_support::NetnsLab;
using testing_support::NetnsThread;
using testing_support::raw_response_head;
using testing_support::ScriptedUpstream;
using testing_support::TempDir;
using testing_support::UpstreamReply;
using testing_support::wait_until;

constexpr std::uint16_t kPoolProxyPort = 15721;
const std::string kAnswer = R"({"type":"message","content":[]})";

TEST(ModelProxyPool, AProviderThatForgetsItsConnectionsCostsOneDeadAttemptPerPool) {
  QUILLTAP_REQUIRE_NETNS();
  TempDir home;
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  NetnsThread inside(ns);
  ASSERT_TRUE(inside.entered());
  // Each of the proxy's io threads keeps a pool of its own: 16 at once leave 8 in each.
  constexpr int kBurst = 16;
  auto provider = inside.run([] {
    return std::make_unique<ScriptedUpstream>([served = 0](const std::string&) mutable {
      // The burst's answers are slow enough that its requests overlap, each on a connection of
      // its own, also when the machine is busy and its threads start late.
      UpstreamReply reply;
      reply.pieces = {raw_response_head(200, {{"Content-Type", "application/json"},
                                              {"Content-Length", std::to_string(kAnswer.size())}}),
                      kAnswer};
      reply.gap = std::chrono::milliseconds(served++ < kBurst ? 1500 : 150);
      return reply;
    });
  });
  fs::create_directories(home / ".quilltap");
  fs::permissions(home / ".quilltap", fs::perms::owner_all);
  testing_support::write_text(
      home / ".quilltap" / "model_providers.json",
      R"({"providers":[{"id":"p1","agentId":"","name":"Forgetful","baseUrl":"http://127.0.0.1:)" +
          std::to_string(provider->port()) +
          R"(","apiKey":"sk-forgetful","apiFormat":"anthropic","authStyle":"auto",)"
          R"("isFullUrl":false,"model":null,"notes":null,"createdAtMs":1,"sortIndex":0}],)"
          R"("currentId":"p1","currentByAgent":{},"proxyEnabled":true,"proxyPort":)" +
          std::to_string(kPoolProxyPort) + R"(,"failoverEnabled":false})");
  fs::permissions(home / ".quilltap" / "model_providers.json",
                  fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  BackgroundCommand app(
      lab.exec_args(ns, {"/usr/bin/env", "-i", "HOME=" + home.path().string(),
                         "XDG_RUNTIME_DIR=" + (home / "run").string(), "PATH=/usr/bin:/bin",
                         "QUILLTAP_LOG=info", testing_support::quilltap_binary(), "--headless"}));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(wait_until(
      [&] {
        return app.errors().find("[ModelProxy] listening on 127.0.0.1:" +
                                 std::to_string(kPoolProxyPort)) != std::string::npos;
      },
      "the model proxy to listen", std::chrono::seconds(30)))
      << app.errors();

  const auto ask = [] {
    const auto answer = testing_support::http_request(
        kPoolProxyPort, testing_support::raw_request("POST", "/claude/v1/messages",
                                                     {{"content-type", "application/json"}}, "{}"));
    return answer ? std::to_string(answer->status) + " " + answer->body : std::string("none");
  };
  std::vector<std::string> burst(kBurst);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBurst; ++i) {
    threads.push_back(inside.start([&burst, &ask, i] { burst[i] = ask(); }));
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(burst, std::vector<std::string>(kBurst, "200 " + kAnswer));
  ASSERT_EQ(provider->accepts(), kBurst) << "the burst did not fill the pools";

  provider->forget_open_connections();
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(inside.run(ask), "200 " + kAnswer) << app.errors();
  }
  // At most one dead attempt in each of the two pools; then fresh connections only.
  EXPECT_LE(provider->forgotten_requests(), 2);
  EXPECT_LE(provider->accepts(), kBurst + 2);
}

}  // namespace
}  // namespace quilltap
