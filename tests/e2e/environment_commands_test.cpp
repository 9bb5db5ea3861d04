// The environment commands through the test bridge of the built binary, in a network namespace
// with a temporary home: the two download addresses come from the environment (the release
// index is served by a loopback server inside the namespace), the jobs' progress arrives on
// /events, an address the download rule refuses stops the start, and the NVM jobs refuse here.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "json/value.hpp"
#include "support/app_process.hpp"
#include "support/netns.hpp"
#include "support/netns_thread.hpp"
#include "support/scripted_upstream.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap {
namespace {

using testing_support::BackgroundCommand;
using testing_support::NetnsLab;
using testing_support::NetnsThread;
using testing_support::ScriptedUpstream;
using testing_support::UpstreamReply;
using testing_support::wait_until;

// Used three ways below: in the program's environment, in curl's bearer header and in the query of
// the events address.
const std::string kToken = "e2e-environment-token-0123456789abcdef";

// The length is counted in bytes from the body itself, so the client knows where the reply ends
// without waiting for the connection to close.
UpstreamReply answer(const std::string& body) {
  return {
      {testing_support::raw_response_head(200, {{"Content-Length", std::to_string(body.size())}}) +
       body}};
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// POST /invoke/<command> with curl inside the namespace; the reply object ({"ok"} or {"err"}).
json::Value invoke(NetnsLab& lab, const std::string& ns, const std::string& port,
                   const std::string& command, const std::string& args = "") {
  // Without -f, curl still prints the body of an error status, so an {"err"} reply is parsed like
  // any other. -S keeps curl's own errors on stderr for the failure message, and -m 60 bounds a
  // command that hangs.
  std::vector<std::string> curl = {
      "curl", "-s", "-S", "-m", "60", "-X", "POST", "-H", "Authorization: Bearer " + kToken};
  if (!args.empty()) {
    curl.insert(curl.end(), {"--data-binary", args});
  }
  curl.push_back("http://127.0.0.1:" + port + "/invoke/" + command);
  const auto ran = lab.exec(ns, curl);
  auto value = json::parse_value(ran.out);
  // An ASSERT cannot be used in a function that returns a value, so an unreadable reply records a
  // failure here and hands the caller a null value.
  EXPECT_TRUE(value.ok()) << command << ": " << ran.out << ran.err;
  return value.ok() ? *value : json::Value();
}

TEST(EnvironmentCommandsE2e, DownloadAddressesAndJobsAreWiredThroughTheBinary) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  testing_support::TempDir home;
  const auto bin = home / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(home / "tmp");
  std::filesystem::create_directories(home / "run");
  // The XDG rules ask for a runtime directory that its owner alone can access.
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  // An nvm that notes every call: off Windows the NVM jobs must not run it.
  const auto nvm_calls = home / "nvm-calls";
  // The arguments go to the log and the version to stdout, so the script can answer the status
  // check further down while leaving a trace of each call.
  testing_support::write_script(bin / "nvm",
                                "echo \"$@\" >> '" + nvm_calls.string() + "'\necho 1.1.12\n");
  const std::string index = R"([{"version":"v24.11.1","lts":"Krypton"},{"version":"v23.0.0"}])";

  NetnsThread inside(ns);
  ASSERT_TRUE(inside.entered());
  // A socket belongs to the network namespace of the thread that creates it, so the server is
  // built on the thread that has entered the namespace; otherwise its loopback port could not be
  // reached from the program.
  auto server = inside.run([&] {
    return std::make_unique<ScriptedUpstream>([&](const std::string& request) {
      // rfind with position 0 is a prefix test, and the blank after the path keeps longer paths
      // from matching. Any other request gets a small script as its body.
      return answer(request.rfind("GET /dist/index.json ", 0) == 0 ? index : "#!/bin/sh\n");
    });
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  // These are arguments of env, which takes NAME=value words up to the first word without an
  // equals sign. Each start below appends further settings and then the binary, in that order.
  const std::vector<std::string> environment = {"/usr/bin/env",
                                                "HOME=" + home.path().string(),
                                                "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                                "TMPDIR=" + (home / "tmp").string(),
                                                "PATH=" + bin.string() + ":/usr/bin:/bin",
                                                "DISPLAY=",
                                                "WAYLAND_DISPLAY="};

  // An address the download rule refuses is a start error.
  std::vector<std::string> refused = {"/bin/sh", "-c", "\"$@\"; echo \"exit=$?\"", "sh"};
  refused.insert(refused.end(), environment.begin(), environment.end());
  refused.insert(refused.end(), {"QUILLTAP_NODE_DIST_URL=http://192.0.2.7",
                                 testing_support::quilltap_binary(), "--headless"});
  const auto refused_run = lab.exec(ns, refused);
  EXPECT_NE(refused_run.out.find("exit=2"), std::string::npos)
      << refused_run.out << refused_run.err;
  EXPECT_NE(refused_run.err.find(
                "QUILLTAP_NODE_DIST_URL: only https addresses may be fetched: http://192.0.2.7"),
            std::string::npos)
      << refused_run.err;

  std::vector<std::string> start = environment;
  start.insert(start.end(), {"QUILLTAP_LOG=info", "QUILLTAP_TEST_BRIDGE_TOKEN=" + kToken,
                             "QUILLTAP_NODE_DIST_URL=" + base,
                             "QUILLTAP_NVM_INSTALLER_URL=" + base + "/releases/nvm-setup.exe",
                             testing_support::quilltap_binary(), "--headless"});
  BackgroundCommand app(lab.exec_args(ns, start));
  ASSERT_TRUE(app.started());
  const std::regex listening(
      R"(INFO  quilltap_lib::test_bridge\] test bridge listening on 127\.0\.0\.1:([0-9]+))");
  // The port is not known in advance; it is read from the line the program logs once its bridge
  // listens.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string errors = app.errors();
        return std::regex_search(errors, listening);
      },
      "the bridge's announcement", std::chrono::seconds(30)))
      << app.errors();
  std::smatch found;
  // The match result keeps iterators into the searched string, so the text needs a named copy that
  // outlives it.
  const std::string errors = app.errors();
  ASSERT_TRUE(std::regex_search(errors, found, listening));
  const std::string port = found[1];

  // The leading v is dropped and the major number split off: v24.11.1 becomes 24.11.1 with major
  // 24. A name in lts gives lts true and ltsName Krypton; the entry without one gives false and
  // null, and is not recommended.
  EXPECT_EQ(
      invoke(lab, ns, port, "get_node_versions"),
      json::parse_value(
          R"({"ok":[{"version":"24.11.1","major":24,"lts":true,"ltsName":"Krypton","recommended":true},)"
          R"({"version":"23.0.0","major":23,"lts":false,"ltsName":null,"recommended":false}]})")
          .value());

  // -N turns off curl's buffering and -D - prints the reply headers, so the content type shows
  // that the stream is open before the first job starts. -m 60 covers the whole stream, so every
  // event awaited below has to arrive within that minute.
  BackgroundCommand events(
      lab.exec_args(ns, {"curl", "-sS", "-N", "-D", "-", "-m", "60",
                         "http://127.0.0.1:" + port + "/events?token=" + kToken}));
  ASSERT_TRUE(events.wait_for_output("text/event-stream", std::chrono::seconds(10)))
      << events.output();

  // Off Windows each NVM job ends at once with one done event, running and fetching nothing.
  const std::string windows_only = "NVM for Windows 仅适用于 Windows";
  const std::vector<std::pair<std::string, std::string>> nvm_jobs = {
      {"install_nvm", ""},
      {"install_node", R"({"version":"22.1.0"})"},
      {"switch_node_default", R"({"version":"22.1.0"})"}};
  for (const auto& [command, args] : nvm_jobs) {
    EXPECT_EQ(invoke(lab, ns, port, command, args), json::Value({{"err", windows_only}}))
        << command;
  }
  // The events name the task and not the command: install_nvm reports nvm, install_node reports
  // node and switch_node_default reports node-switch.
  for (const std::string task : {"nvm", "node", "node-switch"}) {
    const std::string done = "event: env-setup-done\ndata: {\"error\":\"" + windows_only +
                             "\",\"ok\":false,\"task\":\"" + task + "\"}";
    EXPECT_TRUE(events.wait_for_output(done, std::chrono::seconds(10))) << events.output();
    // The closing quote is part of the searched text, so counting node does not also count
    // node-switch.
    EXPECT_EQ(occurrences(events.output(), "\"task\":\"" + task + "\"}"), 1u)
        << task << ": " << events.output();
  }
  EXPECT_FALSE(std::filesystem::exists(home / "tmp" / "quilltap-nvm-setup.exe"));

  // The status still sees the nvm on PATH; a refused version never reaches a job.
  const auto status = invoke(lab, ns, port, "check_environment")["ok"];
  EXPECT_EQ(status["nvm"]["installed"], true) << status;
  EXPECT_EQ(status["nvm"]["version"], "1.1.12") << status;
  EXPECT_EQ(status["agents"].size(), 4u) << status;
  // 22.x is refused for its form, before the platform matters: the error names the version and not
  // Windows.
  EXPECT_EQ(invoke(lab, ns, port, "install_node", R"({"version":"22.x"})"),
            json::Value({{"err", "无效的 Node 版本号：22.x"}}));
  EXPECT_EQ(invoke(lab, ns, port, "install_agent_cli", R"({"agentId":"foo","methodId":"npm"})"),
            json::Value({{"err", "unknown agent: foo"}}));
  // Unlike the refused version above, an unknown agent is expected both in the reply and as a done
  // event, with the agent id in the task name.
  EXPECT_TRUE(
      events.wait_for_output("event: env-setup-done\ndata: {\"error\":\"unknown agent: "
                             "foo\",\"ok\":false,\"task\":\"cli:foo\"}",
                             std::chrono::seconds(10)))
      << events.output();
  // The status check may have added its own calls to this log, so the test looks for the install
  // and use subcommands instead of expecting an empty file.
  const std::string ran = testing_support::read_text(nvm_calls);
  EXPECT_EQ(ran.find("install"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("use"), std::string::npos) << ran;
  // The one request is the index fetched by get_node_versions. This comes last so that a download
  // begun by any command above would raise the count.
  EXPECT_EQ(server->requests().size(), 1u) << "only the release index was fetched";
}

}  // namespace
}  // namespace quilltap
