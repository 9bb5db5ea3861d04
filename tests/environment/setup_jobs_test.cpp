// The gate of the real set-up jobs: one npm job (install or update, of any agent) and one NVM job
// (NVM, a Node.js install, the default switch) at a time, against fake npm and winget programs
// that wait on a FIFO until the test lets them go; off Windows the NVM jobs refuse at once.
#include "environment/setup_jobs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "fakes/recording_events.hpp"
#include "fakes/setup_sandbox.hpp"
#include "support/scripted_upstream.hpp"
#include "support/scripts.hpp"
#include "support/wait.hpp"

namespace quilltap::environment {
namespace {

using fakes::RecordingEvents;
using fakes::SetupSandbox;
using testing_support::read_text;
using testing_support::wait_until;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(SetupGate, OneNpmJobAndOneNvmJobAtATime) {
  SetupSandbox box;
  const auto fifo = box.dir / "hold";
  const auto calls = box.dir / "calls";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string wait = "read -r line < '" + fifo.string() + "'\n";
  box.program("node", "echo v22.11.0\n");
  box.program("npm", "if [ \"$1 $2 $3\" = \"config get prefix\" ]; then echo '" +
                         (box.dir / "prefix").string() + "'; exit 0; fi\necho npm \"$@\" >> '" +
                         calls.string() + "'\n" + wait + "echo added 1 package\n");
  box.program("winget", "echo WINGET >> '" + calls.string() + "'\n" + wait + "exit 1\n");
  auto host = box.host();
  host.nvm_installer_url = "http://127.0.0.1:1/nvm-setup.exe";
  const SetupJobs jobs = real_setup_jobs(std::make_shared<const SetupHost>(std::move(host)));

  RecordingEvents first_events;
  std::optional<Result<records::AgentInstallInfo>> first;
  std::optional<Result<json::Value>> nvm;
  std::thread install(
      [&] { first.emplace(jobs.install_cli("opencode", "npm", first_events.sink())); });
  std::thread nvm_job([&] { nvm.emplace(jobs.install_nvm({})); });
  // Lets both fakes go on every way out of the test, so the threads end.
  int writer = -1;
  const auto release = [&] {
    if (writer < 0) {
      writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      ASSERT_GE(writer, 0);
      ASSERT_EQ(::write(writer, "go\ngo\n", 6), 6);
    }
  };
  struct Finally {
    std::function<void()> run;
    ~Finally() { run(); }
  } finally{[&] {
    release();
    install.join();
    nvm_job.join();
    ::close(writer);
  }};
  ASSERT_TRUE(wait_until(
      [&] {
        const auto text = read_text(calls);
        return count_of(text, "npm install -g opencode-ai") == 1 && count_of(text, "WINGET") == 1;
      },
      "npm and winget to be running"));

  struct Refused {
    const char* name;
    std::function<bool(const shell::EventSink&)> start;  // true when the job failed
    const char* task;
    const char* text;
  };
  const std::vector<Refused> refused = {
      {"the same install again",
       [&](const auto& sink) { return !jobs.install_cli("opencode", "npm", sink).ok(); },
       "cli:opencode", "an install of opencode is already running"},
      {"another agent's update",
       [&](const auto& sink) { return !jobs.update_cli("codex", sink).ok(); }, "cli-upd:codex",
       "an install of opencode is already running"},
      {"a Node.js install beside the NVM install",
       [&](const auto& sink) { return !jobs.install_node("22.1.0", sink).ok(); }, "node",
       "an install of NVM is already running"},
      {"a default switch beside the NVM install",
       [&](const auto& sink) { return !jobs.switch_node("22.1.0", sink).ok(); }, "node-switch",
       "an install of NVM is already running"},
      {"a second NVM install", [&](const auto& sink) { return !jobs.install_nvm(sink).ok(); },
       "nvm", "an install of NVM is already running"},
  };
  for (const auto& c : refused) {
    RecordingEvents events;
    EXPECT_TRUE(c.start(events.sink())) << c.name;
    const auto seen = events.events();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].name, "env-setup-done") << c.name;
    EXPECT_EQ(seen[0].payload,
              std::string(R"({"error":")") + c.text + R"(","ok":false,"task":")" + c.task + R"("})")
        << c.name;
  }
  const std::string held = read_text(calls);
  EXPECT_EQ(count_of(held, "npm install -g"), 1u) << held;
  EXPECT_EQ(count_of(held, "WINGET"), 1u) << held;

  release();
  install.join();
  nvm_job.join();
  finally.run = [&] { ::close(writer); };
  ASSERT_TRUE(first && nvm);
  ASSERT_FALSE(first_events.events().empty());
  EXPECT_EQ(first_events.events().front().value()["line"], "开始安装 OpenCode（npm）…")
      << "the first job ran its own course";
  // Both lanes are free again: the next starts reach the jobs' own checks.
  EXPECT_EQ(jobs.install_cli("opencode", "nope", {}).error().message,
            "unknown install method: nope");
  const auto node = jobs.install_node("22.1.0", {});
  ASSERT_FALSE(node.ok());
  EXPECT_EQ(node.error().message.find("already running"), std::string::npos)
      << node.error().message;
  EXPECT_EQ(count_of(read_text(calls), "npm install -g"), 1u) << "nothing ran twice";
}

TEST(SetupJobs, OffWindowsTheNvmJobsEndAtOnceRunningAndFetchingNothing) {
  auto machine = agents::agent_discovery::this_machine();
  EXPECT_FALSE(make_setup_host(agents::agent_discovery::AgentDiscovery(machine)).nvm_for_windows);
  machine.flavour = agents::agent_discovery::PathFlavour::windows;
  EXPECT_TRUE(make_setup_host(agents::agent_discovery::AgentDiscovery(machine)).nvm_for_windows);

  SetupSandbox box;
  const auto calls = box.dir / "calls";
  for (const char* program : {"nvm", "winget"}) {
    box.program(program, std::string("echo ") + program + " \"$@\" >> '" + calls.string() + "'\n");
  }
  testing_support::ScriptedUpstream server(
      [](const std::string&) { return testing_support::sized_answer(200, "#!/bin/sh\n"); });
  auto host = box.host();
  host.nvm_for_windows = false;
  host.nvm_installer_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/nvm-setup.exe";
  const SetupJobs jobs = real_setup_jobs(std::make_shared<const SetupHost>(std::move(host)));

  struct Case {
    const char* task;
    std::function<Result<void>(const shell::EventSink&)> run;
  };
  const auto outcome = [](const auto& result) -> Result<void> {
    if (!result) {
      return result.error();
    }
    return {};
  };
  const std::vector<Case> cases = {
      {"nvm", [&](const auto& sink) { return outcome(jobs.install_nvm(sink)); }},
      {"node", [&](const auto& sink) { return outcome(jobs.install_node("22.1.0", sink)); }},
      {"node-switch", [&](const auto& sink) { return outcome(jobs.switch_node("22.1.0", sink)); }},
  };
  for (const auto& c : cases) {
    RecordingEvents events;
    const auto result = c.run(events.sink());
    ASSERT_FALSE(result.ok()) << c.task;
    EXPECT_EQ(result.error().message, "NVM for Windows 仅适用于 Windows") << c.task;
    const auto seen = events.events();
    ASSERT_EQ(seen.size(), 1u) << c.task;
    EXPECT_EQ(seen[0].name, "env-setup-done") << c.task;
    EXPECT_EQ(seen[0].payload,
              std::string(R"({"error":"NVM for Windows 仅适用于 Windows","ok":false,"task":")") +
                  c.task + R"("})");
  }
  EXPECT_EQ(read_text(calls), "") << "neither nvm nor winget ran";
  EXPECT_TRUE(server.requests().empty()) << "no installer was fetched";
  EXPECT_FALSE(std::filesystem::exists(box.dir / "tmp" / "quilltap-nvm-setup.exe"));
}

}  // namespace
}  // namespace quilltap::environment
