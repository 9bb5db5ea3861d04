// Long set-up work and the built binary, in a network namespace over a temporary home: while
// eight environment jobs wait on fake npm programs (held on a FIFO until the test opens it),
// desktop commands and LAN routes still answer, a second npm install is refused, and no child
// (agent run, set-up command) inherits the test bridge's token or port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "support/app_process.hpp"
#include "support/netns.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::BackgroundCommand;
using testing_support::BridgedApp;
using testing_support::NetnsLab;
using testing_support::NetnsLanClient;
using testing_support::read_text;
using testing_support::wait_until;

std::size_t lines_in(const fs::path& file) {
  const std::string text = read_text(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(LongWorkE2e, CommandsAndRoutesAnswerWhileJobsWaitAndNoChildHoldsTheBridgeToken) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  testing_support::TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const fs::path bin = home / "bin";
  const fs::path hold = home / "hold";
  const fs::path held = home / "held";
  testing_support::write_script(bin / "node", "echo v22.11.0\n");
  // npm answers at once until the FIFO exists; then every call but the prefix lookup notes
  // itself and waits for a line from it.
  testing_support::write_script(
      bin / "npm",
      "if [ \"$1 $2 $3\" = \"config get prefix\" ]; then echo \"$HOME/prefix\"; exit 0; fi\n"
      "if [ \"$1\" = install ]; then env > \"$HOME/npm.env\"; fi\n"
      "if [ -p \"$HOME/hold\" ]; then echo \"$*\" >> \"$HOME/held\"; read -r line < "
      "\"$HOME/hold\"; "
      "fi\n"
      "[ \"$1\" = --version ] && echo 10.9.0\nexit 0\n");
  testing_support::write_script(bin / "opencode",
                                "if [ \"$1\" = --version ]; then echo 1.4.2; exit 0; fi\n"
                                "env > \"$HOME/agent.env\"\nprintf 'reply'\n");

  BridgedApp app(lab, ns,
                 {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                  "PATH=" + bin.string() + ":/usr/bin:/bin"});
  ASSERT_TRUE(app.ready());
  auto& bridge = app.bridge();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto agents = bridge.invoke("get_agents")["ok"];
        return agents.is_array() && !agents.empty() && agents[0]["installed"] == true;
      },
      "opencode to be found", 30s));

  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  int writer = -1;
  // Opening the FIFO lets every waiting npm go on; its lines let later ones pass at once.
  const auto release = [&] {
    if (writer < 0) {
      writer = ::open(hold.c_str(), O_RDWR | O_NONBLOCK);
      ASSERT_GE(writer, 0);
      const std::string lines(64, '\n');
      ASSERT_EQ(::write(writer, lines.data(), lines.size()), 64);
    }
  };
  struct Finally {
    std::function<void()> run;
    ~Finally() { run(); }
  } finally{[&] {
    release();
    ::close(writer);
  }};

  const auto start = [&](const std::string& command, const std::string& args) {
    return std::make_unique<BackgroundCommand>(lab.exec_args(
        ns, {"curl", "-s", "-S", "-m", "120", "-X", "POST", "-H",
             std::string("Authorization: Bearer ") + testing_support::kBridgeToken, "--data-binary",
             args, "http://127.0.0.1:" + bridge.port() + "/invoke/" + command}));
  };
  std::vector<std::unique_ptr<BackgroundCommand>> jobs;
  jobs.push_back(start("install_agent_cli", R"({"agentId":"opencode","methodId":"npm"})"));
  for (int i = 0; i < 7; ++i) {
    jobs.push_back(start("check_environment", "{}"));
  }
  ASSERT_TRUE(wait_until([&] { return lines_in(held) == 8; }, "eight jobs waiting on npm", 60s))
      << read_text(held) << app.errors();

  // Meanwhile: a prompt, a provider read and the LAN model list answer.
  const auto sent = bridge.invoke("send_command", R"({"text":"hello"})");
  EXPECT_TRUE(sent["ok"].is_string()) << sent;
  EXPECT_TRUE(bridge.invoke("get_model_providers").contains("ok"));
  NetnsLanClient lan(lab, ns, "127.0.0.1", 8787);
  lan.set_token(testing_support::stored_token(home.path()));
  const auto models = lan.send("GET", "/api/agents/pi/models");
  EXPECT_EQ(models.status, 200) << models.body;
  // The same install again, or another agent's update, is refused at once: one npm at a time.
  EXPECT_EQ(bridge.invoke("install_agent_cli", R"({"agentId":"opencode","methodId":"npm"})"),
            (json::Value{{"err", "an install of opencode is already running"}}));
  EXPECT_EQ(bridge.invoke("update_agent_cli", R"({"agentId":"codex"})"),
            (json::Value{{"err", "an install of opencode is already running"}}));
  ASSERT_TRUE(wait_until([&] { return fs::exists(home / "agent.env"); }, "the agent run", 30s));
  EXPECT_EQ(lines_in(held), 8u) << "nothing else reached npm: " << read_text(held);

  release();
  for (auto& job : jobs) {
    ASSERT_TRUE(job->wait_for_exit(60s)) << job->output() << job->errors();
    EXPECT_EQ(job->output().rfind("{\"ok\":", 0), 0u) << job->output();
  }
  EXPECT_NE(jobs.front()->output().find("\"installed\":true"), std::string::npos)
      << jobs.front()->output();

  // No child inherited the bridge's variables; both saw the rest of the environment.
  for (const char* file : {"agent.env", "npm.env"}) {
    const std::string environment = read_text(home / file);
    EXPECT_NE(environment.find("HOME=" + home.path().string() + "\n"), std::string::npos)
        << file << ": " << environment;
    EXPECT_EQ(environment.find("QUILLTAP_TEST_BRIDGE"), std::string::npos) << file;
    EXPECT_EQ(environment.find(testing_support::kBridgeToken), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace quilltap
