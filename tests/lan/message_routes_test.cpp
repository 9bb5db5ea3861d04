/*
 * Sends prompts to the LAN message and approval routes and checks the status codes, the JSON text
 * and what is left in the conversation store. A prompt is refused, held for approval, or queued
 * under a command id that the tests poll until the run ends. Runs go on in the background, so a
 * test waits for a status before it looks at the result. Agents are fake scripts registered in the
 * shared state, and the approval test moves a fake clock by hand.
 */
#include "lan/message_routes.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

#include "fakes/fake_agent_scripts.hpp"
#include "lan/lan_routes_fixture.hpp"
#include "log/log.hpp"
#include "platform/utf8_path.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap::lan::message_routes {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<fakes::RecordingEvents::Event>;
using route_fixture::parsed;
using testing_support::ClientResponse;
using testing_support::wait_until;

class MessageRoutesTest : public route_fixture::LanRoutesTest {};

// The request comes from a separate curl process, so the headers and the raw body pass through a
// shell and a real socket before the routes see them.
TEST_F(MessageRoutesTest, PromptThroughCurlRunsTheAgentAndThePollSeesItComplete) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine has no curl.exe, and the command line is a /bin/sh one";
#endif
  const auto agent = fakes::write_replying_agent(f.dir / "bin");
  // The body below names agentId "pi" while the sole registered agent is "opencode". The run must
  // still complete with the script's reply.
  f.state.agents.set({{"opencode", "OpenCode", platform::path_to_utf8(agent), "1.0", true, true}});

  // The spaces around the text are deliberate: the agent's echo and the stored message must both
  // still have them.
  testing_support::write_text(f.dir / "body.json", R"({"text":" hi there ","agentId":"pi"})");
  std::string cmd = "curl -sS --max-time 20";
  // Headers go into the shell line in single quotes, so no name or value may contain a single
  // quote.
  for (const auto& [name, value] : full_auth()) {
    cmd += " -H '" + name + ": " + value + "'";
  }
  // --data-binary sends the file byte for byte, where plain -d would strip line breaks from it.
  cmd += " --data-binary @'" + (f.dir / "body.json").string() +
         "' http://127.0.0.1:" + std::to_string(server->port()) + "/api/message";
  const auto posted = testing_support::run_command(cmd);
  ASSERT_EQ(posted.status, 0) << posted.out;
  const auto reply = parsed(posted.out);
  const std::string conv = reply.value("sessionId", std::string());
  const std::string command = reply.value("commandId", std::string());
  // The expected text is rebuilt from the two parsed ids, which pins the order of the keys and
  // rules out extra fields.
  EXPECT_EQ(posted.out, R"({"success":true,"sessionId":")" + conv +
                            R"(","status":"queued","commandId":")" + command + "\"}");
  EXPECT_TRUE(std::regex_match(command, std::regex("cmd_[0-9a-f]{8}"))) << command;

  ASSERT_TRUE(wait_until([&] { return status_of(command) == "completed"; }, "completed"));
  const auto done = get("/api/message/" + command);
  EXPECT_EQ(done.status, 200u);
  EXPECT_EQ(done.headers.at("content-type"), "application/json");
  // The duration differs from run to run, so the body is compared up to that key and the value is
  // just checked to be a number.
  const std::string head =
      R"({"commandId":")" + command + R"(","sessionId":")" + conv +
      R"(","status":"completed","response":"reply to: [ hi there ]","duration":)";
  EXPECT_EQ(done.body.substr(0, head.size()), head) << done.body;
  EXPECT_TRUE(parsed(done.body)["duration"].is_number());

  // A completed status is not taken to mean that the reply is stored already. Waiting for two
  // messages also makes indexes 0 and 1 below valid.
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
  // The body named no conversation; the one the prompt ran in has become the active one.
  EXPECT_EQ(f.state.active_conversation_id.get(), conv);
}

// The rows show the order of the checks. An unknown conversation under askAll is held, not
// answered with 404, so approval is decided before the lookup. The archived one has its own mode
// auto, which lets it past a global askAll and on to the 409.
TEST_F(MessageRoutesTest, PostMessageOutcomes) {
  using conversations::approval_gate::ApprovalMode;
  const auto plain = f.state.conversations->create_conversation("opencode", {}, {}).value();
  const auto archived_auto =
      f.state.conversations->create_conversation("opencode", {}, "auto").value();
  ASSERT_TRUE(f.state.conversations->update_conversation_meta(archived_auto.id, {}, true, {}).ok());
  const auto own_ask = f.state.conversations->create_conversation("opencode", {}, "askAll").value();
  const auto own_auto = f.state.conversations->create_conversation("opencode", {}, "auto").value();
  // The active conversation allows everything by its own mode, yet a prompt that names no
  // conversation must follow the global mode. The askAll row without an id relies on this.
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
    // The rows share one state, so the mode is set again for each and no row depends on the one
    // before it.
    EXPECT_TRUE(f.state.approvals->change_approval_mode(c.global));
    // Clearing here limits the event check to this row. The two queued rows stand last because
    // their runs continue in the background and could record events during a later row that
    // expects none.
    f.recorded.clear();
    const auto reply = post("/api/message", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    // Held and queued replies contain generated ids, so just their status is compared; refusals
    // must match to the byte.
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
  // The three are the unknown conversation under askAll, the one with its own askAll, and the
  // prompt without a conversation. Later changes of the global mode release none of them.
  EXPECT_EQ(f.state.approvals->list_pending_approvals().size(), 3u);
}

TEST_F(MessageRoutesTest, HeldPromptIsAnsweredInDeclaredOrderAndListedSorted) {
  EXPECT_TRUE(
      f.state.approvals->change_approval_mode(conversations::approval_gate::ApprovalMode::kAskAll));
  const auto held = post("/api/message", R"({"text":" ls "})");
  ASSERT_EQ(held.status, 200u);
  const std::string id = parsed(held.body)["approval"].value("id", std::string());
  EXPECT_TRUE(std::regex_match(id, std::regex("apv_[0-9a-f-]{36}"))) << id;
  // The post answers with id, text, reasons, createdAt, while the list below has the same fields
  // in alphabetical order. Clients may see both, so both are compared as text. The time can be
  // exact because the clock is a fake one.
  EXPECT_EQ(held.body, R"({"success":true,"status":"pending_approval","approval":{"id":")" + id +
                           R"(","text":" ls ","reasons":[{"code":"ask_all","detail":""}],)"
                           R"("createdAt":"2023-11-14T22:13:20Z"}})");

  const std::string listed = R"({"approvals":[{"createdAt":"2023-11-14T22:13:20Z","id":")" + id +
                             R"(","reasons":[{"code":"ask_all","detail":""}],"text":" ls "}],)"
                             R"("success":true})";
  EXPECT_EQ(get("/api/approvals").body, listed);
  // A held prompt lives 300 seconds: at 299 it is still listed, and one second later, at exactly
  // 300, it is gone.
  f.clock.advance(299s);
  EXPECT_EQ(get("/api/approvals").body, listed);
  f.clock.advance(1s);
  EXPECT_EQ(get("/api/approvals").body, R"({"approvals":[],"success":true})");
  // Approving after expiry must not run the prompt; the answer is the same as for an id that never
  // existed.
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
  // The post still hands out a command id although the agent is missing. The failure shows up when
  // the command is polled.
  const auto reply = parsed(post("/api/message", R"({"text":"go"})").body);
  const std::string command = reply.value("commandId", std::string());
  const std::string conv = reply.value("sessionId", std::string());
  ASSERT_TRUE(wait_until([&] { return status_of(command) == "failed"; }, "failed"));
  EXPECT_EQ(get("/api/message/" + command).body,
            R"({"commandId":")" + command + R"(","sessionId":")" + conv +
                R"(","status":"failed","error":"Agent 'ghost' not available"})");
}

// The gated agent does not finish until release(), which keeps the first run busy long enough to
// observe the second prompt in the queue.
TEST_F(MessageRoutesTest, SecondPromptStaysQueuedWhileASlowAgentRuns) {
  fakes::GatedAgent agent(f.dir.path());
  f.state.agents.set(
      {{"opencode", "OpenCode", platform::path_to_utf8(agent.path()), "1.0", true, true}});
  const auto first = parsed(post("/api/message", R"({"text":"one"})").body);
  const auto second = parsed(post("/api/message", R"({"text":"two"})").body);
  const std::string first_id = first.value("commandId", std::string());
  const std::string second_id = second.value("commandId", std::string());
  ASSERT_FALSE(first_id.empty() || second_id.empty());
  // Neither body names a conversation, so the second prompt joins the one that the first made
  // active.
  EXPECT_EQ(first["sessionId"], second["sessionId"]);

  // Without this wait the first command could still be queued when its status is read as
  // "working".
  ASSERT_TRUE(wait_until([&] { return agent.started() == 1; }, "the first agent to start"));
  EXPECT_EQ(status_of(first_id), "working");
  // A queued command has no response, error or duration key at all, rather than empty ones.
  EXPECT_EQ(get("/api/message/" + second_id).body,
            R"({"commandId":")" + second_id + R"(","sessionId":")" +
                second.value("sessionId", std::string()) + R"(","status":"queued"})");

  // One release is enough for both runs. The first must be complete once the second is, since they
  // run one after the other.
  agent.release();
  ASSERT_TRUE(wait_until([&] { return status_of(second_id) == "completed"; }, "the second run"));
  EXPECT_EQ(status_of(first_id), "completed");
  EXPECT_EQ(parsed(get("/api/message/" + second_id).body).value("response", std::string()),
            "slow reply to: two");
}

}  // namespace
}  // namespace quilltap::lan::message_routes
