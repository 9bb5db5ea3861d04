// The environment commands over injected fake jobs: argument decoding, validation before the
// job, the stored Node.js version, "env-setup-done" before the reply, the join-error mapping,
// the agent list refreshed after a CLI install, and the reply shapes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "commands/command_harness.hpp"
#include "environment/setup_runner.hpp"
#include "support/fake_agents.hpp"

namespace quilltap::commands {
namespace {

using testing_support::CommandHarness;

// The record the fake install_cli and update_cli jobs answer with. Its members are filled by
// position: id, name, installed, version, path and an empty list of methods.
records::AgentInstallInfo opencode_info() {
  return {"opencode", "OpenCode", true, "1.2.3", "/opt/bin/opencode", {}};
}

// The harness with its dispatcher rebuilt over `jobs`.
struct EnvironmentHarness {
  CommandHarness h;
  std::vector<std::string> calls;  // what the jobs were given
  std::mutex mutex;

  // Takes the core the command harness already built and swaps only its environment jobs, then
  // replaces h.dispatcher, so h.ok and h.err reach the fakes as well. The new app handle must send
  // to the same recorder, or h.events() would stay empty.
  explicit EnvironmentHarness(environment::SetupJobs jobs) {
    auto core = app::command_core(h.f.core, h.f.presence(), h.browser,
                                  providers::agent_config::ConfigFolders{h.home, std::nullopt});
    core.environment = std::move(jobs);
    AppHandle app;
    app.emit = h.f.api.recorded.sink();
    h.dispatcher = std::make_shared<Dispatcher>(
        std::move(core), std::move(app), h.runtime.executor(),
        h.runtime.blocking_pool().get_executor(), h.runtime.job_threads());
  }

  // The reply and the events that had been sent when it arrived.
  std::pair<Reply, std::vector<fakes::RecordingEvents::Event>> call_seeing_events(
      const std::string& name, const std::string& args) {
    // The callback shares ownership of the promise, because a reply that comes after the deadline
    // would otherwise set a promise already destroyed with this frame.
    auto promise = std::make_shared<
        std::promise<std::pair<Reply, std::vector<fakes::RecordingEvents::Event>>>>();
    auto future = promise->get_future();
    // The events are copied inside the callback, at the moment of the reply. Reading them after
    // future.get() could also pick up later events and would prove nothing about the order.
    EXPECT_TRUE(h.dispatcher->dispatch(name, args, [this, promise](Reply reply) {
      promise->set_value({std::move(reply), h.events()});
    }));
    // ADD_FAILURE is used because a fatal gtest assertion cannot stand in a function that returns
    // a value. The caller gets a default reply and no events, so its own checks run on those.
    if (future.wait_for(CommandHarness::kReplyDeadline) != std::future_status::ready) {
      ADD_FAILURE() << name << " gave no reply";
      return {};
    }
    return future.get();
  }
};

// Jobs that note their arguments, send one log line and their done event like the real ones.
environment::SetupJobs noting_jobs(EnvironmentHarness*& self) {
  // The jobs have to exist before the harness that is built from them, so `self` is a reference to
  // the caller's pointer and is read only when a job runs. The pointer must be set by then and
  // must outlive the jobs.
  environment::SetupJobs jobs;
  const auto note = [&self](std::string text) {
    // Jobs may run on another thread than the test that reads the list, so both sides take the
    // mutex.
    std::lock_guard lock(self->mutex);
    self->calls.push_back(std::move(text));
  };
  jobs.install_node = [note](const std::string& version, const shell::EventSink& sink) {
    note("install_node " + version);
    // This log line is event 0 and the done event sent by finish_job is event 1, which is the
    // index the install test looks at.
    environment::emit_setup_log(sink, environment::kNodeTask, "installing");
    // The result differs from every version the tests ask for, so a reply built from it instead of
    // from the request would be noticed.
    return environment::finish_job<std::string>(sink, environment::kNodeTask,
                                                std::string("22.11.0"));
  };
  jobs.switch_node = [note](const std::string& version, const shell::EventSink& sink) {
    // The brackets make leading and trailing spaces visible in the recorded call.
    note("switch_node [" + version + "]");
    return environment::finish_job<void>(sink, environment::kNodeSwitchTask, Result<void>());
  };
  jobs.install_nvm = [note](const shell::EventSink& sink) {
    note("install_nvm");
    json::Value out = json::Value::object();
    out["root"] = "/opt/nvm/nvm";
    out["alreadyInstalled"] = true;
    return environment::finish_job<json::Value>(sink, environment::kNvmTask, out);
  };
  jobs.install_cli = [note](const std::string& agent, const std::string& method,
                            const shell::EventSink& sink) {
    note("install_cli " + agent + " " + method);
    const std::string task = environment::cli_install_task(agent);
    // Only "opencode" is known. The failure also goes through finish_job, so a done event with
    // "ok":false is sent before the error is returned.
    if (agent != "opencode") {
      return environment::finish_job<records::AgentInstallInfo>(
          sink, task, make_error("setup", "unknown agent: " + agent));
    }
    return environment::finish_job<records::AgentInstallInfo>(sink, task, opencode_info());
  };
  jobs.update_cli = [note](const std::string& agent, const shell::EventSink& sink) {
    note("update_cli " + agent);
    return environment::finish_job<records::AgentInstallInfo>(
        sink, environment::cli_update_task(agent), opencode_info());
  };
  // Notes no call; its effect is seen in the agent list instead. The folder "/opt/bin" turns into
  // the executable "/opt/bin/opencode" there.
  jobs.detect_agents = [] {
    return std::vector{
        testing_support::fake_agent("opencode", "OpenCode", true, "1.2.3", "/opt/bin")};
  };
  // isActive is set when any path was handed over, without comparing it to the version's folder.
  // The tests can therefore check only that the argument arrived, not how a match is made.
  jobs.installed_nodes = [note](const std::optional<std::string>& active) {
    note("installed_nodes " + active.value_or("<none>"));
    return std::vector<records::InstalledNode>{
        {"22.3.0", 22, "/nvm/v22.3.0", "nvm", true, active.has_value(), true}};
  };
  jobs.node_versions = [] {
    return std::vector<records::NodeVersion>{{"lts", {}, true, "LTS", true}};
  };
  jobs.check_environment = [] {
    records::EnvironmentStatus status;
    status.node.installed = true;
    status.node.version = "22.1.0";
    return status;
  };
  return jobs;
}

// `self` is null while env is being built and is set in the constructor body, so no job may run
// before that. The jobs refer to this object's own `self`; a copy of the fixture would still point
// them at the first one.
struct Fixture {
  EnvironmentHarness* self = nullptr;
  EnvironmentHarness env{noting_jobs(self)};
  Fixture() { self = &env; }
  std::vector<std::string> calls() {
    std::lock_guard lock(env.mutex);
    return env.calls;
  }
};

TEST(EnvironmentCommands, InstallNodeValidatesFirstAndKeepsTheValidatedText) {
  Fixture fx;
  auto& h = fx.env.h;
  // "LTS" is refused although "lts" is accepted further down, so letter case counts. The error
  // repeats the refused text as it came.
  for (const char* bad : {"LTS", "22.x", ""}) {
    EXPECT_EQ(h.err("install_node", std::string(R"({"version":")") + bad + R"("})"),
              std::string("无效的 Node 版本号：") + bad);
  }
  EXPECT_TRUE(h.events().empty()) << "a refused version starts no job and sends nothing";
  EXPECT_TRUE(fx.calls().empty());
  EXPECT_EQ(h.f.core.node_version.get(), std::nullopt);

  // " v22 " loses its spaces and the "v", and the resulting "22" must be the same in the reply,
  // the job's argument and the stored version.
  const auto [reply, seen] = fx.env.call_seeing_events("install_node", R"({"version":" v22 "})");
  EXPECT_EQ(reply, ok_json(R"("22")")) << "the version asked for, not the one installed";
  EXPECT_EQ(fx.calls(), (std::vector<std::string>{"install_node 22"}));
  EXPECT_EQ(h.f.core.node_version.get(), "22");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (fakes::RecordingEvents::Event{"env-setup-done",
                                                    R"({"error":null,"ok":true,"task":"node"})"}))
      << "the done event went out before the reply";
  // A second install replaces the stored "22", and the word "lts" is kept as it is, not turned
  // into a number.
  EXPECT_EQ(h.ok("install_node", R"({"version":"lts"})"), R"("lts")");
  EXPECT_EQ(h.f.core.node_version.get(), "lts");
  EXPECT_EQ(h.err("install_node", "{}"),
            "invalid args `version` for command `install_node`: missing field `version`");
}

TEST(EnvironmentCommands, TheInstallCommandsAnswerTheirJobsResults) {
  Fixture fx;
  auto& h = fx.env.h;
  // The job sets "root" first, yet the reply has "alreadyInstalled" first: a json::Value object is
  // written in key order, while the record replies below follow their fields.
  EXPECT_EQ(h.ok("install_nvm"), R"({"alreadyInstalled":true,"root":"/opt/nvm/nvm"})");
  // A job without a value answers "null".
  EXPECT_EQ(h.ok("switch_node_default", R"({"version":" v20 "})"), "null");
  EXPECT_EQ(h.ok("update_agent_cli", R"({"agentId":"opencode"})"),
            R"({"id":"opencode","name":"OpenCode","installed":true,"version":"1.2.3",)"
            R"("path":"/opt/bin/opencode","methods":[]})");
  EXPECT_EQ(fx.calls(),
            (std::vector<std::string>{"install_nvm", "switch_node [ v20 ]", "update_cli opencode"}))
      << "switch_node_default hands the version on untouched";
}

TEST(EnvironmentCommands, ACliInstallRefreshesTheAgentList) {
  Fixture fx;
  auto& h = fx.env.h;
  const auto [reply, seen] =
      fx.env.call_seeing_events("install_agent_cli", R"({"agentId":"opencode","methodId":"npm"})");
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text.substr(0, 16), R"({"id":"opencode")");
  std::vector<std::string> names;
  for (const auto& event : seen) {
    names.push_back(event.name);
  }
  // Both events were sent before the reply, the job's own done event first and the refresh after
  // it.
  EXPECT_EQ(names, (std::vector<std::string>{"env-setup-done", "refresh-agents"}));
  EXPECT_EQ(seen[1].payload, "null");
  const auto agents = h.api().agents.get();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].executable, "/opt/bin/opencode");

  // Without this the exact comparison below would also see the events of the successful install.
  h.clear_events();
  EXPECT_EQ(h.err("install_agent_cli", R"({"agentId":"foo","methodId":"npm"})"),
            "unknown agent: foo");
  EXPECT_EQ(
      h.events(),
      (std::vector<fakes::RecordingEvents::Event>{
          {"env-setup-done", R"({"error":"unknown agent: foo","ok":false,"task":"cli:foo"})"}}))
      << "a failed install refreshes nothing";

  h.clear_events();
  // A missing or wrongly typed argument is refused before the job, so there is not even a failed
  // done event. The second check compares only the start, since the rest is the decoder's wording.
  EXPECT_EQ(h.err("install_agent_cli", R"({"methodId":"npm"})"),
            "invalid args `agentId` for command `install_agent_cli`: missing field `agentId`");
  EXPECT_EQ(h.err("install_agent_cli", R"({"agentId":"pi","methodId":7})")
                .rfind("invalid args `methodId` for command `install_agent_cli`: ", 0),
            0u);
  EXPECT_TRUE(h.events().empty());
}

TEST(EnvironmentCommands, TheStatusCommandsAnswerTheirRecords) {
  Fixture fx;
  auto& h = fx.env.h;
  EXPECT_EQ(h.ok("get_node_versions"),
            R"([{"version":"lts","major":null,"lts":true,"ltsName":"LTS","recommended":true}])");
  EXPECT_EQ(h.ok("check_environment")
                .rfind(R"({"node":{"installed":true,"version":"22.1.0","path":null,"major")", 0),
            0u);
  EXPECT_EQ(h.ok("installed_node_versions"),
            R"([{"version":"22.3.0","major":22,"path":"/nvm/v22.3.0","source":"nvm",)"
            R"("isDefault":true,"isActive":false,"compatible":true}])");
  EXPECT_EQ(h.ok("installed_node_versions", R"({"activeNodePath":null})").find("\"isActive\":true"),
            std::string::npos);
  EXPECT_NE(h.ok("installed_node_versions", R"({"activeNodePath":"/nvm/v22.3.0/node"})")
                .find("\"isActive\":true"),
            std::string::npos);
  EXPECT_EQ(h.err("installed_node_versions", R"({"activeNodePath":3})")
                .rfind("invalid args `activeNodePath` for command `installed_node_versions`: ", 0),
            0u);
  // Four calls were made but three are noted, because the one with the number 3 failed at
  // decoding.
  EXPECT_EQ(fx.calls(),
            (std::vector<std::string>{"installed_nodes <none>", "installed_nodes <none>",
                                      "installed_nodes /nvm/v22.3.0/node"}));
  EXPECT_TRUE(h.events().empty()) << "the status commands send no events";
}

TEST(EnvironmentCommands, AJobThatDiesAnswersAJoinErrorAndTheNextCallRuns) {
  // Declared before the harness, so the counter outlives the job that refers to it. The first call
  // sees 0 and throws; the second sees 1 and returns an empty list.
  std::atomic<int> runs = 0;
  environment::SetupJobs jobs;
  jobs.node_versions = [&runs]() -> std::vector<records::NodeVersion> {
    if (runs++ == 0) {
      throw std::runtime_error("worker panicked");
    }
    return {};
  };
  // Throws before any finish_job, which is the step that sends the done event in the other fakes.
  jobs.install_nvm = [](const shell::EventSink&) -> Result<json::Value> {
    throw std::runtime_error("installer thread lost");
  };
  EnvironmentHarness env(std::move(jobs));
  EXPECT_EQ(env.h.err("get_node_versions"), "join error: worker panicked");
  // The same command works again, so the exception did not take the dispatcher or its worker down.
  EXPECT_EQ(env.h.ok("get_node_versions"), "[]");
  EXPECT_EQ(env.h.err("install_nvm"), "join error: installer thread lost");
  EXPECT_TRUE(env.h.events().empty()) << "a job that dies sends no done event";
}

}  // namespace
}  // namespace quilltap::commands
