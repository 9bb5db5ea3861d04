/*
 * Drives the session start and stop routes in one long scenario and checks replies, events, shared
 * state and log lines. A start creates a conversation and makes it the active one, a prompt
 * without a conversation joins it, and a stop clears the active one without deleting anything.
 * Each step builds on the state left by the one before, so their order cannot change.
 */
#include "lan/session_routes.hpp"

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

namespace quilltap::lan::session_routes {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<fakes::RecordingEvents::Event>;
using route_fixture::parsed;
using testing_support::ClientResponse;
using testing_support::wait_until;

class SessionRoutesTest : public route_fixture::LanRoutesTest {};

TEST_F(SessionRoutesTest, SessionStartAndStop) {
  std::ostringstream log_text;
  auto log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  // Lets this one target through at info; the default lets errors through and would drop the lines
  // checked at the end.
  log::init(log::Filter::parse("quilltap_lib::services::http_server=info"), log_sink);
  // The default and the active agent differ, so that the "pi" found below can only come from the
  // default.
  f.state.default_agent.set("pi");
  f.state.active_agent_id.set("codex");

  // A body of any kind is not read.
  const auto started = post("/api/session/start", std::string(300, '\x01'), "text/plain");
  EXPECT_EQ(started.status, 200u);
  // The id is generated, so it is taken from the reply and put into the expected text, which then
  // also fixes the order of the fields.
  const std::string first = parsed(started.body).value("sessionId", std::string());
  EXPECT_EQ(started.body, R"({"success":true,"sessionId":")" + first + R"(","status":"running"})");
  // The conversation is announced before it becomes active, so a listener can know it by then.
  // Payloads are JSON text, hence the quotes around the bare id.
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
  // A lower bound, because the prompt's run may add messages of its own at any moment.
  EXPECT_EQ(f.state.conversations->find_conversation(first)->messages.size() >= 1, true);

  f.recorded.clear();
  const auto stopped = post("/api/session/stop", "{", "application/json");
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.body, R"({"success":true,"sessionId":")" + second + R"(","status":"stopped"})");
  const auto idle = post("/api/session/stop", "");
  // Stopping with no session is a success too, but the reply has no sessionId.
  EXPECT_EQ(idle.body, R"({"success":true,"status":"stopped"})");
  // The earlier prompt's run may still raise its own events; stop raises only these.
  Events active_changes;
  for (const auto& event : f.recorded.events()) {
    if (event.name == "active-conversation-changed") {
      active_changes.push_back(event);
    }
  }
  // One null for each stop, the idle one included.
  EXPECT_EQ(active_changes, (Events{{"active-conversation-changed", "null"},
                                    {"active-conversation-changed", "null"}}));
  EXPECT_EQ(f.state.active_conversation_id.get(), std::nullopt);

  // After a stop a prompt goes into a new conversation.
  const auto after = parsed(post("/api/message", R"({"text":"again"})").body);
  const std::string third = after.value("sessionId", std::string());
  EXPECT_NE(third, second);
  EXPECT_NE(third, first);
  // The run of that prompt may still log after this test's stream is gone.
  log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());

  // Read after the logger has moved to stderr, so that a run still going cannot write to the
  // stream meanwhile.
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
}  // namespace quilltap::lan::session_routes
