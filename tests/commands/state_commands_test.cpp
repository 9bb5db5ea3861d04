// The status, pairing, approval-mode, terminal and agent-selection commands through the
// dispatcher over a real CoreState.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <regex>
#include <sstream>

#include "commands/command_harness.hpp"
#include "log/log.hpp"
#include "support/fake_agents.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::commands {
namespace {

using Events = std::vector<fakes::RecordingEvents::Event>;
using testing_support::CommandHarness;
using testing_support::fake_agent;

// Captures the log lines written while it lives.
class LogCapture {
 public:
  // log::init swaps the logging set-up of the whole process, so two captures must not overlap. The
  // filter text sets which lines reach the sink: the tests pass "quilltap_lib=info" to see that
  // target from info level up.
  explicit LogCapture(std::string_view filter)
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
    log::init(log::Filter::parse(filter), sink_);
  }
  // The destructor body runs while text_ and sink_ still exist, so logging has moved to stderr by
  // the time the stream goes away. Without this step a later log line could be written to a
  // destroyed stream.
  ~LogCapture() { log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>()); }
  std::string text() const { return text_.str(); }

 private:
  // Must stay declared above sink_: members are built in this order, and the sink keeps a
  // reference to the stream it writes to.
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The values go straight into the shared state and come back through three commands, which shows
// that the commands read that state on each call and keep no copy of their own.
TEST(StatusCommands, StatusAddressAndPortFromTheSharedState) {
  CommandHarness h;
  h.f.core.port.set(8788);
  h.f.core.lan_ip.set("192.0.2.33");
  h.f.core.runtime_state.set(records::RuntimeState::kOnline);
  const std::string status = h.ok("get_status");
  // A free value: keys in byte order whatever order they were set in.
  EXPECT_EQ(status,
            R"({"activeAgentId":"opencode","activeConversationId":null,"agents":[],)"
            R"("defaultAgent":"opencode","deviceId":"dev-1","host":"Desk","lanIp":"192.0.2.33",)"
            R"("mdnsRunning":false,"platform":"windows","port":8788,"runtimeState":"online",)"
            R"("session":null,"version":"0.1.0"})");
  // A command that answers one value sends it as bare JSON: the address is a quoted text, the port
  // a number without quotes.
  EXPECT_EQ(h.ok("get_lan_ip"), R"("192.0.2.33")");
  EXPECT_EQ(h.ok("get_port"), "8788");
  EXPECT_TRUE(h.events().empty());
}

TEST(StatusCommands, PairingInfoNeverMakesACodeAndRefreshesTheAddress) {
  CommandHarness h;
  h.f.core.runtime_state.set(records::RuntimeState::kOnline);
  h.f.detected = platform::Ipv4{{192, 0, 2, 50}};
  EXPECT_EQ(h.ok("get_lan_ip"), R"("192.0.2.7")") << "no detection without the pairing info";
  EXPECT_EQ(h.ok("get_pairing_info"),
            R"({"code":null,"expiresAt":null,"url":"quilltap://pair?host=192.0.2.50&port=8787&)"
            R"(deviceId=dev-1&name=Desk&osType=windows","deviceId":"dev-1","deviceName":"Desk",)"
            R"("host":"192.0.2.50","port":8787})");
  // The pairing information stored the newer address.
  EXPECT_EQ(h.ok("get_lan_ip"), R"("192.0.2.50")");
  // Asks the store itself, because a null code in the reply would not show whether a code had been
  // made and left out.
  EXPECT_FALSE(lan::pairing_store::valid_pairing_code(*h.api().pairing));
  EXPECT_TRUE(h.tray_lines().empty());
}

// Follows one code through its life on the fake clock. It starts at 22:13:20, so the first code
// expires 600 s later at 22:23:20, and every later expiry in the test is counted from the moment
// its code was made.
TEST(StatusCommands, RevealKeepsTheCodeRegenerateReplacesIt) {
  CommandHarness h;
  h.f.core.runtime_state.set(records::RuntimeState::kOnline);
  h.f.detected = platform::Ipv4{{192, 0, 2, 50}};
  // The digits differ from run to run, so the tests read the code out of the reply and build the
  // expected text around it.
  const auto code_of = [](const std::string& info) {
    return json::parse_value(info).value()["code"].get<std::string>();
  };
  const std::string first = h.ok("reveal_pairing_code");
  const std::string code = code_of(first);
  // regex_match has to cover the whole text, so five or seven digits fail. The code is a text and
  // not a number, which keeps leading zeros.
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << first;
  EXPECT_EQ(first, R"({"code":")" + code +
                       R"(","expiresAt":"2023-11-14T22:23:20Z",)"
                       R"("url":"quilltap://pair?host=192.0.2.50&port=8787&deviceId=dev-1&)"
                       R"(name=Desk&osType=windows&code=)" +
                       code +
                       R"(","deviceId":"dev-1","deviceName":"Desk","host":"192.0.2.50",)"
                       R"("port":8787})");
  // One second before the expiry, at 22:23:19. Had revealing extended the life of the code, the
  // expiry in the reply would differ from the first one.
  h.f.api.clock.advance(std::chrono::seconds(599));
  EXPECT_EQ(h.ok("reveal_pairing_code"), first) << "same code, same expiry within 600 s";
  EXPECT_EQ(h.ok("get_pairing_info"), first);

  // Regenerating always makes a new code; the loop only rules out a chance repeat.
  std::string fresh = code;
  std::string regenerated;
  // fresh starts out equal to code, so the body runs at least once. It stops at the first
  // different code and gives up after five tries.
  for (int i = 0; i < 5 && fresh == code; ++i) {
    regenerated = h.ok("regenerate_pairing_code");
    fresh = code_of(regenerated);
  }
  EXPECT_NE(fresh, code);
  // Regenerating starts a new full period: 22:23:19 plus 600 s gives 22:33:19, not the rest of the
  // old one.
  EXPECT_NE(regenerated.find(R"("expiresAt":"2023-11-14T22:33:19Z")"), std::string::npos)
      << regenerated;
  // Only the ends of the list are compared, since the loop above may have added more than one
  // line.
  EXPECT_EQ(h.tray_lines().front(), code);
  EXPECT_EQ(h.tray_lines().back(), fresh);

  // After the code has expired, revealing makes a new one.
  h.f.api.clock.advance(std::chrono::seconds(600));
  // The clock now stands at 22:33:19, exactly the expiry, and the code already counts as expired.
  // This must be asked before the reveal, which makes a new code. An absent code reads null, so
  // the prefix with an opening quote does not match.
  EXPECT_FALSE(h.ok("get_pairing_info").starts_with(R"({"code":")"));
  EXPECT_TRUE(h.ok("reveal_pairing_code").starts_with(R"({"code":")"));
  EXPECT_TRUE(h.events().empty()) << "no UI event from the pairing commands";
}

// Rejected modes come first, while no file exists yet, so the one check after the loop covers all
// five of them. Accepted modes follow, each expected to leave a file and a log line.
TEST(ApprovalCommands, SetOnlyTheThreeModesAndAlwaysRewriteTheFile) {
  CommandHarness h;
  EXPECT_EQ(h.ok("get_approval_mode"), R"("safe")");
  // Names are compared exactly: letter case, a leading space, an underscore and the empty text
  // each fail, and the error repeats the input unchanged.
  for (const char* wrong : {"Safe", " auto", "ask_all", "", "askall"}) {
    EXPECT_EQ(h.err("set_approval_mode", json::write_compact(json::Value{{"mode", wrong}})),
              "unknown approval mode: " + std::string(wrong));
  }
  EXPECT_FALSE(std::filesystem::exists(h.f.api.dir / "approval.json")) << "nothing was written";
  EXPECT_EQ(h.ok("get_approval_mode"), R"("safe")");
  // A value of the wrong type is refused while the arguments are read, so its message names the
  // argument and the command and never mentions an unknown mode.
  EXPECT_EQ(h.err("set_approval_mode", R"({"mode":1})"),
            "invalid args `mode` for command `set_approval_mode`: invalid type: integer `1`, "
            "expected a string");

  // Capturing starts after the rejected calls, so the text holds what the two accepted changes
  // log.
  LogCapture log("quilltap_lib=info");
  EXPECT_EQ(h.ok("set_approval_mode", R"({"mode":"askAll"})"), R"("askAll")");
  const auto path = h.f.api.dir / "approval.json";
  EXPECT_NE(testing_support::read_text(path).find(R"("mode": "askAll")"), std::string::npos);
  // With the file gone, its presence after the next call proves a new write, which an unchanged
  // file could not.
  std::filesystem::remove(path);
  // The same mode again still rewrites the file and logs.
  EXPECT_EQ(h.ok("set_approval_mode", R"({"mode":"askAll"})"), R"("askAll")");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(h.ok("get_approval_mode"), R"("askAll")");
  // find and rfind differ only when the line occurs at least twice. With one line they give the
  // same position, and with none both give npos, so either case fails.
  const std::string lines = log.text();
  const std::string line = "INFO  quilltap_lib] Approval mode changed to: askAll";
  EXPECT_NE(lines.find(line), lines.rfind(line)) << lines;
  EXPECT_TRUE(h.events().empty());
}

// The terminals are created in exactly the reverse of the sorted order, so the order in the reply
// cannot be the order of creation.
TEST(TerminalCommands, SortedSnapshotAndClearKeepsNameAndStatus) {
  CommandHarness h;
  EXPECT_EQ(h.ok("get_terminal_state"), "[]");
  auto& terminals = *h.api().terminals;
  for (const char* id : {"pi", "opencode", "codex", "claude-code"}) {
    terminals.ensure_terminal(id, std::string(id) + " name");
  }
  // Ids count up from 0 within a terminal, so these two lines get 0 and 1, and each kind appears
  // as the "type" text.
  terminals.push_line("codex", "> hi", conversations::terminal_state::TerminalLineKind::kSystem);
  terminals.push_line("codex", "out", conversations::terminal_state::TerminalLineKind::kNormal);
  terminals.set_status("codex", conversations::terminal_state::TerminalStatus::kRunning);
  EXPECT_EQ(
      h.ok("get_terminal_state"),
      R"([{"agentId":"claude-code","agentName":"claude-code name","outputLines":[],"status":"idle"},)"
      R"({"agentId":"codex","agentName":"codex name","outputLines":[{"id":0,"text":"> hi",)"
      R"("type":"system"},{"id":1,"text":"out","type":"normal"}],"status":"running"},)"
      R"({"agentId":"opencode","agentName":"opencode name","outputLines":[],"status":"idle"},)"
      R"({"agentId":"pi","agentName":"pi name","outputLines":[],"status":"idle"}])");

  // Exact key only: other letter case or an unknown id changes nothing and still answers null.
  for (const char* other : {"Codex", "codex ", "nope"}) {
    EXPECT_EQ(h.ok("clear_terminal", json::write_compact(json::Value{{"agentId", other}})), "null");
  }
  EXPECT_EQ(terminals.find("codex")->output_lines.size(), 2u);
  // Keys the command does not declare are ignored, wherever they stand in the object.
  EXPECT_EQ(h.ok("clear_terminal", R"({"core":1,"agentId":"codex","extra":true})"), "null");
  const auto cleared = terminals.find("codex");
  EXPECT_TRUE(cleared->output_lines.empty());
  EXPECT_EQ(cleared->agent_name, "codex name");
  // The status was set to running beforehand because a new terminal is idle: a clear that reset it
  // would otherwise go unnoticed.
  EXPECT_EQ(cleared->status, conversations::terminal_state::TerminalStatus::kRunning);
  // Without the restart this line would get id 2, after the 0 and 1 handed out before the clear.
  terminals.push_line("codex", "again", conversations::terminal_state::TerminalLineKind::kNormal);
  EXPECT_EQ(terminals.find("codex")->output_lines.front().id, 0u) << "ids restart at 0";
  EXPECT_EQ(h.err("clear_terminal"),
            "invalid args `agentId` for command `clear_terminal`: missing field `agentId`");
  EXPECT_TRUE(h.events().empty());
}

TEST(AgentCommands, ListMarksTheInstalledDefaultAndNeverCarriesWorkdir) {
  CommandHarness h;
  // The active id has a value even while the agent list is empty, so it does not depend on what
  // has been found installed.
  EXPECT_EQ(h.ok("get_agents"), "[]");
  EXPECT_EQ(h.ok("get_active_agent_id"), R"("opencode")");
  // The reply keeps the order given here, which is not alphabetical, and "executable" follows the
  // installed flag.
  h.api().agents.set({fake_agent("opencode", "OpenCode", false),
                      fake_agent("claude-code", "Claude Code", true, "2.0.1"),
                      fake_agent("codex", "Codex CLI", true, "2.0.1"),
                      fake_agent("pi", "pi", false)});
  // The "active" flag in the list goes by this default together with the installed flag. The id
  // that get_active_agent_id answers plays no part: it was "opencode" a moment ago, and codex gets
  // the mark.
  h.api().default_agent.set("codex");
  EXPECT_TRUE(h.api().workdir_prefs->set_preferred_workdir("codex", std::string("/w")));
  EXPECT_EQ(h.ok("get_agents"),
            R"([{"id":"opencode","name":"OpenCode","installed":false,"active":false,)"
            R"("executable":false,"version":null},)"
            R"({"id":"claude-code","name":"Claude Code","installed":true,"active":false,)"
            R"("executable":true,"version":"2.0.1"},)"
            R"({"id":"codex","name":"Codex CLI","installed":true,"active":true,)"
            R"("executable":true,"version":"2.0.1"},)"
            R"({"id":"pi","name":"pi","installed":false,"active":false,"executable":false,)"
            R"("version":null}])");
  // The status object's list carries the working folder.
  EXPECT_NE(h.ok("get_status").find(R"("workdir":"/w")"), std::string::npos);

  // A default that is not installed marks nothing.
  h.api().default_agent.set("pi");
  EXPECT_EQ(h.ok("get_agents").find(R"("active":true)"), std::string::npos);
}

TEST(AgentCommands, SetDefaultStoresAnyTextSwitchSetsBothAndAnnounces) {
  CommandHarness h;
  h.api().agents.set(
      {fake_agent("opencode", "OpenCode", true), fake_agent("codex", "Codex CLI", true)});
  LogCapture log("quilltap_lib=info");
  // The default is neither checked against the agent list nor refused when empty; the reply is the
  // stored text as JSON.
  for (const char* any : {"", "not-an-agent", "codex"}) {
    EXPECT_EQ(h.ok("set_default_agent", json::write_compact(json::Value{{"agent", any}})),
              json::write_compact(json::Value(any)));
    EXPECT_EQ(h.api().default_agent.get(), any);
  }
  // This default differs from the active id "opencode", so a switch to "opencode" that was not a
  // no-op would overwrite it and be seen.
  h.api().default_agent.set("not-an-agent");
  EXPECT_EQ(h.ok("get_agents").find(R"("active":true)"), std::string::npos);

  // Switching to the active id is a no-op: the default keeps its value, no log, no event.
  EXPECT_EQ(h.ok("switch_active_agent", R"({"agentId":"opencode"})"), "null");
  EXPECT_EQ(h.api().default_agent.get(), "not-an-agent");
  EXPECT_TRUE(h.events().empty());

  // An id outside the agent list is accepted too. One call changes the active id and the default
  // together.
  EXPECT_EQ(h.ok("switch_active_agent", R"({"agentId":"ghost"})"), "null");
  EXPECT_EQ(h.ok("get_active_agent_id"), R"("ghost")");
  EXPECT_EQ(h.api().default_agent.get(), "ghost");
  // Comparing the whole list also proves that the set_default_agent calls above sent no event.
  EXPECT_EQ(h.events(), (Events{{"active-agent-changed", R"("ghost")"}}));
  const std::string lines = log.text();
  EXPECT_NE(lines.find("INFO  quilltap_lib] Active agent switched to: ghost"), std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("opencode"), std::string::npos) << "the no-op logged nothing";
  EXPECT_EQ(lines.find("not-an-agent"), std::string::npos) << "set_default_agent logs nothing";
}

}  // namespace
}  // namespace quilltap::commands
