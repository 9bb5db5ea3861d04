// What a phone sends must neither run twice nor be taken and then lost, against the built binary
// in a network namespace: a replayed request across a restart and after many fresh ones, a
// prompt sent before agent discovery is done, a prompt too long for one argument, and the
// command table after many long replies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "support/app_process.hpp"
#include "support/http_client.hpp"
#include "support/lan_client.hpp"
#include "support/netns.hpp"
#include "support/netns_thread.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/times.hpp"

namespace quilltap {
namespace {

namespace fs = std::filesystem;
using testing_support::BackgroundCommand;
using testing_support::ClientResponse;
using testing_support::NetnsLab;
using testing_support::NetnsThread;
using testing_support::parsed_json;
using testing_support::wait_until;

constexpr const char* kFakeAgent =
    "if [ \"$1\" = --version ]; then echo 1.4.2; exit 0; fi\n"
    "for last; do :; done\n"
    "printf 'reply to %s' \"$last\"\n";

std::string now_seconds_text() {
  return std::to_string(util::unix_ms(std::chrono::system_clock::now()) / 1000);
}

// The binary, headless in a namespace of its own, with `agent` as the opencode CLI on its PATH;
// requests come from a thread inside the namespace, with the headers the test chooses.
class LanWorkKept : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetnsLab::unavailable_reason().empty()) {
      GTEST_SKIP() << NetnsLab::unavailable_reason();
    }
    lab_ = std::make_unique<NetnsLab>();
    ns_ = lab_->add_namespace();
    client_ = std::make_unique<NetnsThread>(ns_);
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
  }

  void write_agent(const std::string& body) {
    testing_support::write_script(home_ / "bin" / "opencode", body);
  }

  // Starts (again) and waits for the LAN API; false with the log when it does not come.
  ::testing::AssertionResult start(std::vector<std::string> extra_environment = {}) {
    app_.reset();
    std::vector<std::string> args = {"/usr/bin/env",
                                     "HOME=" + home_.path().string(),
                                     "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                                     "PATH=" + (home_ / "bin").string() + ":/usr/bin:/bin",
                                     "QUILLTAP_LOG=info",
                                     "DISPLAY=",
                                     "WAYLAND_DISPLAY="};
    args.insert(args.end(), extra_environment.begin(), extra_environment.end());
    args.push_back(testing_support::quilltap_binary());
    args.push_back("--headless");
    app_ = std::make_unique<BackgroundCommand>(lab_->exec_args(ns_, args));
    auto bound = wait_until(
        [&] {
          return app_->errors().find("HTTP server bound to 0.0.0.0:8787") != std::string::npos;
        },
        "the LAN API", std::chrono::seconds(30));
    if (!bound) {
      return bound << "\n" << app_->errors();
    }
    token_ = parsed_json(testing_support::read_text(home_ / ".quilltap" / "pairing.json"))["token"]
                 .get<std::string>();
    return ::testing::AssertionSuccess();
  }

  // Ends the program as a kill -9 would.
  void kill() { app_.reset(); }

  ClientResponse send(const std::string& method, const std::string& target, const std::string& body,
                      const std::string& timestamp, const std::string& nonce) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer " + token_}};
    if (method != "GET") {
      headers.emplace_back("X-QuillTap-Timestamp", timestamp);
      headers.emplace_back("X-QuillTap-Nonce", nonce);
    }
    if (!body.empty()) {
      headers.emplace_back("Content-Type", "application/json");
    }
    const std::string raw = testing_support::raw_request(method, target, headers, body);
    auto reply = client_->run([&] { return testing_support::http_request(8787, raw); });
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(ClientResponse{});
  }
  ClientResponse send(const std::string& method, const std::string& target,
                      const std::string& body = "") {
    return send(method, target, body, now_seconds_text(), "n-" + std::to_string(++nonces_));
  }

  ::testing::AssertionResult agent_found() {
    return wait_until(
        [&] {
          auto agents = parsed_json(send("GET", "/api/agents").body);
          return agents["agents"][0]["id"] == "opencode" &&
                 agents["agents"][0]["installed"] == true;
        },
        "the fake agent to be found", std::chrono::seconds(20));
  }

  json::Value status_of(const std::string& command) {
    return parsed_json(send("GET", "/api/message/" + command).body);
  }

  std::string errors() const { return app_ ? app_->errors() : std::string(); }

  testing_support::TempDir home_;
  std::unique_ptr<NetnsLab> lab_;
  std::string ns_;
  std::unique_ptr<NetnsThread> client_;
  std::unique_ptr<BackgroundCommand> app_;
  std::string token_;
  int nonces_ = 0;
};

TEST_F(LanWorkKept, AReplayedRequestIsRefusedAfterManyFreshOnesAndAfterAKill) {
  write_agent(kFakeAgent);
  ASSERT_TRUE(start());
  // Ahead of the clock (the window allows 120 s both ways), so the replays below still pass
  // the timestamp check long after the first request: only the nonce can refuse them.
  const std::string timestamp =
      std::to_string(util::unix_ms(std::chrono::system_clock::now()) / 1000 + 110);
  const std::string body = R"({"mode":"askAll"})";
  const auto first = send("POST", "/api/approvals/mode", body, timestamp, "the-retried-one");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(send("POST", "/api/approvals/mode", body, timestamp, "the-retried-one").body,
            R"({"error":"replayed nonce","success":false})");

  // More fresh requests than the memory once kept before it forgot the older half.
  for (int i = 0; i < 2100; ++i) {
    const auto reply = send("POST", "/api/approvals/mode-x", "{\"action\":\"approve\"}");
    ASSERT_EQ(reply.status, 404u) << i << " " << reply.body;
  }
  const auto after_many = send("POST", "/api/approvals/mode", body, timestamp, "the-retried-one");
  EXPECT_EQ(after_many.status, 401u);
  EXPECT_EQ(after_many.body, R"({"error":"replayed nonce","success":false})");

  kill();
  ASSERT_TRUE(start());
  const auto after_kill = send("POST", "/api/approvals/mode", body, timestamp, "the-retried-one");
  EXPECT_EQ(after_kill.status, 401u);
  EXPECT_EQ(after_kill.body, R"({"error":"replayed nonce","success":false})");
  // The nonces live in a file of their own, not in pairing.json.
  EXPECT_EQ(parsed_json(testing_support::read_text(home_ / ".quilltap" / "pairing.json")).size(),
            2u);
  EXPECT_EQ(fs::file_size(home_ / ".quilltap" / "request_nonces.txt") % 46, 0u);
  EXPECT_EQ(send("POST", "/api/approvals/mode", body).status, 200u);
}

TEST_F(LanWorkKept, APromptSentBeforeDiscoveryEndsWaitsForItsAgent) {
  // Discovery asks the CLI for its version, which takes a while here.
  write_agent(
      "if [ \"$1\" = --version ]; then sleep 3; echo 1.4.2; exit 0; fi\n"
      "for last; do :; done\n"
      "printf 'reply to %s' \"$last\"\n");
  ASSERT_TRUE(start());
  const auto sent = send("POST", "/api/message", R"({"text":"early"})");
  ASSERT_EQ(sent.status, 200u) << sent.body;
  ASSERT_EQ(errors().find("Discovered"), std::string::npos) << "discovery ended too soon";
  const std::string command = parsed_json(sent.body)["commandId"].get<std::string>();
  ASSERT_TRUE(wait_until([&] { return status_of(command)["status"] == "completed"; },
                         "the early prompt to complete", std::chrono::seconds(30)))
      << json::write_compact(status_of(command)) << errors();
  EXPECT_EQ(status_of(command)["response"], "reply to early");
}

// Answers "reply to <prompt>"; a prompt beginning "big" gets 1 MiB of x, one beginning "hold"
// waits for the file `release` in `gates` first.
std::string sorting_agent(const fs::path& gates) {
  return "if [ \"$1\" = --version ]; then echo 1.4.2; exit 0; fi\n"
         "for last; do :; done\n"
         "case \"$last\" in\n"
         "  big*) head -c 1048576 /dev/zero | tr '\\0' x ;;\n"
         "  hold*) while [ ! -e '" +
         (gates / "release").string() +
         "' ]; do sleep 0.05; done; printf 'reply to %s' \"$last\" ;;\n"
         "  *) printf 'reply to %s' \"$last\" ;;\n"
         "esac\n";
}

std::string message_body(const std::string& text, const std::string& conversation = "") {
  json::Value body = json::Value::object();
  body["text"] = text;
  if (!conversation.empty()) {
    body["conversationId"] = conversation;
  }
  return json::write_compact(body);
}

TEST_F(LanWorkKept, APromptTooLongForOneArgumentIsRefusedBeforeAnythingIsStored) {
  write_agent(kFakeAgent);
  ASSERT_TRUE(start());
  ASSERT_TRUE(agent_found());
  const std::string refusal =
      R"({"error":"prompt too long: at most 131071 bytes","success":false})";
  const auto too_long = send("POST", "/api/message", message_body(std::string(131072, 'x')));
  EXPECT_EQ(too_long.status, 413u);
  EXPECT_EQ(too_long.body, refusal);
  EXPECT_EQ(parsed_json(send("GET", "/api/conversations").body)["conversations"].size(), 0u);

  // Nor held for approval.
  ASSERT_EQ(send("POST", "/api/approvals/mode", R"({"mode":"askAll"})").status, 200u);
  EXPECT_EQ(send("POST", "/api/message", message_body(std::string(131072, 'y'))).body, refusal);
  EXPECT_EQ(parsed_json(send("GET", "/api/approvals").body)["approvals"].size(), 0u);
  ASSERT_EQ(send("POST", "/api/approvals/mode", R"({"mode":"auto"})").status, 200u);

  // A first message of a new conversation: no conversation is made.
  json::Value create = json::Value::object();
  create["firstMessage"] = std::string(131072, 'z');
  const auto created = send("POST", "/api/conversations", json::write_compact(create));
  EXPECT_EQ(created.status, 413u);
  EXPECT_EQ(created.body, refusal);
  EXPECT_EQ(parsed_json(send("GET", "/api/conversations").body)["conversations"].size(), 0u);

  // The longest that fits runs.
  const std::string longest(131071, 'w');
  const auto sent = send("POST", "/api/message", message_body(longest));
  ASSERT_EQ(sent.status, 200u) << sent.body;
  const std::string command = parsed_json(sent.body)["commandId"].get<std::string>();
  ASSERT_TRUE(wait_until(
      [&] {
        return status_of(command)["status"] != "queued" &&
               status_of(command)["status"] != "working";
      },
      "the run to end", std::chrono::seconds(30)));
  EXPECT_EQ(status_of(command)["status"], "completed") << errors();
  EXPECT_EQ(status_of(command)["response"], "reply to " + longest);
}

TEST_F(LanWorkKept, APromptIsHeldToWhatTheStartCanCarryBesideALargeEnvironment) {
  write_agent(kFakeAgent);
  // 2,000,000 bytes of environment leave less than one argument's limit for the prompt.
  std::vector<std::string> environment;
  for (int i = 0; i < 20; ++i) {
    environment.push_back("QT_FILL_" + std::to_string(i) + "=" + std::string(99'980, 'e'));
  }
  ASSERT_TRUE(start(environment));
  ASSERT_TRUE(agent_found());
  const auto refused = send("POST", "/api/message", message_body(std::string(131071, 'x')));
  ASSERT_EQ(refused.status, 413u) << refused.body;
  const std::string error = parsed_json(refused.body)["error"].get<std::string>();
  const std::string prefix = "prompt too long: at most ";
  ASSERT_TRUE(error.starts_with(prefix)) << error;
  const std::size_t max = std::stoul(error.substr(prefix.size()));
  EXPECT_LT(max, 131071u);
  EXPECT_GT(max, 10'000u);
  EXPECT_EQ(send("POST", "/api/message", message_body(std::string(max + 1, 'x'))).status, 413u);

  // What it allows really starts.
  const std::string longest(max, 'w');
  const auto sent = send("POST", "/api/message", message_body(longest));
  ASSERT_EQ(sent.status, 200u) << sent.body;
  const std::string command = parsed_json(sent.body)["commandId"].get<std::string>();
  ASSERT_TRUE(wait_until(
      [&] {
        return status_of(command)["status"] != "queued" &&
               status_of(command)["status"] != "working";
      },
      "the run to end", std::chrono::seconds(30)));
  EXPECT_EQ(status_of(command)["status"], "completed") << json::write_compact(status_of(command));
  EXPECT_EQ(status_of(command)["response"], "reply to " + longest);
}

TEST_F(LanWorkKept, AStoredReplyIsReadFromItsConversationAndGoesWithIt) {
  const fs::path gates = home_ / "gates";
  fs::create_directories(gates);
  write_agent(sorting_agent(gates));
  ASSERT_TRUE(start());
  ASSERT_TRUE(agent_found());
  const auto end_of = [&](const std::string& command) {
    EXPECT_TRUE(wait_until(
        [&] {
          return status_of(command)["status"] != "queued" &&
                 status_of(command)["status"] != "working";
        },
        "the run of " + command + " to end", std::chrono::seconds(30)))
        << errors();
    return status_of(command);
  };

  std::string conversation;
  std::vector<std::string> commands;
  for (int i = 0; i < 5; ++i) {
    const auto sent =
        send("POST", "/api/message", message_body("big " + std::to_string(i), conversation));
    ASSERT_EQ(sent.status, 200u) << sent.body;
    conversation = parsed_json(sent.body)["sessionId"].get<std::string>();
    commands.push_back(parsed_json(sent.body)["commandId"].get<std::string>());
    const auto ended = end_of(commands.back());
    EXPECT_EQ(ended["status"], "completed");
    EXPECT_EQ(ended["response"].get<std::string>(), std::string(1048576, 'x'));
  }
  ASSERT_EQ(send("PATCH", "/api/conversations/" + conversation, R"({"archived":true})").status,
            200u);
  ASSERT_EQ(send("DELETE", "/api/conversations/" + conversation).status, 200u);
  for (const auto& command : commands) {
    const auto gone = send("GET", "/api/message/" + command);
    EXPECT_EQ(gone.status, 404u) << command;
    EXPECT_EQ(gone.body, R"({"error":"unknown commandId","success":false})");
  }

  // A reply that cannot be written is no success: the command keeps its text and says why.
  const auto held = send("POST", "/api/message", message_body("hold on"));
  ASSERT_EQ(held.status, 200u) << held.body;
  const std::string held_conversation = parsed_json(held.body)["sessionId"].get<std::string>();
  const std::string held_command = parsed_json(held.body)["commandId"].get<std::string>();
  const fs::path file = home_ / ".quilltap" / "conversations" / (held_conversation + ".json");
  ASSERT_TRUE(wait_until([&] { return status_of(held_command)["status"] == "working"; },
                         "the held run to work"));
  ASSERT_TRUE(fs::exists(file));
  fs::remove(file);
  fs::create_directories(file / "in-the-way");
  testing_support::write_text(gates / "release", "");
  // The command may read "completed" for the moment between its end and the failed write.
  ASSERT_TRUE(wait_until([&] { return status_of(held_command)["status"] == "failed"; },
                         "the unsaved reply to fail its command", std::chrono::seconds(30)))
      << json::write_compact(status_of(held_command)) << errors();
  const auto lost = status_of(held_command);
  EXPECT_EQ(lost["response"], "reply to hold on");
  EXPECT_TRUE(lost["error"].get<std::string>().starts_with("could not save: "))
      << json::write_compact(lost);
}

}  // namespace
}  // namespace quilltap
