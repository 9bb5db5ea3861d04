#include "lan/message_routes.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

#include "fakes/api_state_fixture.hpp"
#include "fakes/fake_agent_scripts.hpp"
#include "http/router.hpp"
#include "log/log.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace quilltap::lan::http_server {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<fakes::RecordingEvents::Event>;
using testing_support::ClientResponse;
using testing_support::wait_until;

json::Value parsed(const std::string& text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

// The LAN API router over a whole state, with only this module's handlers.
class MessageRoutesTest : public ::testing::Test {
 protected:
  MessageRoutesTest() {
    auto lan = std::make_shared<LanApiState>();
    lan->pairing = f.state.pairing;
    lan->device_id = f.state.device.device_id;
    lan->events = f.recorded.sink();
    lan->device_name = [] { return std::string("desk"); };
    auto router = std::make_shared<const http::Router>(api_router(lan, message_handlers(f.state)));
    server = std::make_unique<testing_support::TestServer>(http::router_handler(router));
  }

  // Bearer token, the fixture clock's time and a fresh nonce.
  std::vector<std::pair<std::string, std::string>> full_auth(
      const std::string& content_type = "application/json") {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(f.clock.now().time_since_epoch());
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer " + f.state.pairing->token()},
        {"X-QuillTap-Timestamp", std::to_string(seconds.count())},
        {"X-QuillTap-Nonce", "nonce-" + std::to_string(++nonces)}};
    if (!content_type.empty()) {
      headers.emplace_back("Content-Type", content_type);
    }
    return headers;
  }

  ClientResponse post(const std::string& target, const std::string& body,
                      const std::string& content_type = "application/json") {
    auto reply = testing_support::http_request(
        server->port(),
        testing_support::raw_request("POST", target, full_auth(content_type), body));
    EXPECT_TRUE(reply) << "POST " << target;
    return reply ? *reply : ClientResponse{};
  }
  ClientResponse get(const std::string& target) {
    auto reply = testing_support::http_request(
        server->port(),
        testing_support::raw_request("GET", target,
                                     {{"Authorization", "Bearer " + f.state.pairing->token()}}));
    EXPECT_TRUE(reply) << "GET " << target;
    return reply ? *reply : ClientResponse{};
  }

  std::string status_of(const std::string& command_id) {
    return parsed(get("/api/message/" + command_id).body).value("status", std::string("?"));
  }

  // Holds a prompt under askAll and returns the approval's id.
  std::string hold(const std::string& text, const std::optional<std::string>& conversation) {
    json::Value body = {{"text", text}};
    if (conversation) {
      body["conversationId"] = *conversation;
    }
    EXPECT_TRUE(f.state.approvals->change_approval_mode(
        conversations::approval_gate::ApprovalMode::kAskAll));
    const auto reply = parsed(post("/api/message", json::write_compact(body)).body);
    EXPECT_EQ(reply.value("status", std::string()), "pending_approval");
    return reply.contains("approval") ? reply["approval"].value("id", std::string()) : "";
  }

  fakes::ApiStateFixture f;
  std::unique_ptr<testing_support::TestServer> server;
  int nonces = 0;
};

TEST_F(MessageRoutesTest, PromptThroughCurlRunsTheAgentAndThePollSeesItComplete) {
  const auto agent = fakes::write_replying_agent(f.dir / "bin");
  f.state.agents.set({{"opencode", "OpenCode", agent.string(), "1.0", true, true}});

  testing_support::write_text(f.dir / "body.json", R"({"text":" hi there ","agentId":"pi"})");
  std::string cmd = "curl -sS --max-time 20";
  for (const auto& [name, value] : full_auth()) {
    cmd += " -H '" + name + ": " + value + "'";
  }
  cmd += " --data-binary @'" + (f.dir / "body.json").string() +
         "' http://127.0.0.1:" + std::to_string(server->port()) + "/api/message";
  const auto posted = testing_support::run_command(cmd);
  ASSERT_EQ(posted.status, 0) << posted.out;
  const auto reply = parsed(posted.out);
  const std::string conv = reply.value("sessionId", std::string());
  const std::string command = reply.value("commandId", std::string());
  EXPECT_EQ(posted.out, R"({"success":true,"sessionId":")" + conv +
                            R"(","status":"queued","commandId":")" + command + "\"}");
  EXPECT_TRUE(std::regex_match(command, std::regex("cmd_[0-9a-f]{8}"))) << command;

  ASSERT_TRUE(wait_until([&] { return status_of(command) == "completed"; }, "completed"));
  const auto done = get("/api/message/" + command);
  EXPECT_EQ(done.status, 200u);
  EXPECT_EQ(done.headers.at("content-type"), "application/json");
  const std::string head =
      R"({"commandId":")" + command + R"(","sessionId":")" + conv +
      R"(","status":"completed","response":"reply to: [ hi there ]","duration":)";
  EXPECT_EQ(done.body.substr(0, head.size()), head) << done.body;
  EXPECT_TRUE(parsed(done.body)["duration"].is_number());

  ASSERT_TRUE(wait_until(
      [&] {
        const auto c = f.state.conversations->find_conversation(conv);
        return c && c->messages.size() == 2;
      },
      "the stored reply"));
  const auto stored = f.state.conversations->find_conversation(conv);
  EXPECT_EQ(stored->messages[0].text, " hi there ");
  EXPECT_EQ(stored->messages[0].source, std::nullopt);
  EXPECT_EQ(stored->messages[1].text, "reply to: [ hi there ]");
  EXPECT_EQ(f.state.active_conversation_id.get(), conv);
}

TEST_F(MessageRoutesTest, PostMessageOutcomes) {
  using conversations::approval_gate::ApprovalMode;
  const auto plain = f.state.conversations->create_conversation("opencode", {}, {}).value();
  const auto archived_auto =
      f.state.conversations->create_conversation("opencode", {}, "auto").value();
  ASSERT_TRUE(f.state.conversations->update_conversation_meta(archived_auto.id, {}, true, {}).ok());
  const auto own_ask = f.state.conversations->create_conversation("opencode", {}, "askAll").value();
  const auto own_auto = f.state.conversations->create_conversation("opencode", {}, "auto").value();
  f.state.active_conversation_id.set(own_auto.id);

  struct Case {
    std::string name;
    ApprovalMode global;
    std::string body;
    unsigned status;
    std::string reply;  // exact, or "pending" / "queued"
  } cases[] = {
      {"blank text", ApprovalMode::kAuto, R"({"text":" \n\t "})", 400,
       R"({"error":"text is empty","success":false})"},
      {"unknown conversation", ApprovalMode::kSafe, R"({"text":"hi","conversationId":"conv_nope"})",
       404, R"({"error":"conversation not found","success":false})"},
      {"empty conversation id", ApprovalMode::kAuto, R"({"text":"hi","conversationId":""})", 404,
       R"({"error":"conversation not found","success":false})"},
      {"archived, own mode auto under askAll", ApprovalMode::kAskAll,
       R"({"text":"hi","conversationId":")" + archived_auto.id + "\"}", 409,
       R"({"error":"conversation is archived — restore it first","success":false})"},
      {"unknown conversation is held under askAll", ApprovalMode::kAskAll,
       R"({"text":"hi","conversationId":"conv_nope"})", 200, "pending"},
      {"own askAll under global auto", ApprovalMode::kAuto,
       R"({"text":"hi","conversationId":")" + own_ask.id + "\"}", 200, "pending"},
      {"no conversation: global askAll over the active one's auto", ApprovalMode::kAskAll,
       R"({"text":"hi"})", 200, "pending"},
      {"conversation without a mode follows global auto", ApprovalMode::kAuto,
       R"({"text":"rm -rf /","conversationId":")" + plain.id + "\"}", 200, "queued"},
      {"own auto passes a dangerous prompt under safe", ApprovalMode::kSafe,
       R"({"text":"rm -rf /","conversationId":")" + own_auto.id + "\"}", 200, "queued"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(f.state.approvals->change_approval_mode(c.global));
    f.recorded.clear();
    const auto reply = post("/api/message", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (c.reply == "pending" || c.reply == "queued") {
      EXPECT_EQ(parsed(reply.body).value("status", std::string()),
                c.reply == "pending" ? "pending_approval" : "queued")
          << c.name << ": " << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.reply) << c.name;
    }
    if (c.reply != "queued") {
      EXPECT_TRUE(f.recorded.events().empty()) << c.name;
    }
  }
  // Refused and held prompts touched no conversation.
  for (const auto& id : {archived_auto.id, own_ask.id}) {
    EXPECT_TRUE(f.state.conversations->find_conversation(id)->messages.empty());
  }
  EXPECT_EQ(f.state.approvals->list_pending_approvals().size(), 3u);
}

TEST_F(MessageRoutesTest, HeldPromptIsAnsweredInDeclaredOrderAndListedSorted) {
  EXPECT_TRUE(
      f.state.approvals->change_approval_mode(conversations::approval_gate::ApprovalMode::kAskAll));
  const auto held = post("/api/message", R"({"text":" ls "})");
  ASSERT_EQ(held.status, 200u);
  const std::string id = parsed(held.body)["approval"].value("id", std::string());
  EXPECT_TRUE(std::regex_match(id, std::regex("apv_[0-9a-f-]{36}"))) << id;
  EXPECT_EQ(held.body, R"({"success":true,"status":"pending_approval","approval":{"id":")" + id +
                           R"(","text":" ls ","reasons":[{"code":"ask_all","detail":""}],)"
                           R"("createdAt":"2023-11-14T22:13:20Z"}})");

  const std::string listed = R"({"approvals":[{"createdAt":"2023-11-14T22:13:20Z","id":")" + id +
                             R"(","reasons":[{"code":"ask_all","detail":""}],"text":" ls "}],)"
                             R"("success":true})";
  EXPECT_EQ(get("/api/approvals").body, listed);
  f.clock.advance(299s);
  EXPECT_EQ(get("/api/approvals").body, listed);
  f.clock.advance(1s);
  EXPECT_EQ(get("/api/approvals").body, R"({"approvals":[],"success":true})");
  const auto late = post("/api/approvals/" + id, R"({"action":"approve"})");
  EXPECT_EQ(late.status, 404u);
  EXPECT_EQ(late.body, R"({"error":"unknown or expired approval","success":false})");
}

TEST_F(MessageRoutesTest, MessageStatusReplies) {
  const auto unknown = get("/api/message/cmd_00000000");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"unknown commandId","success":false})");

  // The default agent is not installed: the run fails without a reason or a duration.
  f.state.default_agent.set("ghost");
  const auto reply = parsed(post("/api/message", R"({"text":"go"})").body);
  const std::string command = reply.value("commandId", std::string());
  const std::string conv = reply.value("sessionId", std::string());
  ASSERT_TRUE(wait_until([&] { return status_of(command) == "failed"; }, "failed"));
  EXPECT_EQ(get("/api/message/" + command).body,
            R"({"commandId":")" + command + R"(","sessionId":")" + conv +
                R"(","status":"failed","error":"Agent 'ghost' not available"})");
}

TEST_F(MessageRoutesTest, SecondPromptStaysQueuedWhileASlowAgentRuns) {
  fakes::GatedAgent agent(f.dir.path());
  f.state.agents.set({{"opencode", "OpenCode", agent.path().string(), "1.0", true, true}});
  const auto first = parsed(post("/api/message", R"({"text":"one"})").body);
  const auto second = parsed(post("/api/message", R"({"text":"two"})").body);
  const std::string first_id = first.value("commandId", std::string());
  const std::string second_id = second.value("commandId", std::string());
  ASSERT_FALSE(first_id.empty() || second_id.empty());
  EXPECT_EQ(first["sessionId"], second["sessionId"]);

  ASSERT_TRUE(wait_until([&] { return agent.started() == 1; }, "the first agent to start"));
  EXPECT_EQ(status_of(first_id), "working");
  EXPECT_EQ(get("/api/message/" + second_id).body,
            R"({"commandId":")" + second_id + R"(","sessionId":")" +
                second.value("sessionId", std::string()) + R"(","status":"queued"})");

  agent.release();
  ASSERT_TRUE(wait_until([&] { return status_of(second_id) == "completed"; }, "the second run"));
  EXPECT_EQ(status_of(first_id), "completed");
  EXPECT_EQ(parsed(get("/api/message/" + second_id).body).value("response", std::string()),
            "slow reply to: two");
}

TEST_F(MessageRoutesTest, ApprovalModeIsExactAndSurvivesARestart) {
  std::ostringstream log_text;
  auto log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  log::init(log::Filter::parse("quilltap_lib::services::http_server=info"), log_sink);

  EXPECT_EQ(get("/api/approvals/mode").body, R"({"mode":"safe","success":true})");
  const std::string expected =
      R"({"error":"expected JSON body {\"mode\": \"safe\"|\"askAll\"|\"auto\"}","success":false})";
  for (const std::string mode : {"AskAll", "askall", " askAll", "none", ""}) {
    const auto refused =
        post("/api/approvals/mode", json::write_compact(json::Value{{"mode", mode}}));
    EXPECT_EQ(refused.status, 400u) << mode;
    EXPECT_EQ(refused.body, expected) << mode;
  }
  const auto empty = post("/api/approvals/mode", "{}");
  EXPECT_EQ(empty.status, 422u);
  EXPECT_EQ(get("/api/approvals/mode").body, R"({"mode":"safe","success":true})");

  const auto set = post("/api/approvals/mode", R"({"mode":"askAll"})");
  log::init(log::Filter{}, log_sink);
  EXPECT_EQ(set.status, 200u);
  EXPECT_EQ(set.body, R"({"mode":"askAll","success":true})");
  EXPECT_EQ(get("/api/approvals/mode").body, R"({"mode":"askAll","success":true})");
  EXPECT_NE(
      log_text.str().find("quilltap_lib::services::http_server] Approval mode set to: askAll"),
      std::string::npos)
      << log_text.str();

  conversations::approval_gate::ApprovalGate restarted(f.dir / "approval.json", f.clock);
  EXPECT_EQ(restarted.current_approval_mode(), conversations::approval_gate::ApprovalMode::kAskAll);
}

TEST_F(MessageRoutesTest, DecideTable) {
  const auto conv = f.state.conversations->create_conversation("opencode", {}, {}).value();
  const std::string notice = R"({"error":"unknown or expired approval","success":false})";

  // deny with a conversation: a system note and its event (before any run, whose events
  // would mix in).
  {
    const std::string id = hold("secret", conv.id);
    f.recorded.clear();
    const auto reply = post("/api/approvals/" + id, R"({"action":"deny"})");
    EXPECT_EQ(reply.body, R"({"status":"denied","success":true})");
    EXPECT_EQ(f.recorded.events(),
              (Events{{"conversations-changed", "{\"id\":\"" + conv.id + "\"}"}}));
    const auto stored = f.state.conversations->find_conversation(conv.id);
    EXPECT_EQ(stored->messages.back().role, "system");
    EXPECT_EQ(stored->messages.back().text, "Command denied by user.");
    EXPECT_EQ(stored->messages.back().command_id, std::nullopt);
  }
  // deny without a conversation, and for a conversation that is gone: only the answer.
  for (const std::optional<std::string>& target :
       {std::optional<std::string>(), std::optional<std::string>("conv_gone")}) {
    const std::string id = hold("nothing", target);
    f.recorded.clear();
    const auto reply = post("/api/approvals/" + id, R"({"action":"deny"})");
    EXPECT_EQ(reply.body, R"({"status":"denied","success":true})");
    EXPECT_TRUE(f.recorded.events().empty());
  }
  // approve: the held text runs in its conversation, with no second check.
  {
    const std::string id = hold(" ls ", conv.id);
    f.recorded.clear();
    const auto reply = post("/api/approvals/" + id, R"({"action":"approve"})");
    EXPECT_EQ(reply.status, 200u);
    const auto body = parsed(reply.body);
    EXPECT_EQ(reply.body, R"({"success":true,"sessionId":")" + conv.id +
                              R"(","status":"queued","commandId":")" +
                              body.value("commandId", std::string()) + "\"}");
    const auto stored = f.state.conversations->find_conversation(conv.id);
    const auto user = std::find_if(stored->messages.begin(), stored->messages.end(), [&](auto& m) {
      return m.role == "user" && m.command_id == body.value("commandId", std::string());
    });
    ASSERT_NE(user, stored->messages.end());
    EXPECT_EQ(user->text, " ls ");
    // Twice: the approval was consumed.
    const auto again = post("/api/approvals/" + id, R"({"action":"approve"})");
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(again.body, notice);
  }
  // always_approve on askAll adds no code and still runs the prompt.
  {
    const std::string id = hold("rm -rf /", conv.id);
    const auto reply = post("/api/approvals/" + id, R"({"action":"always_approve"})");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(parsed(reply.body).value("status", std::string()), "queued");
    EXPECT_NE(testing_support::read_text(f.dir / "approval.json").find("\"alwaysAllowCodes\": []"),
              std::string::npos)
        << testing_support::read_text(f.dir / "approval.json");
  }
  // Ids under "mode" never reach the gate, also percent-encoded.
  {
    const std::string id = hold("held", conv.id);
    for (const std::string target : {"/api/approvals/modeX", "/api/approvals/mod%65"}) {
      const auto reply = post(target, R"({"action":"approve"})");
      EXPECT_EQ(reply.status, 404u) << target;
      EXPECT_EQ(reply.body, R"({"error":"unknown approval","success":false})") << target;
    }
    // A refused body leaves the approval where it was.
    const auto unreadable = post("/api/approvals/" + id, R"({"action":"approve"})", "text/plain");
    EXPECT_EQ(unreadable.status, 415u);
    const auto missing = post("/api/approvals/" + id, "{}");
    EXPECT_EQ(missing.status, 422u);
    EXPECT_EQ(f.state.approvals->list_pending_approvals().size(), 1u);
    // An action outside the three, letter case included, decides nothing.
    for (const std::string action : {"Approve", "yes", ""}) {
      const auto reply =
          post("/api/approvals/" + id, json::write_compact(json::Value{{"action", action}}));
      EXPECT_EQ(reply.status, 404u) << action;
      EXPECT_EQ(reply.body, notice) << action;
    }
    // Unknown ids.
    const auto unknown = post("/api/approvals/apv_nope", R"({"action":"approve"})");
    EXPECT_EQ(unknown.body, notice);
  }
  // approve after the conversation was archived: the pipeline's status, the approval consumed.
  {
    const auto later = f.state.conversations->create_conversation("opencode", {}, {}).value();
    const std::string id = hold("later", later.id);
    ASSERT_TRUE(f.state.conversations->update_conversation_meta(later.id, {}, true, {}).ok());
    const auto reply = post("/api/approvals/" + id, R"({"action":"approve"})");
    EXPECT_EQ(reply.status, 409u);
    EXPECT_EQ(reply.body, R"x({"error":"submit failed (HTTP 409)","success":false})x");
    EXPECT_EQ(post("/api/approvals/" + id, R"({"action":"approve"})").body, notice);

    const std::string gone = hold("gone", "conv_gone");
    const auto missing = post("/api/approvals/" + gone, R"({"action":"approve"})");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"x({"error":"submit failed (HTTP 404)","success":false})x");
  }
  // approve of a prompt that named no conversation while none is active: a new active one.
  {
    f.state.active_conversation_id.set(std::nullopt);
    const std::string id = hold("fresh", std::nullopt);
    const auto reply = parsed(post("/api/approvals/" + id, R"({"action":"approve"})").body);
    const std::string session = reply.value("sessionId", std::string());
    EXPECT_NE(session, conv.id);
    EXPECT_EQ(f.state.active_conversation_id.get(), session);
    EXPECT_EQ(f.state.conversations->find_conversation(session)->agent_id, "opencode");
  }
}

TEST_F(MessageRoutesTest, AHeldPromptThatNoLongerFitsTheCommandLineIsRefusedOnApproval) {
  const std::string text(100'000, 'p');
  const std::string id = hold(text, std::nullopt);
  ASSERT_FALSE(id.empty());
  // A model chosen meanwhile takes most of what one start may carry.
  ASSERT_TRUE(f.state.model_prefs->set_preferred_model("opencode", std::string(2'000'000, 'm'),
                                                       std::nullopt));
  const auto reply = post("/api/approvals/" + id, R"({"action":"approve"})");
  EXPECT_EQ(reply.status, 413u);
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"prompt too long: at most )")) << reply.body;
  EXPECT_TRUE(reply.body.ends_with(R"( bytes","success":false})")) << reply.body;
  EXPECT_TRUE(f.state.conversations->list_conversation_summaries(true).empty());
}

TEST_F(MessageRoutesTest, AlwaysApproveAllowsTheDangerCodesForGood) {
  EXPECT_TRUE(
      f.state.approvals->change_approval_mode(conversations::approval_gate::ApprovalMode::kSafe));
  const auto held = parsed(post("/api/message", R"({"text":"rm -rf /"})").body);
  ASSERT_EQ(held.value("status", std::string()), "pending_approval");
  const auto reply = post("/api/approvals/" + held["approval"].value("id", std::string()),
                          R"({"action":"always_approve"})");
  EXPECT_EQ(parsed(reply.body).value("status", std::string()), "queued");
  const std::string stored = testing_support::read_text(f.dir / "approval.json");
  EXPECT_NE(stored.find("recursive_delete"), std::string::npos) << stored;
  EXPECT_NE(stored.find("rm_root"), std::string::npos) << stored;
  // The same prompt now passes the gate in safe mode.
  EXPECT_EQ(
      parsed(post("/api/message", R"({"text":"rm -rf /"})").body).value("status", std::string()),
      "queued");
}

TEST_F(MessageRoutesTest, SessionStartAndStop) {
  std::ostringstream log_text;
  auto log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  log::init(log::Filter::parse("quilltap_lib::services::http_server=info"), log_sink);
  f.state.default_agent.set("pi");
  f.state.active_agent_id.set("codex");

  // A body of any kind is not read.
  const auto started = post("/api/session/start", std::string(300, '\x01'), "text/plain");
  EXPECT_EQ(started.status, 200u);
  const std::string first = parsed(started.body).value("sessionId", std::string());
  EXPECT_EQ(started.body, R"({"success":true,"sessionId":")" + first + R"(","status":"running"})");
  EXPECT_EQ(f.recorded.events(), (Events{{"conversations-changed", "{\"id\":\"" + first + "\"}"},
                                         {"active-conversation-changed", "\"" + first + "\""}}));
  EXPECT_EQ(f.state.active_conversation_id.get(), first);
  EXPECT_EQ(f.state.conversations->find_conversation(first)->agent_id, "pi");

  // A prompt without a conversation goes into the session.
  const auto prompt = parsed(post("/api/message", R"({"text":"hello"})").body);
  EXPECT_EQ(prompt.value("sessionId", std::string()), first);

  // A second start opens another conversation; the first keeps its message.
  const auto restarted = post("/api/session/start", "", "");
  const std::string second = parsed(restarted.body).value("sessionId", std::string());
  EXPECT_NE(second, first);
  EXPECT_EQ(f.state.active_conversation_id.get(), second);
  EXPECT_EQ(f.state.conversations->find_conversation(first)->messages.size() >= 1, true);

  f.recorded.clear();
  const auto stopped = post("/api/session/stop", "{", "application/json");
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.body, R"({"success":true,"sessionId":")" + second + R"(","status":"stopped"})");
  const auto idle = post("/api/session/stop", "");
  EXPECT_EQ(idle.body, R"({"success":true,"status":"stopped"})");
  // The earlier prompt's run may still raise its own events; stop raises only these.
  Events active_changes;
  for (const auto& event : f.recorded.events()) {
    if (event.name == "active-conversation-changed") {
      active_changes.push_back(event);
    }
  }
  EXPECT_EQ(active_changes, (Events{{"active-conversation-changed", "null"},
                                    {"active-conversation-changed", "null"}}));
  EXPECT_EQ(f.state.active_conversation_id.get(), std::nullopt);

  // After a stop a prompt goes into a new conversation.
  const auto after = parsed(post("/api/message", R"({"text":"again"})").body);
  const std::string third = after.value("sessionId", std::string());
  EXPECT_NE(third, second);
  EXPECT_NE(third, first);
  log::init(log::Filter{}, log_sink);

  const std::string lines = log_text.str();
  for (const std::string& line :
       {"Session started (conversation: " + first + ")",
        "Session started (conversation: " + second + ")",
        "Session stopped: Some(\"" + second + "\")", std::string("Session stopped: None")}) {
    EXPECT_NE(lines.find("quilltap_lib::services::http_server] " + line), std::string::npos)
        << line << "\n"
        << lines;
  }
}

}  // namespace
}  // namespace quilltap::lan::http_server
