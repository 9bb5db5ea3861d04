// The built binary with its test bridge, in a network namespace with a temporary home: the
// bridge refuses a missing token and a foreign Host, send_command through it runs a fake agent
// whose events arrive on /events, and a tray click through it reveals a pairing code.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "json/value.hpp"
#include "support/app_process.hpp"
#include "support/netns.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap {
namespace {

using testing_support::BackgroundCommand;
using testing_support::BridgeClient;
using testing_support::NetnsLab;
using testing_support::wait_until;

const std::string kToken = testing_support::kBridgeToken;

TEST(TestBridge, DrivesTheRealCoreOfTheBuiltBinary) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  testing_support::TempDir home;
  testing_support::write_script(home / "bin" / "opencode",
                                "if [ \"$1\" = --version ]; then echo 1.4.2; exit 0; fi\n"
                                "printf 'reply to: [%s]' \"$3\"\n");
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  const std::vector<std::string> environment = {
      "/usr/bin/env",
      "HOME=" + home.path().string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "PATH=" + (home / "bin").string() + ":/usr/bin:/bin",
      "DISPLAY=",
      "WAYLAND_DISPLAY="};

  // A token shorter than 32 characters is a start error.
  const auto refused =
      lab.exec(ns, {"/bin/sh", "-c",
                    "env HOME='" + home.path().string() + "' XDG_RUNTIME_DIR='" +
                        (home / "run").string() + "' QUILLTAP_TEST_BRIDGE_TOKEN=short '" +
                        testing_support::quilltap_binary() + "' --headless; echo \"exit=$?\""});
  EXPECT_NE(refused.out.find("exit=2"), std::string::npos) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("QUILLTAP_TEST_BRIDGE_TOKEN must be at least 32 characters long"),
            std::string::npos)
      << refused.err;

  std::vector<std::string> start = environment;
  start.insert(start.end(),
               {"QUILLTAP_LOG=info", "QUILLTAP_TEST_BRIDGE_TOKEN=" + kToken,
                "QUILLTAP_TEST_BRIDGE_PORT=0", testing_support::quilltap_binary(), "--headless"});
  BackgroundCommand app(lab.exec_args(ns, start));
  ASSERT_TRUE(app.started());
  std::smatch found;
  const std::regex listening(
      R"(INFO  quilltap_lib::test_bridge\] test bridge listening on 127\.0\.0\.1:([0-9]+))");
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string errors = app.errors();
        return std::regex_search(errors, listening);
      },
      "the bridge's announcement", std::chrono::seconds(30)))
      << app.errors();
  const std::string errors = app.errors();
  ASSERT_TRUE(std::regex_search(errors, found, listening));
  const std::string port = found[1];
  EXPECT_EQ(errors.find(kToken), std::string::npos) << "the token never reaches the log";
  BridgeClient bridge(lab, ns, port);

  // Refusals: no token, a foreign Host.
  EXPECT_EQ(bridge.send("POST", "/invoke/get_status", "", {}).status, 401);
  EXPECT_EQ(bridge
                .send("POST", "/invoke/get_status", "",
                      {"-H", "Authorization: Bearer " + kToken, "-H", "Host: evil.example"})
                .status,
            421);
  EXPECT_EQ(bridge.invoke("nope"), json::Value({{"err", "Command nope not found"}}));

  // Discovery finds the fake agent on the PATH.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto agents = bridge.invoke("get_agents")["ok"];
        return agents.is_array() && agents.size() == 4 && agents[0]["installed"] == true;
      },
      "the discovered agents", std::chrono::seconds(20)));

  // An event stream from the moment of connection: its head is out once it is subscribed.
  BackgroundCommand events(
      lab.exec_args(ns, {"curl", "-sS", "-N", "-D", "-", "-m", "60",
                         "http://127.0.0.1:" + port + "/events?token=" + kToken}));
  ASSERT_TRUE(events.wait_for_output("text/event-stream", std::chrono::seconds(10)))
      << events.output();

  const auto sent = bridge.invoke("send_command", R"({"text":"  hello  "})");
  ASSERT_TRUE(sent["ok"].is_string()) << sent;
  const std::string conversation = sent["ok"].get<std::string>();
  ASSERT_TRUE(events.wait_for_output("event: conversation-delta", std::chrono::seconds(30)))
      << events.output() << app.errors();
  EXPECT_TRUE(events.wait_for_output(
      "event: conversations-changed\ndata: {\"id\":\"" + conversation + "\"}",
      std::chrono::seconds(10)))
      << events.output();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto got = bridge.invoke("get_conversation",
                                       R"({"conversationId":")" + conversation + "\"}")["ok"];
        return got.is_object() && got["messages"].size() == 2;
      },
      "the agent's reply", std::chrono::seconds(30)));
  const auto got =
      bridge.invoke("get_conversation", R"({"conversationId":")" + conversation + "\"}")["ok"];
  EXPECT_EQ(got["messages"][0]["text"], "hello");
  EXPECT_EQ(got["messages"][1]["text"], "reply to: [hello]");

  // A click on the tray's pairing item reveals a code that the pairing information then shows.
  EXPECT_EQ(bridge.invoke("get_pairing_info")["ok"]["code"], nullptr);
  EXPECT_EQ(bridge.send("POST", "/tray/show_pairing", "").status, 200);
  EXPECT_EQ(bridge.send("POST", "/tray/status", "").status, 404);
  const auto code = bridge.invoke("get_pairing_info")["ok"]["code"];
  ASSERT_TRUE(code.is_string());
  EXPECT_TRUE(std::regex_match(code.get<std::string>(), std::regex("[0-9]{6}"))) << code;
  EXPECT_TRUE(
      events.wait_for_output("event: pairing-revealed\ndata: null", std::chrono::seconds(10)))
      << events.output();
  // The pipeline's info line gives the prompt's length, not its text.
  const std::string log = app.errors();
  const auto line = log.find("Message received: 5 chars -> " + conversation);
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_EQ(log.substr(line, log.find('\n', line) - line).find("hello"), std::string::npos);
}

}  // namespace
}  // namespace quilltap
