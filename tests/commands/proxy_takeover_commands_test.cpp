// The model proxy and CLI takeover commands through the dispatcher, over a whole core state whose
// proxy binds its real ports (15721 included) in a network of the test's own: on Linux a network
// namespace the fixture makes; on Windows the run's own (scripts/test-windows runs everything in a
// namespace of its own and says so through QUILLTAP_TEST_OWN_NETWORK).
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_harness.hpp"
#include "json/value.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "providers/editor_files.hpp"
#ifdef _WIN32
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>

#include "support/http_client.hpp"
#include "support/run_lock.hpp"
#else
#include "support/netns.hpp"
#include "support/netns_thread.hpp"
#endif
#include "support/temp_dir.hpp"

namespace quilltap::commands {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing_support::CommandHarness;
#ifndef _WIN32
using testing_support::BackgroundCommand;
using testing_support::NetnsLab;
using testing_support::NetnsThread;
#endif
using testing_support::read_text;
using testing_support::write_text;

std::string snapshot(bool enabled, int port, bool running, bool failover, const Value& error) {
  return R"({"providers":[],"currentId":null,"currentByAgent":{},"proxyEnabled":)" +
         std::string(enabled ? "true" : "false") + ",\"proxyPort\":" + std::to_string(port) +
         ",\"proxyRunning\":" + (running ? "true" : "false") +
         ",\"failoverEnabled\":" + (failover ? "true" : "false") +
         ",\"proxyError\":" + json::write_compact(error) + "}";
}

std::string takeover_args(const std::string& cli, bool enable) {
  return R"({"cli":")" + cli + R"(","enable":)" + (enable ? "true" : "false") + "}";
}

class ProxyTakeoverCommands : public ::testing::Test {
 protected:
#ifdef _WIN32
  // The proxy's fixed ports (the program's default 15721 among them, which a running QuillTap
  // holds) are safe only in a network of the run's own.
  void SetUp() override {
    const char* own = std::getenv("QUILLTAP_TEST_OWN_NETWORK");
    if (own == nullptr || std::string(own) != "1") {
      GTEST_SKIP() << "binds the proxy's fixed ports (15721 among them): runs where the test run "
                      "has a network of its own (QUILLTAP_TEST_OWN_NETWORK=1)";
    }
    // The tests of this fixture run side by side in one network and take turns at its ports.
    ports_ = std::make_unique<testing_support::RunLock>("proxy-ports");
    ASSERT_TRUE(ports_->held());
    h_ = std::make_unique<CommandHarness>();
  }
  void TearDown() override {
    h_.reset();
    ports_.reset();
  }

  // The proxy's health answer on `port` ("" when nothing answers).
  std::string health(int port) {
    const auto response = testing_support::http_request(
        static_cast<std::uint16_t>(port), testing_support::raw_request("GET", "/health"));
    return response ? response->body : "";
  }
  // A listener of another program on `port`, until it is destroyed: a plain socket without any
  // address-sharing option, as most programs bind.
  struct PortHolder {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io};
  };
  std::unique_ptr<PortHolder> hold(int port) {
    auto holder = std::make_unique<PortHolder>();
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"),
                                            static_cast<std::uint16_t>(port));
    boost::system::error_code ec;
    holder->acceptor.open(at.protocol(), ec);
    if (!ec) holder->acceptor.bind(at, ec);
    if (!ec) holder->acceptor.listen(16, ec);
    EXPECT_FALSE(ec) << "holding port " << port << ": " << ec.message();
    return holder;
  }
#else
  void SetUp() override {
    QUILLTAP_REQUIRE_NETNS();
    lab_ = std::make_unique<NetnsLab>();
    ns_ = lab_->add_namespace();
    inside_ = std::make_unique<NetnsThread>(ns_);
    ASSERT_TRUE(inside_->entered());
    // The runtime's threads start in the namespace, and with them every proxy start.
    h_ = inside_->run([] { return std::make_unique<CommandHarness>(); });
  }
  void TearDown() override {
    h_.reset();
    inside_.reset();
  }

  // The proxy's health answer on `port` inside the namespace ("" when nothing answers).
  std::string health(int port) {
    return lab_
        ->exec(ns_,
               {"curl", "-s", "-m", "5", "http://127.0.0.1:" + std::to_string(port) + "/health"})
        .out;
  }
  // A listener of another program on `port` in the namespace, until it is destroyed.
  std::unique_ptr<BackgroundCommand> hold(int port) {
    auto holder = std::make_unique<BackgroundCommand>(lab_->exec_args(
        ns_, {"/usr/bin/python3", "-c",
              "import socket, sys, time\ns = socket.socket()\ns.bind(('127.0.0.1', "
              "int(sys.argv[1])))\ns.listen()\nprint('ready', flush=True)\ntime.sleep(600)\n",
              std::to_string(port)}));
    EXPECT_TRUE(holder->wait_for_output("ready", std::chrono::seconds(20)));
    return holder;
  }
#endif
  Value ok_value(const std::string& name, const std::string& args) {
    auto value = json::parse_value(h_->ok(name, args));
    EXPECT_TRUE(value.ok());
    return value.ok() ? value.value() : Value();
  }
  fs::path home() const { return h_->home; }
  fs::path data() const { return h_->f.api.dir.path(); }
  fs::path claude() const { return home() / ".claude" / "settings.json"; }

#ifdef _WIN32
  std::unique_ptr<testing_support::RunLock> ports_;
#else
  std::unique_ptr<NetnsLab> lab_;
  std::string ns_;
  std::unique_ptr<NetnsThread> inside_;
#endif
  std::unique_ptr<CommandHarness> h_;
};

TEST_F(ProxyTakeoverCommands, SetModelProxyStoresThenStartsMovesOrStops) {
  const Value no_error;
  // Port 0 is stored as 15721, and the proxy starts there.
  EXPECT_EQ(h_->ok("set_model_proxy", R"({"enabled":true,"port":0})"),
            snapshot(true, 15721, true, false, no_error));
  EXPECT_NE(health(15721).find("quilltap-model-proxy"), std::string::npos);
  EXPECT_NE(read_text(data() / "model_providers.json").find("\"proxyPort\": 15721"),
            std::string::npos);
  // The port it already runs on answers at once, still running.
  EXPECT_EQ(h_->ok("set_model_proxy", R"({"enabled":true,"port":15721})"),
            snapshot(true, 15721, true, false, no_error));

  // A move to a port another program holds fails with the bind error and changes nothing: the
  // proxy goes on serving its port, which stays stored.
  const auto holder = hold(15800);
  const std::string refused = h_->err("set_model_proxy", R"({"enabled":true,"port":15800})");
  EXPECT_EQ(refused.rfind("bind 127.0.0.1:15800 failed: ", 0), 0u) << refused;
  EXPECT_NE(health(15721).find("quilltap-model-proxy"), std::string::npos);
  EXPECT_EQ(ok_value("set_model_failover", R"({"enabled":false})")["proxyPort"], 15721);

  // Stored off on that port first, switching on there is a start, not a move: stored enabled,
  // not running, the bind error.
  EXPECT_EQ(h_->ok("set_model_proxy", R"({"enabled":false,"port":15800})"),
            snapshot(false, 15800, false, false, no_error));
  EXPECT_EQ(health(15721), "") << "switching off stopped the server";
  const Value held = ok_value("set_model_proxy", R"({"enabled":true,"port":15800})");
  EXPECT_EQ(held["proxyEnabled"], true);
  EXPECT_EQ(held["proxyPort"], 15800);
  EXPECT_EQ(held["proxyRunning"], false);
  ASSERT_TRUE(held["proxyError"].is_string());
  EXPECT_EQ(held["proxyError"].get<std::string>().rfind("bind 127.0.0.1:15800", 0), 0u)
      << held["proxyError"];
  // Switching off after a failed start stops nothing and still shows the old error.
  EXPECT_EQ(h_->ok("set_model_proxy", R"({"enabled":false,"port":15800})"),
            snapshot(false, 15800, false, false, held["proxyError"]));

  // After a good start, switching off stops it and clears the error.
  EXPECT_EQ(h_->ok("set_model_proxy", R"({"enabled":true,"port":15801})"),
            snapshot(true, 15801, true, false, no_error));
  EXPECT_EQ(h_->ok("set_model_proxy", R"({"enabled":false,"port":15801})"),
            snapshot(false, 15801, false, false, no_error));
  EXPECT_EQ(health(15801), "");

  // Argument errors come from the decoder.
  EXPECT_EQ(h_->err("set_model_proxy", R"({"enabled":true,"port":70000})")
                .rfind("invalid args `port` for command `set_model_proxy`", 0),
            0u);
  EXPECT_EQ(h_->err("set_model_proxy", R"({"port":1})")
                .rfind("invalid args `enabled` for command `set_model_proxy`", 0),
            0u);
}

TEST_F(ProxyTakeoverCommands, SetModelFailoverStoresAndLeavesTheProxyAlone) {
  ASSERT_EQ(h_->ok("set_model_proxy", R"({"enabled":true,"port":15802})"),
            snapshot(true, 15802, true, false, Value()));
  EXPECT_EQ(h_->ok("set_model_failover", R"({"enabled":true})"),
            snapshot(true, 15802, true, true, Value()));
  EXPECT_NE(read_text(data() / "model_providers.json").find("\"failoverEnabled\": true"),
            std::string::npos);
  EXPECT_EQ(h_->ok("set_model_failover", R"({"enabled":false})"),
            snapshot(true, 15802, true, false, Value()));
  EXPECT_NE(health(15802).find("quilltap-model-proxy"), std::string::npos);
}

TEST_F(ProxyTakeoverCommands, GetCliTakeoverListsTheFourCLIsWithTheStoredPort) {
  const std::string path = platform::process_environment().get("PATH").value_or("");
  const auto installed = [&](const char* program) {
    return platform::find_on_path(program, path).has_value();
  };
  const Value status = ok_value("get_cli_takeover", "{}");
  const Value expected = {
      {"items",
       Value::array({{{"id", "claude_code"},
                      {"name", "Claude Code"},
                      {"installed", installed("claude")},
                      {"supported", true},
                      {"active", false},
                      {"configFile", claude().string()},
                      {"exists", false}},
                     {{"id", "codex"},
                      {"name", "Codex"},
                      {"installed", installed("codex")},
                      {"supported", true},
                      {"active", false},
                      {"configFile", (home() / ".codex" / "config.toml").string()},
                      {"exists", false}},
                     {{"id", "opencode"},
                      {"name", "OpenCode"},
                      {"installed", installed("opencode")},
                      {"supported", false},
                      {"active", false},
                      {"configFile", (home() / ".config" / "opencode" / "opencode.json").string()},
                      {"exists", false}},
                     {{"id", "pi"},
                      {"name", "pi"},
                      {"installed", installed("pi")},
                      {"supported", true},
                      {"active", false},
                      {"configFile", (home() / ".pi" / "agent" / "models.json").string()},
                      {"exists", false}}})},
      {"proxyPort", 15721}};
  EXPECT_EQ(status, expected);
  // The reply keeps the record's key order.
  EXPECT_EQ(h_->ok("get_cli_takeover", "{}").rfind(R"({"items":[{"id":"claude_code","name":)", 0),
            0u);
  EXPECT_NE(h_->ok("get_cli_takeover", "{}").find(R"(],"proxyPort":15721})"), std::string::npos);

  // The stored port, after a change.
  h_->ok("set_model_proxy", R"({"enabled":false,"port":16001})");
  EXPECT_EQ(ok_value("get_cli_takeover", "{}")["proxyPort"], 16001);
}

TEST_F(ProxyTakeoverCommands, RefusalsChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {takeover_args("claude", true), "unknown cli: claude"},
      {takeover_args("Codex", false), "unknown cli: Codex"},
      {takeover_args("opencode", true), "OpenCode does not support takeover yet"},
      {takeover_args("opencode", false), "OpenCode does not support takeover yet"},
      {R"({"cli":"pi"})",
       "invalid args `enable` for command `set_cli_takeover`: missing field `enable`"},
  };
  write_text(home() / ".pi/agent/models.json", "{\"providers\": []}");
  for (const auto& [args, error] : cases) {
    EXPECT_EQ(h_->err("set_cli_takeover", args), error) << args;
  }
  // An enable the files refuse starts no proxy and stores nothing.
  EXPECT_EQ(h_->err("set_cli_takeover", takeover_args("pi", true)),
            "pi models.json providers must be an object");
  EXPECT_EQ(h_->ok("set_model_failover", R"({"enabled":false})"),
            snapshot(false, 15721, false, false, Value()));
  EXPECT_EQ(health(15721), "");
  EXPECT_FALSE(fs::exists(claude()));
  EXPECT_EQ(read_text(home() / ".pi" / "agent" / "models.json"), "{\"providers\": []}");
}

TEST_F(ProxyTakeoverCommands, EnableStartsTheProxyAndDisableLeavesItRunning) {
  // Stopped and stored as disabled: enabling switches it on and stores that.
  const Value enabled = ok_value("set_cli_takeover", takeover_args("claude_code", true));
  EXPECT_EQ(enabled["proxyPort"], 15721);
  EXPECT_EQ(enabled["items"][0]["active"], true);
  EXPECT_EQ(enabled["items"][0]["exists"], true);
  EXPECT_EQ(enabled["items"][1]["active"], false);
  EXPECT_NE(health(15721).find("quilltap-model-proxy"), std::string::npos);
  EXPECT_EQ(read_text(claude()),
            "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"quilltap-proxy\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:15721/claude\"\n  }\n}");
  EXPECT_EQ(h_->ok("set_model_failover", R"({"enabled":false})"),
            snapshot(true, 15721, true, false, Value()));

  // A second CLI while the proxy runs; its own accepted name.
  write_text(home() / ".codex/auth.json", R"({"OPENAI_API_KEY":"sk-own-key-1234"})");
  const Value both = ok_value("set_cli_takeover", takeover_args("codex", true));
  EXPECT_EQ(both["items"][0]["active"], true);
  EXPECT_EQ(both["items"][1]["active"], true);
  EXPECT_NE(read_text(data() / "takeover.json").find("\"previous\": \"sk-own-key-1234\""),
            std::string::npos);
#ifndef _WIN32
  EXPECT_EQ(providers::testing::mode_of(data() / "takeover.json"), 0600u);
#endif

  // Releasing both leaves the proxy running; the user's Codex key comes back.
  EXPECT_EQ(ok_value("set_cli_takeover", takeover_args("claude-code", false))["items"][0]["active"],
            false);
  EXPECT_EQ(ok_value("set_cli_takeover", takeover_args("codex", false))["items"][1]["active"],
            false);
  EXPECT_EQ(read_text(home() / ".codex/auth.json"),
            "{\n  \"OPENAI_API_KEY\": \"sk-own-key-1234\"\n}");
  EXPECT_EQ(read_text(data() / "takeover.json").find("sk-own-key"), std::string::npos);
  EXPECT_EQ(h_->ok("set_model_failover", R"({"enabled":false})"),
            snapshot(true, 15721, true, false, Value()));
  EXPECT_NE(health(15721).find("quilltap-model-proxy"), std::string::npos);
}

// Stored as enabled but not running (its last start failed): enabling takeover starts it again.
TEST_F(ProxyTakeoverCommands, EnableRestartsAProxyWhoseStartFailed) {
  {
    const auto holder = hold(15803);
    h_->ok("set_model_proxy", R"({"enabled":false,"port":15803})");
    const Value failed = ok_value("set_model_proxy", R"({"enabled":true,"port":15803})");
    ASSERT_EQ(failed["proxyRunning"], false);
  }
  const Value enabled = ok_value("set_cli_takeover", takeover_args("pi", true));
  EXPECT_EQ(enabled["proxyPort"], 15803);
  EXPECT_EQ(enabled["items"][3]["active"], true);
  EXPECT_EQ(h_->ok("set_model_failover", R"({"enabled":false})"),
            snapshot(true, 15803, true, false, Value()));
}

// The proxy comes up before any file is rewritten: a port that cannot be bound fails the command,
// writes no CLI file and puts back the switch the command turned on.
TEST_F(ProxyTakeoverCommands, EnableFailsWithoutRewritingWhenTheProxyCannotBind) {
  const auto holder = hold(15721);
  write_text(claude(), "{\"model\": \"opus\"}");
  const std::string error = h_->err("set_cli_takeover", takeover_args("claude_code", true));
  EXPECT_EQ(error.rfind("bind 127.0.0.1:15721 failed: ", 0), 0u) << error;
  EXPECT_EQ(read_text(claude()), "{\"model\": \"opus\"}");
  const Value state = ok_value("set_model_failover", R"({"enabled":false})");
  EXPECT_EQ(state["proxyEnabled"], false);
  EXPECT_EQ(state["proxyRunning"], false);
  EXPECT_EQ(state["proxyError"], error);

  // Stored as enabled before: it stays enabled.
  h_->ok("set_model_proxy", R"({"enabled":true,"port":15721})");
  EXPECT_EQ(h_->err("set_cli_takeover", takeover_args("pi", true)).rfind("bind 127.0.0.1:15721", 0),
            0u);
  EXPECT_FALSE(fs::exists(home() / ".pi"));
  EXPECT_EQ(ok_value("set_model_failover", R"({"enabled":false})")["proxyEnabled"], true);
}

// A port move binds first: a port that cannot be bound leaves the proxy serving the CLIs on the
// old port, their files and the stored port untouched; a good move takes the CLIs along. A CLI
// whose proxy does not run on its port is reported as not served.
TEST_F(ProxyTakeoverCommands, APortMoveIsAllOrNothingAndAnUnservedCliSaysWhy) {
  ASSERT_TRUE(ok_value("set_cli_takeover", takeover_args("claude_code", true))["items"][0]["active"]
                  .get<bool>());
  const std::string taken = read_text(claude());
  ASSERT_NE(taken.find("http://127.0.0.1:15721/claude"), std::string::npos) << taken;
  {
    const auto holder = hold(15810);
    const std::string refused = h_->err("set_model_proxy", R"({"enabled":true,"port":15810})");
    EXPECT_EQ(refused.rfind("bind 127.0.0.1:15810 failed: ", 0), 0u) << refused;
    EXPECT_EQ(read_text(claude()), taken);
    EXPECT_NE(health(15721).find("quilltap-model-proxy"), std::string::npos);
    const Value status = ok_value("get_cli_takeover", "{}");
    EXPECT_EQ(status["proxyPort"], 15721);
    EXPECT_EQ(status["items"][0]["active"], true);
    EXPECT_FALSE(status["items"][0].contains("problem")) << status;
  }
  // The same port again binds nothing anew: the server and its state stay.
  EXPECT_EQ(h_->ok("set_model_proxy", R"({"enabled":true,"port":15721})"),
            snapshot(true, 15721, true, false, Value()));

  const Value moved = ok_value("set_model_proxy", R"({"enabled":true,"port":15811})");
  EXPECT_EQ(moved["proxyPort"], 15811);
  EXPECT_EQ(moved["proxyRunning"], true);
  EXPECT_NE(read_text(claude()).find("http://127.0.0.1:15811/claude"), std::string::npos);
  EXPECT_EQ(health(15721), "");
  EXPECT_NE(health(15811).find("quilltap-model-proxy"), std::string::npos);
  EXPECT_FALSE(ok_value("get_cli_takeover", "{}")["items"][0].contains("problem"));

  // Switched off: still taken over, not served. A failed start adds its error.
  h_->ok("set_model_proxy", R"({"enabled":false,"port":15811})");
  Value off = ok_value("get_cli_takeover", "{}");
  EXPECT_EQ(off["items"][0]["active"], true);
  EXPECT_EQ(off["items"][0]["problem"],
            "not served: the model proxy is not running on 127.0.0.1:15811");
  EXPECT_FALSE(off["items"][1].contains("problem")) << "only taken-over CLIs have one";
  const auto holder = hold(15811);
  const Value failed = ok_value("set_model_proxy", R"({"enabled":true,"port":15811})");
  ASSERT_EQ(failed["proxyRunning"], false);
  EXPECT_EQ(ok_value("get_cli_takeover", "{}")["items"][0]["problem"],
            "not served: the model proxy is not running on 127.0.0.1:15811 (" +
                failed["proxyError"].get<std::string>() + ")");
}

// Codex sends only the Responses API: takeover refuses while its provider cannot serve that,
// naming the provider and the format Codex can use; a later change shows in the status.
TEST_F(ProxyTakeoverCommands, CodexIsRefusedAProviderThatCannotServeTheResponsesApi) {
  struct Case {
    const char* format;
    bool refused;
  };
  for (const Case& c :
       {Case{"anthropic", true}, Case{"openai_chat", true}, Case{"openai_responses", false}}) {
    SCOPED_TRACE(c.format);
    h_->ok("save_model_provider",
           std::string(R"({"provider":{"id":"p-)") + c.format + R"(","name":"Up )" + c.format +
               R"(","baseUrl":"http://127.0.0.1:9/v1","apiFormat":")" + c.format + R"("}})");
    h_->ok("switch_model_provider",
           std::string(R"({"id":"p-)") + c.format + R"(","agentId":"codex"})");
    if (c.refused) {
      EXPECT_EQ(h_->err("set_cli_takeover", takeover_args("codex", true)),
                std::string("Codex cannot use the provider \"Up ") + c.format + "\" (format " +
                    c.format +
                    ") through the proxy: Codex sends the OpenAI Responses API, which only "
                    "providers of the format openai_responses serve");
      EXPECT_FALSE(fs::exists(home() / ".codex" / "config.toml"));
    } else {
      const Value on = ok_value("set_cli_takeover", takeover_args("codex", true));
      EXPECT_EQ(on["items"][1]["active"], true);
      EXPECT_FALSE(on["items"][1].contains("problem")) << on;
    }
  }
  // The provider changes under the takeover: the status says why Codex now fails.
  h_->ok("switch_model_provider", R"({"id":"p-anthropic","agentId":"codex"})");
  const Value status = ok_value("get_cli_takeover", "{}");
  EXPECT_EQ(status["items"][1]["active"], true);
  EXPECT_EQ(status["items"][1]["problem"],
            "Codex cannot use the provider \"Up anthropic\" (format anthropic) through the proxy: "
            "Codex sends the OpenAI Responses API, which only providers of the format "
            "openai_responses serve");
}

// A stored port of 0 (a file written by hand) means 15721 for the takeover commands too.
TEST(ProxyTakeoverCommandsStoredZero, PortZeroMeansTheDefaultPort) {
  testing_support::TempDir unused;
  fakes::CoreStateFixture seeded;
  write_text(seeded.api.dir.path() / "model_providers.json", R"({"proxyPort":0})");
  auto store = std::make_shared<providers::model_provider_store::ModelProviderStore>(
      seeded.api.dir.path() / "model_providers.json", seeded.api.clock);
  ASSERT_EQ(store->list_model_providers().proxy_port, 0);
  http::Runtime runtime{1, 1};
  Core core =
      app::command_core(seeded.core, seeded.presence(), nullptr,
                        providers::agent_config::ConfigFolders{unused.path(), std::nullopt});
  core.model_providers = store;
  Dispatcher dispatcher(std::move(core), AppHandle{}, runtime.executor(),
                        runtime.blocking_pool().get_executor(), runtime.job_threads());
  auto promise = std::make_shared<std::promise<Reply>>();
  auto answer = promise->get_future();
  ASSERT_TRUE(dispatcher.dispatch("get_cli_takeover", "{}",
                                  [promise](Reply reply) { promise->set_value(reply); }));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Reply reply = answer.get();
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_NE(reply.text.find(R"("proxyPort":15721})"), std::string::npos) << reply.text;
  runtime.stop();
}

}  // namespace
}  // namespace quilltap::commands
