/*
 * Sends decisions on held prompts to the approval routes over HTTP and checks the replies together
 * with the gate, the conversations and the events behind them. A prompt is first held, which gives
 * an approval id; a deny, approve or always_approve posted to that id then uses it up, even if the
 * submission that follows is refused. Requests that cannot be read and actions outside the three
 * leave the approval pending. The mode and the codes allowed for good are also checked in
 * approval.json, the gate's file.
 */
#include "lan/approval_routes.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <regex>
#include <sstream>

#include "fakes/fake_agent_scripts.hpp"
#include "lan/lan_routes_fixture.hpp"
#include "log/log.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap::lan::approval_routes {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<fakes::RecordingEvents::Event>;
using route_fixture::parsed;
using testing_support::ClientResponse;
using testing_support::wait_until;

class ApprovalRoutesTest : public route_fixture::LanRoutesTest {};

TEST_F(ApprovalRoutesTest, ApprovalModeIsExactAndSurvivesARestart) {
  std::ostringstream log_text;
  // The log goes into this string for the duration of the test, so the line written by a mode
  // change can be looked for.
  auto log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  log::init(log::Filter::parse("quilltap_lib::services::http_server=info"), log_sink);

  EXPECT_EQ(get("/api/approvals/mode").body, R"({"mode":"safe","success":true})");
  const std::string expected =
      R"({"error":"expected JSON body {\"mode\": \"safe\"|\"askAll\"|\"auto\"}","success":false})";
  // Letter case and surrounding spaces count, so none of these names a mode. They are well-formed
  // bodies with a bad value, which gives 400.
  for (const std::string mode : {"AskAll", "askall", " askAll", "none", ""}) {
    const auto refused =
        post("/api/approvals/mode", json::write_compact(json::Value{{"mode", mode}}));
    EXPECT_EQ(refused.status, 400u) << mode;
    EXPECT_EQ(refused.body, expected) << mode;
  }
  const auto empty = post("/api/approvals/mode", "{}");
  // Here the field itself is missing, so reading the body already fails and the status is 422
  // instead of 400.
  EXPECT_EQ(empty.status, 422u);
  EXPECT_EQ(get("/api/approvals/mode").body, R"({"mode":"safe","success":true})");

  const auto set = post("/api/approvals/mode", R"({"mode":"askAll"})");
  // Standard error again before the stream goes with this test.
  log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  EXPECT_EQ(set.status, 200u);
  EXPECT_EQ(set.body, R"({"mode":"askAll","success":true})");
  EXPECT_EQ(get("/api/approvals/mode").body, R"({"mode":"askAll","success":true})");
  EXPECT_NE(
      log_text.str().find("quilltap_lib::services::http_server] Approval mode set to: askAll"),
      std::string::npos)
      << log_text.str();

  // A second gate on the same file plays the part of a restart. It can only know askAll if the
  // change was written to disk.
  conversations::approval_gate::ApprovalGate restarted(f.dir / "approval.json", f.clock);
  EXPECT_EQ(restarted.current_approval_mode(), conversations::approval_gate::ApprovalMode::kAskAll);
}

// The blocks run in order on one fixture. Each uses up the approvals it makes, and the count of
// one pending approval further down depends on that.
TEST_F(ApprovalRoutesTest, DecideTable) {
  const auto conv = f.state.conversations->create_conversation("opencode", {}, {}).value();
  const std::string notice = R"({"error":"unknown or expired approval","success":false})";

  // deny with a conversation: a system note and its event (before any run, whose events
  // would mix in).
  {
    const std::string id = hold("secret", conv.id);
    // Drops what creating the conversation and holding the prompt recorded, so that the decision's
    // own events are compared alone.
    f.recorded.clear();
    const auto reply = post("/api/approvals/" + id, R"({"action":"deny"})");
    EXPECT_EQ(reply.body, R"({"status":"denied","success":true})");
    EXPECT_EQ(f.recorded.events(),
              (Events{{"conversations-changed", "{\"id\":\"" + conv.id + "\"}"}}));
    const auto stored = f.state.conversations->find_conversation(conv.id);
    EXPECT_EQ(stored->messages.back().role, "system");
    EXPECT_EQ(stored->messages.back().text, "Command denied by user.");
    // The denied prompt never became a command, so the note has no command id.
    EXPECT_EQ(stored->messages.back().command_id, std::nullopt);
  }
  // deny without a conversation, and for a conversation that is gone: only the answer.
  for (const std::optional<std::string>& target :
       {std::optional<std::string>(), std::optional<std::string>("conv_gone")}) {
    // Holding a prompt for conv_gone works although there is no such conversation. A denial then
    // has nowhere to put its note and raises no event.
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
    // The command id is new on each run, so it is taken from the reply itself. The rest of the
    // text, the order of the keys included, is fixed.
    EXPECT_EQ(reply.body, R"({"success":true,"sessionId":")" + conv.id +
                              R"(","status":"queued","commandId":")" +
                              body.value("commandId", std::string()) + "\"}");
    const auto stored = f.state.conversations->find_conversation(conv.id);
    // The message is found by role and command id, not by position, because the run goes on by
    // itself and may add its reply meanwhile.
    const auto user = std::find_if(stored->messages.begin(), stored->messages.end(), [&](auto& m) {
      return m.role == "user" && m.command_id == body.value("commandId", std::string());
    });
    ASSERT_NE(user, stored->messages.end());
    // The spaces around the text must survive being held.
    EXPECT_EQ(user->text, " ls ");
    // Twice: the approval was consumed.
    const auto again = post("/api/approvals/" + id, R"({"action":"approve"})");
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(again.body, notice);
  }
  // always_approve on askAll adds no code and still runs the prompt.
  {
    // In safe mode this text is held for danger codes, as the last test shows. Here the mode is
    // askAll, so the approval has no such code to remember and the list stays empty.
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
    // The escape %65 is the letter e, so the second target also begins with "mode" once decoded.
    // The error text differs from the gate's own notice, which shows where the request stopped.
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
    // Exactly one is left: the prompt held in this block. Both the refused bodies above and the
    // earlier blocks are covered by this count.
    EXPECT_EQ(f.state.approvals->list_pending_approvals().size(), 1u);
    // An action outside the three, letter case included, decides nothing.
    for (const std::string action : {"Approve", "yes", ""}) {
      const auto reply =
          post("/api/approvals/" + id, json::write_compact(json::Value{{"action", action}}));
      // The id is valid and still pending, yet the answer is the same as for an unknown one.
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
    // The raw string needs the delimiter x because the text contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    EXPECT_EQ(reply.body, R"x({"error":"submit failed (HTTP 409)","success":false})x");
    EXPECT_EQ(post("/api/approvals/" + id, R"({"action":"approve"})").body, notice);

    const std::string gone = hold("gone", "conv_gone");
    const auto missing = post("/api/approvals/" + gone, R"({"action":"approve"})");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"x({"error":"submit failed (HTTP 404)","success":false})x");
  }
  // approve of a prompt that named no conversation while none is active: a new active one.
  {
    // With an active conversation the approved prompt could land there, so it is cleared to force
    // the creation of a new one.
    f.state.active_conversation_id.set(std::nullopt);
    const std::string id = hold("fresh", std::nullopt);
    const auto reply = parsed(post("/api/approvals/" + id, R"({"action":"approve"})").body);
    const std::string session = reply.value("sessionId", std::string());
    EXPECT_NE(session, conv.id);
    EXPECT_EQ(f.state.active_conversation_id.get(), session);
    EXPECT_EQ(f.state.conversations->find_conversation(session)->agent_id, "opencode");
  }
}

TEST_F(ApprovalRoutesTest, AHeldPromptThatNoLongerFitsTheCommandLineIsRefusedOnApproval) {
#ifdef _WIN32
  // Within one Windows command line (32,767 units) until the model is chosen.
  const std::string text(20'000, 'p');
#else
  const std::string text(100'000, 'p');
#endif
  // The prompt fits at this point and is held. The length has to be checked again on approval,
  // because the command line also carries the model, which can change in between.
  const std::string id = hold(text, std::nullopt);
  ASSERT_FALSE(id.empty());
  // A model chosen meanwhile takes most of what one start may carry.
  ASSERT_TRUE(f.state.model_prefs->set_preferred_model("opencode", std::string(2'000'000, 'm'),
                                                       std::nullopt));
  const auto reply = post("/api/approvals/" + id, R"({"action":"approve"})");
  EXPECT_EQ(reply.status, 413u);
  // The number of bytes depends on the platform and on what else the command line holds, so only
  // the text around it is compared.
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"prompt too long: at most )")) << reply.body;
  EXPECT_TRUE(reply.body.ends_with(R"( bytes","success":false})")) << reply.body;
  // The refusal comes before a conversation is created for the prompt; archived ones are included
  // in this list.
  EXPECT_TRUE(f.state.conversations->list_conversation_summaries(true).empty());
}

TEST_F(ApprovalRoutesTest, AlwaysApproveAllowsTheDangerCodesForGood) {
  EXPECT_TRUE(
      f.state.approvals->change_approval_mode(conversations::approval_gate::ApprovalMode::kSafe));
  // In safe mode the prompt is held for what it contains, so the approval carries codes that
  // always_approve can add to the allowed ones.
  const auto held = parsed(post("/api/message", R"({"text":"rm -rf /"})").body);
  ASSERT_EQ(held.value("status", std::string()), "pending_approval");
  const auto reply = post("/api/approvals/" + held["approval"].value("id", std::string()),
                          R"({"action":"always_approve"})");
  EXPECT_EQ(parsed(reply.body).value("status", std::string()), "queued");
  const std::string stored = testing_support::read_text(f.dir / "approval.json");
  // One prompt gave two codes, and both must be stored. If either were left out, the same prompt
  // would be held again below.
  EXPECT_NE(stored.find("recursive_delete"), std::string::npos) << stored;
  EXPECT_NE(stored.find("rm_root"), std::string::npos) << stored;
  // The same prompt now passes the gate in safe mode.
  EXPECT_EQ(
      parsed(post("/api/message", R"({"text":"rm -rf /"})").body).value("status", std::string()),
      "queued");
}

}  // namespace
}  // namespace quilltap::lan::approval_routes
