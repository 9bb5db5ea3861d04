// Work in flight across the ends of the built binary: the tray's quit and the termination
// signals stop the running agent before the program exits, a kill -9 leaves an agent that the
// next start stops before its first run, every command the phone was told about still answers
// after the restart (with one note in its conversation), held approvals come back, and a reply
// is on disk before anyone hears that its run is done. A headless QuillTap in a network
// namespace with only loopback, over a temporary home and a fake agent CLI.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "support/app_process.hpp"
#include "support/lan_client.hpp"
#include "support/netns.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::BridgedApp;
using testing_support::NetnsLab;
using testing_support::NetnsLanClient;
using testing_support::parsed_json;
using testing_support::wait_until;

constexpr const char* kNote = "上次执行被中断";

// The fake opencode. A prompt starting with "hold" leaves a program of its own in the
// background, records both process ids, prints a line and then writes a heartbeat line to
// `beats` every 50 ms for minutes; with "stubborn" in it, it and its program ignore SIGTERM.
// Any other prompt notes its start in `beats` and answers "reply to <prompt>".
std::string agent_script(const fs::path& home) {
  return "if [ \"$1\" = --version ]; then echo 1.4.2; exit 0; fi\n"
         "for last; do :; done\n"
         "home='" +
         home.string() +
         "'\n"
         "case \"$last\" in\n"
         "  hold*)\n"
         "    case \"$last\" in *stubborn*) trap '' TERM;; esac\n"
         "    sleep 600 &\n"
         "    echo $! > \"$home/child.pid\"\n"
         "    echo $$ > \"$home/agent.pid\"\n"
         "    printf 'partial output\\n'\n"
         "    i=0\n"
         "    while [ $i -lt 6000 ]; do echo beat >> \"$home/beats\"; sleep 0.05; i=$((i+1)); "
         "done\n"
         "    ;;\n"
         "  *)\n"
         "    echo \"start $last\" >> \"$home/beats\"\n"
         "    printf 'reply to %s' \"$last\"\n"
         "    ;;\n"
         "esac\n";
}

// A process that still runs (a zombie has ended; nobody may reap an orphan soon).
bool is_running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z' &&
         text[name_end + 2] != 'X';
}

int read_pid(const fs::path& file) {
  const std::string text = testing_support::read_text(file);
  return text.empty() ? 0 : std::stoi(text);
}

class InterruptedWork : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLTAP_REQUIRE_NETNS();
    ns_ = lab_.add_namespace();
    testing_support::write_script(home_ / "bin" / "opencode", agent_script(home_.path()));
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
  }

  void TearDown() override {
    app_.reset();
    // Whatever a failed case left running.
    for (const char* name : {"agent.pid", "child.pid"}) {
      if (const int pid = read_pid(home_ / name); pid > 1) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  // Starts the program over the home and waits until its LAN API serves and opencode is found.
  ::testing::AssertionResult start() {
    app_ = std::make_unique<BridgedApp>(
        lab_, ns_,
        std::vector<std::string>{"HOME=" + home_.path().string(),
                                 "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                                 "PATH=" + (home_ / "bin").string() + ":/usr/bin:/bin"});
    if (auto ready = app_->ready(); !ready) {
      return ready;
    }
    if (auto bound = wait_until(
            [&] { return app_->errors().find("HTTP server bound to") != std::string::npos; },
            "the LAN API", 30s);
        !bound) {
      return bound << app_->errors();
    }
    lan_ = std::make_unique<NetnsLanClient>(lab_, ns_, "127.0.0.1", 8787);
    lan_->set_token(testing_support::stored_token(home_.path()));
    return wait_until(
        [&] {
          auto agents = parsed_json(lan_->send("GET", "/api/agents").body);
          return agents["agents"][0]["id"] == "opencode" &&
                 agents["agents"][0]["installed"] == true;
        },
        "the fake agent to be found", 20s);
  }

  json::Value post_message(const std::string& body) {
    return parsed_json(lan_->send("POST", "/api/message", body).body);
  }
  json::Value command(const std::string& id) {
    return parsed_json(lan_->send("GET", "/api/message/" + id).body);
  }
  json::Value conversation(const std::string& id) {
    return parsed_json(lan_->send("GET", "/api/conversations/" + id).body)["conversation"];
  }

  // Waits until the held agent runs and has printed its line.
  ::testing::AssertionResult agent_holding(const std::string& command_id) {
    return wait_until(
        [&] {
          return read_pid(home_ / "child.pid") > 0 && read_pid(home_ / "agent.pid") > 0 &&
                 command(command_id)["status"] == "working";
        },
        "the agent to hold its run", 20s);
  }

  // The messages of one command in the conversation, its prompt left out.
  static std::vector<json::Value> ends_of(const json::Value& conversation,
                                          const std::string& command_id) {
    std::vector<json::Value> found;
    for (const auto& message : conversation["messages"]) {
      if (message["commandId"] == command_id && message["role"] != "user") {
        found.push_back(message);
      }
    }
    return found;
  }

  static json::Value interrupted(const std::string& command_id, const std::string& session) {
    return json::Value{{"commandId", command_id},
                       {"error", kNote},
                       {"failureReason", "interrupted"},
                       {"sessionId", session},
                       {"status", "failed"}};
  }

  NetnsLab lab_;
  std::string ns_;
  testing_support::TempDir home_;
  std::unique_ptr<BridgedApp> app_;
  std::unique_ptr<NetnsLanClient> lan_;
};

struct EndCase {
  const char* name;
  int signal;  // 0: the tray's quit
  const char* prompt;
  int exit_code;
};

TEST_F(InterruptedWork, QuitAndTerminationSignalsStopTheAgentAndItsWorkIsAnsweredAfterARestart) {
  const EndCase cases[] = {
      {"tray quit, agent ignores SIGTERM", 0, "hold stubborn", 0},
      {"SIGTERM", SIGTERM, "hold", 128 + SIGTERM},
      {"SIGINT, agent ignores SIGTERM", SIGINT, "hold stubborn", 128 + SIGINT},
      {"SIGHUP", SIGHUP, "hold", 128 + SIGHUP},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"agent.pid", "child.pid", "beats"}) {
      fs::remove(home_ / name);
    }
    ASSERT_TRUE(start());
    const auto first = post_message(R"({"text":")" + std::string(c.prompt) + R"("})");
    const std::string session = first["sessionId"].get<std::string>();
    const std::string running = first["commandId"].get<std::string>();
    ASSERT_TRUE(agent_holding(running)) << app_->errors();
    const auto second = post_message(R"({"text":"waiting","conversationId":")" + session + "\"}");
    ASSERT_EQ(second["status"], "queued");
    const std::string waiting = second["commandId"].get<std::string>();
    const int agent = read_pid(home_ / "agent.pid");
    const int left_behind = read_pid(home_ / "child.pid");

    if (c.signal == 0) {
      EXPECT_EQ(app_->bridge().send("POST", "/tray/quit", "").status, 200);
    } else {
      ASSERT_EQ(::kill(app_->process().pid(), c.signal), 0);
    }
    (void)app_->process().wait_for_exit(15s);
    const auto status = app_->process().exit_status();
    ASSERT_TRUE(status.has_value()) << "the program did not end; " << app_->errors();
    EXPECT_EQ(status->code, c.exit_code) << app_->errors();
    // Nothing of the run outlives the program.
    EXPECT_FALSE(is_running(agent));
    EXPECT_FALSE(is_running(left_behind));

    ASSERT_TRUE(start());
    EXPECT_EQ(command(running), interrupted(running, session));
    EXPECT_EQ(command(waiting), interrupted(waiting, session));
    const auto after = conversation(session);
    EXPECT_EQ(after["latestCommandId"], nullptr);
    const auto running_ends = ends_of(after, running);
    ASSERT_EQ(running_ends.size(), 1u) << json::write_compact(after);
    EXPECT_EQ(running_ends[0]["role"], "error");
    EXPECT_EQ(running_ends[0]["text"], std::string("partial output\n") + kNote);
    const auto waiting_ends = ends_of(after, waiting);
    ASSERT_EQ(waiting_ends.size(), 1u) << json::write_compact(after);
    EXPECT_EQ(waiting_ends[0]["role"], "system");
    EXPECT_EQ(waiting_ends[0]["text"], kNote);
    app_.reset();
  }
}

TEST_F(InterruptedWork, AfterAKillTheOldAgentIsStoppedBeforeTheNextRunAndNothingIsForgotten) {
  ASSERT_TRUE(start());
  const auto first = post_message(R"({"text":"hold"})");
  const std::string session = first["sessionId"].get<std::string>();
  const std::string running = first["commandId"].get<std::string>();
  ASSERT_TRUE(agent_holding(running)) << app_->errors();
  const auto second = post_message(R"({"text":"waiting","conversationId":")" + session + "\"}");
  const std::string waiting = second["commandId"].get<std::string>();
  ASSERT_EQ(lan_->send("POST", "/api/approvals/mode", R"({"mode":"askAll"})").status, 200);
  const auto held = post_message(R"({"text":"held"})");
  ASSERT_EQ(held["status"], "pending_approval") << json::write_compact(held);
  const auto approvals_before = parsed_json(lan_->send("GET", "/api/approvals").body)["approvals"];
  ASSERT_EQ(approvals_before.size(), 1u);
  const int agent = read_pid(home_ / "agent.pid");
  const int left_behind = read_pid(home_ / "child.pid");

  // kill -9: the agent's own process group lives on.
  app_.reset();
  ASSERT_TRUE(is_running(agent));
  ASSERT_TRUE(is_running(left_behind));

  ASSERT_TRUE(start());
  EXPECT_TRUE(wait_until([&] { return !is_running(agent) && !is_running(left_behind); },
                         "the old agent to be stopped", 5s));
  EXPECT_EQ(command(running), interrupted(running, session));
  EXPECT_EQ(command(waiting), interrupted(waiting, session));
  const auto after = conversation(session);
  for (const std::string& id : {running, waiting}) {
    const auto ends = ends_of(after, id);
    ASSERT_EQ(ends.size(), 1u) << id << " " << json::write_compact(after);
    EXPECT_EQ(ends[0]["role"], "system");
    EXPECT_EQ(ends[0]["text"], kNote);
  }

  // The held prompt is back as it was, and can still be approved.
  const auto approvals = parsed_json(lan_->send("GET", "/api/approvals").body)["approvals"];
  EXPECT_EQ(approvals, approvals_before);
  const std::string approval = approvals_before[0]["id"].get<std::string>();
  const auto approved =
      parsed_json(lan_->send("POST", "/api/approvals/" + approval, R"({"action":"approve"})").body);
  ASSERT_EQ(approved["status"], "queued") << json::write_compact(approved);
  const std::string next = approved["commandId"].get<std::string>();
  ASSERT_TRUE(wait_until([&] { return command(next)["status"] == "completed"; },
                         "the approved prompt to run", 20s));
  EXPECT_EQ(command(next)["response"], "reply to held");
  // Not one heartbeat of the old agent after the new run began.
  const std::string beats = testing_support::read_text(home_ / "beats");
  const auto began = beats.find("start held\n");
  ASSERT_NE(began, std::string::npos) << beats;
  EXPECT_EQ(beats.find("beat\n", began), std::string::npos) << beats.substr(began);
}

// A conversation of several megabytes, so that writing it takes a while.
void write_large_conversation(const fs::path& home, const std::string& id) {
  json::Value message{
      {"id", "msg_00000001"}, {"role", "user"},       {"text", std::string(16 * 1024 * 1024, 'x')},
      {"source", nullptr},    {"commandId", nullptr}, {"createdAtMs", 1767605401000}};
  json::Value conversation{{"id", id},
                           {"agentId", "opencode"},
                           {"title", "large"},
                           {"titleSource", "auto"},
                           {"createdAtMs", 1767605400900},
                           {"updatedAtMs", 1767605401000},
                           {"archived", false},
                           {"isPinned", false},
                           {"modelOverride", nullptr},
                           {"modelProviderOverride", nullptr},
                           {"workdirOverride", nullptr},
                           {"approvalMode", nullptr},
                           {"latestCommandId", nullptr},
                           {"messages", json::Value::array({message})}};
  const fs::path folder = home / ".quilltap" / "conversations";
  fs::create_directories(folder);
  fs::permissions(home / ".quilltap", fs::perms::owner_all);
  testing_support::write_text(folder / (id + ".json"), json::write_compact(conversation));
}

TEST_F(InterruptedWork, AReplyIsOnDiskBeforeItsRunIsReportedDone) {
  const std::string session = "conv_5eed0001";
  write_large_conversation(home_.path(), session);
  ASSERT_TRUE(start());
  testing_support::BackgroundCommand events(
      lab_.exec_args(ns_, {"curl", "-sS", "-N", "-D", "-", "-m", "120",
                           "http://127.0.0.1:" + app_->bridge().port() +
                               "/events?token=" + testing_support::kBridgeToken}));
  ASSERT_TRUE(events.wait_for_output("text/event-stream", 10s)) << events.output();
  const auto sent = post_message(R"({"text":"final","conversationId":")" + session + R"("})");
  ASSERT_EQ(sent["status"], "queued") << json::write_compact(sent);
  const std::string id = sent["commandId"].get<std::string>();

  // Killed the moment the last delta of the run arrives.
  ASSERT_TRUE(events.wait_for_output(
      R"({"commandId":")" + id + R"(","conversationId":")" + session + R"(","done":true)", 60s))
      << app_->errors();
  app_.reset();

  ASSERT_TRUE(start());
  const auto after = conversation(session);
  const auto ends = ends_of(after, id);
  ASSERT_EQ(ends.size(), 1u) << json::write_compact(ends);
  EXPECT_EQ(ends[0]["role"], "assistant");
  EXPECT_EQ(ends[0]["text"], "reply to final");
  EXPECT_EQ(after["latestCommandId"], nullptr);
}

}  // namespace
}  // namespace quilltap
