// The gate of the real set-up jobs: one npm job (install or update, of any agent) and one NVM job
// (NVM, a Node.js install, the default switch) at a time, against fake npm and winget programs
// that wait on a FIFO (on Windows, batch files that wait for a file) until the test lets them go;
// off Windows the NVM jobs refuse at once.
#include "environment/setup_jobs.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <thread>

#include "fakes/recording_events.hpp"
#include "fakes/setup_sandbox.hpp"
#include "platform/environment.hpp"
#include "support/scripted_upstream.hpp"
#include "support/scripts.hpp"
#include "support/wait.hpp"

namespace quilltap::environment {
namespace {

using fakes::RecordingEvents;
using fakes::SetupSandbox;
using testing_support::read_text;
using testing_support::wait_until;

// Matches may overlap, since the search goes on one character after the last hit: "aa" is found
// twice in "aaa". A text without the part gives 0.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

#ifdef _WIN32
// A batch file named `name` in bin/.
void batch_program(const SetupSandbox& box, const std::string& name, const std::string& body) {
  testing_support::write_text(box.bin / (name + ".cmd"), "@echo off\r\n" + body);
}

// The fakes first, then the system folder: Windows runs npm's shim, as every batch file, through
// its cmd.exe.
void add_system_folder(SetupSandbox& box) {
  const std::string root =
      platform::process_environment().get("SystemRoot").value_or("C:\\windows");
  // The sandbox's bin/ comes first, so a fake wins over a program of the same name in system32.
  // The old PATH is replaced, not extended.
  box.environment.set("PATH", box.bin.string() + ";" + root + "\\system32");
  box.environment.set("SystemRoot", root);
}
#endif

// Two threads take the two lanes and are held there by their fakes, while this thread tries five
// further starts that must be refused. Then the fakes are let go, and two more starts show that
// the lanes were given back.
TEST(SetupGate, OneNpmJobAndOneNvmJobAtATime) {
  SetupSandbox box;
  const auto calls = box.dir / "calls";
#ifdef _WIN32
  // Both fakes wait until the file `go` exists, for a bounded number of looks, so that a failed
  // test cannot hang on them.
  add_system_folder(box);
  const auto go = box.dir / "go";
  // `n` counts the looks: after 60000 without the file, the script falls through to :held and ends
  // by itself.
  const std::string wait = "set /a n=0\r\n:hold\r\nif exist \"" + go.string() +
                           "\" goto held\r\nset /a n+=1\r\nif %n% lss 60000 goto hold\r\n:held\r\n";
  batch_program(box, "node", "echo v22.11.0\r\n");
  // The question for the prefix is answered before the log and the wait, so it neither blocks nor
  // counts as an npm run.
  batch_program(box, "npm",
                "if \"%~1 %~2 %~3\"==\"config get prefix\" (\r\n  echo " +
                    (box.dir / "prefix").string() + "\r\n  exit /b 0\r\n)\r\necho npm %*>> \"" +
                    calls.string() + "\"\r\n" + wait + "echo added 1 package\r\n");
  batch_program(box, "winget",
                "echo WINGET>> \"" + calls.string() + "\"\r\n" + wait + "exit /b 1\r\n");
#else
  const auto fifo = box.dir / "hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The shell blocks while opening the FIFO for reading until some process opens it for writing,
  // so the fake needs no loop.
  const std::string wait = "read -r line < '" + fifo.string() + "'\n";
  box.program("node", "echo v22.11.0\n");
  // The call is logged before the wait; the test can therefore see that npm is running while it is
  // still held.
  box.program("npm", "if [ \"$1 $2 $3\" = \"config get prefix\" ]; then echo '" +
                         (box.dir / "prefix").string() + "'; exit 0; fi\necho npm \"$@\" >> '" +
                         calls.string() + "'\n" + wait + "echo added 1 package\n");
  box.program("winget", "echo WINGET >> '" + calls.string() + "'\n" + wait + "exit 1\n");
#endif
  auto host = box.host();
  // A loopback address, so an attempt to fetch the installer stays on this machine.
  host.nvm_installer_url = "http://127.0.0.1:1/nvm-setup.exe";
  const SetupJobs jobs = real_setup_jobs(std::make_shared<const SetupHost>(std::move(host)));

  RecordingEvents first_events;
  // Each result is filled by its own thread and no lock guards it, so it may be read only after
  // that thread is joined.
  std::optional<Result<records::AgentInstallInfo>> first;
  std::optional<Result<json::Value>> nvm;
  std::thread install(
      [&] { first.emplace(jobs.install_cli("opencode", "npm", first_events.sink())); });
  std::thread nvm_job([&] { nvm.emplace(jobs.install_nvm({})); });
  // Lets both fakes go on every way out of the test, so the threads end.
#ifdef _WIN32
  const auto release = [&] { testing_support::write_text(go, "go"); };
  const auto close_writer = [] {};
#else
  // -1 means that the FIFO is not yet open. A later release() then does nothing, so the second
  // call writes no further lines.
  int writer = -1;
  const auto release = [&] {
    if (writer < 0) {
      // On Linux, opening a FIFO for both directions succeeds even when no reader is there yet;
      // write-only with O_NONBLOCK would fail with ENXIO. The descriptor stays open so that unread
      // bytes are not lost before a slow fake gets to them.
      writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      ASSERT_GE(writer, 0);
      // One line for each fake: a `read` stops at the first newline it gets, and the six bytes
      // hold two. A failed ASSERT here leaves the lambda, not the test.
      ASSERT_EQ(::write(writer, "go\ngo\n", 6), 6);
    }
  };
  const auto close_writer = [&] { ::close(writer); };
#endif
  // An ASSERT that fails returns from the test early, and destroying a std::thread that is still
  // joinable ends the whole process. This guard is declared after the threads, so it is destroyed
  // before them and joins them first.
  struct Finally {
    std::function<void()> run;
    ~Finally() { run(); }
  } finally{[&] {
    // The order matters: a join before the release would wait for fakes that nobody lets go, and
    // closing the FIFO before the joins could drop lines not yet read.
    release();
    install.join();
    nvm_job.join();
    close_writer();
  }};
  // Until both fakes have logged their call, a lane might still be free and one of the starts
  // below would take it instead of being refused.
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
  // The first two rows meet the npm lane, the other three the NVM lane. The text names the job
  // that holds the lane, while the task is that of the refused one: an update of codex hears about
  // opencode.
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
    // A refusal must come back without waiting for the lane: the fakes are still held, and this
    // same thread releases them later.
    EXPECT_TRUE(c.start(events.sink())) << c.name;
    const auto seen = events.events();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].name, "env-setup-done") << c.name;
    // The whole payload is compared as text. The first row expects {"error":"an install of
    // opencode is already running","ok":false,"task":"cli:opencode"}.
    EXPECT_EQ(seen[0].payload,
              std::string(R"({"error":")") + c.text + R"(","ok":false,"task":")" + c.task + R"("})")
        << c.name;
  }
  // Read while the fakes are still held: the refused starts must have launched nothing.
  const std::string held = read_text(calls);
  EXPECT_EQ(count_of(held, "npm install -g"), 1u) << held;
  EXPECT_EQ(count_of(held, "WINGET"), 1u) << held;

  release();
  // Once both threads are joined here, the guard is cut down to closing the FIFO, because joining
  // a thread a second time throws.
  install.join();
  nvm_job.join();
  finally.run = close_writer;
  // This asks only whether both jobs returned. How the NVM job ended is left open, as its winget
  // fake exits with 1.
  ASSERT_TRUE(first && nvm);
  ASSERT_FALSE(first_events.events().empty());
  EXPECT_EQ(first_events.events().front().value()["line"], "开始安装 OpenCode（npm）…")
      << "the first job ran its own course";
  // Both lanes are free again: the next starts reach the jobs' own checks.
  EXPECT_EQ(jobs.install_cli("opencode", "nope", {}).error().message,
            "unknown install method: nope");
  // This install may fail for whatever reason the sandbox gives, so the test checks only that the
  // reason is not a refusal by the gate.
  const auto node = jobs.install_node("22.1.0", {});
  ASSERT_FALSE(node.ok());
  EXPECT_EQ(node.error().message.find("already running"), std::string::npos)
      << node.error().message;
  EXPECT_EQ(count_of(read_text(calls), "npm install -g"), 1u) << "nothing ran twice";
}

TEST(SetupJobs, OffWindowsTheNvmJobsEndAtOnceRunningAndFetchingNothing) {
  auto machine = agents::agent_discovery::this_machine();
#ifdef _WIN32
  // This machine is Windows: the course it takes; the host below is told otherwise.
  EXPECT_TRUE(make_setup_host(agents::agent_discovery::AgentDiscovery(machine)).nvm_for_windows);
#else
  EXPECT_FALSE(make_setup_host(agents::agent_discovery::AgentDiscovery(machine)).nvm_for_windows);
#endif
  // The same machine with its flavour changed: the answer follows this field and not the platform
  // the test was built for.
  machine.flavour = agents::agent_discovery::PathFlavour::windows;
  EXPECT_TRUE(make_setup_host(agents::agent_discovery::AgentDiscovery(machine)).nvm_for_windows);

  SetupSandbox box;
  const auto calls = box.dir / "calls";
#ifdef _WIN32
  add_system_folder(box);
#endif
  for (const char* program : {"nvm", "winget"}) {
#ifdef _WIN32
    batch_program(box, program,
                  std::string("echo ") + program + " %*>> \"" + calls.string() + "\"\r\n");
#else
    box.program(program, std::string("echo ") + program + " \"$@\" >> '" + calls.string() + "'\n");
#endif
  }
  // A working server, so an unwanted fetch would succeed and be found in its list of requests
  // instead of passing unseen as a connection error.
  testing_support::ScriptedUpstream server(
      [](const std::string&) { return testing_support::sized_answer(200, "#!/bin/sh\n"); });
  auto host = box.host();
  // Set by hand, so the refusal is tested on a Windows build as well.
  host.nvm_for_windows = false;
  host.nvm_installer_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/nvm-setup.exe";
  const SetupJobs jobs = real_setup_jobs(std::make_shared<const SetupHost>(std::move(host)));

  struct Case {
    const char* task;
    std::function<Result<void>(const shell::EventSink&)> run;
  };
  // Drops the value and keeps the error, so that jobs with different value types fit the one
  // signature of Case::run.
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
    // One event in total: the job ends before it sends any log line.
    ASSERT_EQ(seen.size(), 1u) << c.task;
    EXPECT_EQ(seen[0].name, "env-setup-done") << c.task;
    EXPECT_EQ(seen[0].payload,
              std::string(R"({"error":"NVM for Windows 仅适用于 Windows","ok":false,"task":")") +
                  c.task + R"("})");
  }
  // The fakes log whatever they are called with, so an empty text means that neither was started.
  EXPECT_EQ(read_text(calls), "") << "neither nvm nor winget ran";
  EXPECT_TRUE(server.requests().empty()) << "no installer was fetched";
  EXPECT_FALSE(std::filesystem::exists(box.dir / "tmp" / "quilltap-nvm-setup.exe"));
}

}  // namespace
}  // namespace quilltap::environment
