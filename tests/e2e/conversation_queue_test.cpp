// Two prompts queued in one conversation, against the built binary: while the second works, the
// conversation must count as busy (no archiving, no deleting), and after a kill -9 the
// interruption marker must name the second command, whose run was the one cut off.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "support/app_process.hpp"
#include "support/lan_client.hpp"
#include "support/netns.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap {
namespace {

namespace fs = std::filesystem;
using testing_support::BackgroundCommand;
using testing_support::NetnsLab;
using testing_support::NetnsLanClient;
using testing_support::wait_until;

// An agent that announces each prompt in `gates` (started-<prompt>), then holds it until the
// test creates release-<prompt> (30 s at most) and answers "reply to <prompt>".
std::string gated_agent(const fs::path& gates) {
  return "if [ \"$1\" = --version ]; then echo 1.4.2; exit 0; fi\n"
         "for last; do :; done\n"
         "gates='" +
         gates.string() +
         "'\n"
         ": > \"$gates/started-$last\"\n"
         "i=0\n"
         "while [ ! -e \"$gates/release-$last\" ] && [ $i -lt 600 ]; do\n"
         "  sleep 0.05; i=$((i + 1))\n"
         "done\n"
         "printf 'reply to %s' \"$last\"\n";
}

TEST(ConversationQueue, ASecondPromptKeepsTheConversationBusyUntilItEnds) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  testing_support::TempDir home;
  const fs::path gates = home / "gates";
  fs::create_directories(gates);
  testing_support::write_script(home / "bin" / "opencode", gated_agent(gates));
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const std::vector<std::string> start = lab.exec_args(
      ns,
      {"/usr/bin/env", "HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
       "PATH=" + (home / "bin").string() + ":/usr/bin:/bin", "QUILLTAP_LOG=info",
       "DISPLAY=", "WAYLAND_DISPLAY=", testing_support::quilltap_binary(), "--headless"});
  const auto started = [](BackgroundCommand& app) {
    return wait_until(
        [&] { return app.errors().find("HTTP server bound to 0.0.0.0:8787") != std::string::npos; },
        "the LAN API", std::chrono::seconds(30));
  };
  auto app = std::make_unique<BackgroundCommand>(start);
  ASSERT_TRUE(app->started());
  ASSERT_TRUE(started(*app)) << app->errors();

  NetnsLanClient lan(lab, ns, "127.0.0.1", 8787);
  lan.set_token(testing_support::parsed_json(
                    testing_support::read_text(home / ".quilltap" / "pairing.json"))["token"]
                    .get<std::string>());
  ASSERT_TRUE(wait_until(
      [&] {
        auto agents = testing_support::parsed_json(lan.send("GET", "/api/agents").body);
        return agents["defaultAgent"] == "opencode" && agents["agents"][0]["id"] == "opencode" &&
               agents["agents"][0]["installed"] == true;
      },
      "the fake agent to be found", std::chrono::seconds(20)));
  const auto status_of = [&](const std::string& command) {
    return testing_support::parsed_json(lan.send("GET", "/api/message/" + command).body)["status"];
  };
  const auto conversation_of = [&](const std::string& id) {
    return testing_support::parsed_json(
        lan.send("GET", "/api/conversations/" + id).body)["conversation"];
  };

  auto first =
      testing_support::parsed_json(lan.send("POST", "/api/message", R"({"text":"first"})").body);
  const std::string conversation = first["sessionId"].get<std::string>();
  const std::string command_1 = first["commandId"].get<std::string>();
  ASSERT_TRUE(wait_until([&] { return fs::exists(gates / "started-first"); },
                         "the first run to start", std::chrono::seconds(20)))
      << json::write_compact(first) << lan.send("GET", "/api/message/" + command_1).body
      << app->errors();
  auto second = testing_support::parsed_json(
      lan.send("POST", "/api/message",
               R"({"text":"second","conversationId":")" + conversation + R"("})")
          .body);
  ASSERT_EQ(second["status"], "queued");
  ASSERT_EQ(second["sessionId"], conversation);
  const std::string command_2 = second["commandId"].get<std::string>();

  // The first run ends while the second prompt waits; then the second works.
  testing_support::write_text(gates / "release-first", "");
  ASSERT_TRUE(wait_until(
      [&] { return status_of(command_1) == "completed" && status_of(command_2) == "working"; },
      "the first to complete and the second to work", std::chrono::seconds(20)))
      << app->errors();
  EXPECT_EQ(conversation_of(conversation)["latestCommandId"], command_2);

  const auto archive =
      lan.send("PATCH", "/api/conversations/" + conversation, R"({"archived":true})");
  EXPECT_EQ(archive.status, 409) << archive.body;
  EXPECT_EQ(testing_support::parsed_json(archive.body)["error"],
            "conversation has a command in flight — wait for it to finish");
  const auto removed = lan.send("DELETE", "/api/conversations/" + conversation);
  EXPECT_EQ(removed.status, 409) << removed.body;
  EXPECT_EQ(conversation_of(conversation)["archived"], false);

  // Killed mid-run: the next start marks the second command as the interrupted one.
  app.reset();
  testing_support::write_text(gates / "release-second", "");
  app = std::make_unique<BackgroundCommand>(start);
  ASSERT_TRUE(started(*app)) << app->errors();
  auto after = conversation_of(conversation);
  EXPECT_EQ(after["latestCommandId"], nullptr);
  auto messages = after["messages"];
  ASSERT_EQ(messages.size(), 4u) << json::write_compact(after);
  EXPECT_EQ(messages[0]["text"], "first");
  EXPECT_EQ(messages[1]["text"], "second");
  EXPECT_EQ(messages[2]["role"], "assistant");
  EXPECT_EQ(messages[2]["text"], "reply to first");
  EXPECT_EQ(messages[2]["commandId"], command_1);
  EXPECT_EQ(messages[3]["role"], "system");
  EXPECT_EQ(messages[3]["text"], "上次执行被中断");
  EXPECT_EQ(messages[3]["commandId"], command_2);

  // Nothing in flight any more: archiving and deleting go through.
  EXPECT_EQ(lan.send("PATCH", "/api/conversations/" + conversation, R"({"archived":true})").status,
            200);
  EXPECT_EQ(lan.send("DELETE", "/api/conversations/" + conversation).status, 200);
  EXPECT_EQ(lan.send("GET", "/api/conversations/" + conversation).status, 404);
}

}  // namespace
}  // namespace quilltap
