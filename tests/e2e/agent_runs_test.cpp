// Agent runs through the built binary: a headless QuillTap in a network namespace that has only
// loopback, over a temporary home, with fake agent CLIs, driven through the LAN API with curl.
#include <gtest/gtest.h>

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
using namespace std::chrono_literals;
using testing_support::BackgroundCommand;
using testing_support::NetnsLab;
using testing_support::NetnsLanClient;
using testing_support::wait_until;

class AgentRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLTAP_REQUIRE_NETNS();
    ns_ = lab_.add_namespace();
    lan_ = std::make_unique<NetnsLanClient>(lab_, ns_, "127.0.0.1", 8787);
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
  }

  void TearDown() override {
    // Programs the fake agents left behind live outside the app's process group.
    const std::string pids = testing_support::read_text(home_ / "leftover.pids");
    std::vector<std::string> kill = {"/bin/kill", "-9"};
    for (std::size_t start = 0; start < pids.size();) {
      const auto end = std::min(pids.find('\n', start), pids.size());
      if (end > start) {
        kill.push_back(pids.substr(start, end - start));
      }
      start = end + 1;
    }
    if (kill.size() > 2) {
      (void)testing_support::run_command(kill);
    }
  }

  // Starts the app with this PATH and waits until it serves and has found opencode.
  void start(const std::string& path) {
    app_ = std::make_unique<BackgroundCommand>(testing_support::headless_app_args(
        lab_, ns_,
        {"HOME=" + home_.path().string(), "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
         "PATH=" + path, "QUILLTAP_LOG=info"}));
    ASSERT_TRUE(app_->started());
    ASSERT_TRUE(wait_until(
        [&] {
          return app_->errors().find("HTTP server bound to 0.0.0.0:8787") != std::string::npos;
        },
        "the LAN API", 30s))
        << app_->errors();
    lan_->set_token(testing_support::stored_token(home_.path()));
    ASSERT_TRUE(wait_until(
        [&] {
          auto agents = testing_support::parsed_json(lan_->send("GET", "/api/agents").body);
          for (const auto& agent : agents["agents"]) {
            if (agent.is_object() && agent.value("id", "") == "opencode") {
              return agent.value("installed", false);
            }
          }
          return false;
        },
        "opencode to be found", 20s))
        << app_->errors();
  }

  // Sends a prompt to the default agent and returns its command id.
  std::string post(const std::string& text) {
    json::Value body = json::Value::object();
    body["text"] = text;
    const auto posted = lan_->send("POST", "/api/message", json::write_compact(body));
    EXPECT_EQ(posted.status, 200) << posted.body;
    const auto reply = testing_support::parsed_json(posted.body);
    return reply.contains("commandId") ? reply["commandId"].get<std::string>() : "";
  }

  json::Value command(const std::string& id) {
    return testing_support::parsed_json(lan_->send("GET", "/api/message/" + id).body);
  }

  ::testing::AssertionResult ends(const std::string& id, std::chrono::milliseconds deadline) {
    return wait_until(
        [&] {
          const auto status = command(id)["status"];
          return status == "completed" || status == "failed";
        },
        "command " + id + " to end", deadline);
  }

  NetnsLab lab_;
  std::string ns_;
  testing_support::TempDir home_;
  std::unique_ptr<NetnsLanClient> lan_;
  std::unique_ptr<BackgroundCommand> app_;
};

TEST_F(AgentRuns, AgentInLocalBinFindsTheHelperBesideIt) {
  const fs::path local_bin = home_ / ".local" / "bin";
  testing_support::write_script(local_bin / "opencode",
                                "if [ \"$1\" = --version ]; then echo 1.4.2; exit 0; fi\n"
                                "exec quilltap-helper \"$3\"\n");
  testing_support::write_script(local_bin / "quilltap-helper",
                                "printf 'helper got [%s]\\nPATH=%s' \"$1\" \"$PATH\"\n");
  ASSERT_NO_FATAL_FAILURE(start("/usr/bin:/bin"));

  const std::string id = post("hello");
  ASSERT_TRUE(ends(id, 20s)) << app_->errors();
  const auto done = command(id);
  EXPECT_EQ(done["status"], "completed") << done;
  EXPECT_EQ(done["response"], "helper got [hello]\nPATH=" + local_bin.string() + ":/usr/bin:/bin")
      << done;
}

TEST_F(AgentRuns, LeftoverProgramHoldingTheOutputEndsTheRunAfterTheGrace) {
  // Each run leaves a sleep behind that inherited the agent's stdout and stderr.
  testing_support::write_script(home_ / "bin" / "opencode",
                                "if [ \"$1\" = --version ]; then echo 1.4.2; exit 0; fi\n"
                                "sleep 60 &\n"
                                "echo $! >> \"$HOME/leftover.pids\"\n"
                                "printf 'reply to: [%s]' \"$3\"\n");
  ASSERT_NO_FATAL_FAILURE(start((home_ / "bin").string() + ":/usr/bin:/bin"));

  const std::string first = post("one");
  const std::string second = post("two");
  // Without the grace the first run would last as long as the sleep and the second would wait.
  ASSERT_TRUE(ends(first, 15s)) << command(first) << app_->errors();
  ASSERT_TRUE(ends(second, 15s)) << command(second) << app_->errors();
  EXPECT_EQ(command(first)["status"], "completed");
  EXPECT_EQ(command(first)["response"], "reply to: [one]");
  EXPECT_EQ(command(second)["status"], "completed");
  EXPECT_EQ(command(second)["response"], "reply to: [two]");
}

}  // namespace
}  // namespace quilltap
