// The whole remote road against the built binary: a headless QuillTap in one network namespace
// with a fake agent on its PATH, a client in a second namespace that finds it by mDNS
// (python3-zeroconf), reads the token that pairing stored, and drives the LAN API with curl.
#include <gtest/gtest.h>

#include <filesystem>

#include "json/value.hpp"
#include "presence/device_identity.hpp"
#include "support/app_process.hpp"
#include "support/lan_client.hpp"
#include "support/netns.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap {
namespace {

using testing_support::BackgroundCommand;
using testing_support::NetnsLab;
using testing_support::NetnsLanClient;
using testing_support::wait_until;

// Joins two network namespaces with a veth pair, starts the headless app in one and acts as a
// remote client from the other. The steps build on each other: the log shows the server and the
// announcement are up, the mDNS lookup checks what is announced, and the token read from the app's
// home folder opens the requests that answered 401 before. A prompt is then posted and followed by
// its ids, first to the finished command and then to the stored conversation. Last, the same
// command line is started again while the first instance still runs.
const std::filesystem::path kZeroconf =
    std::filesystem::path(QUILLTAP_FIXTURES_DIR).parent_path() / "peers" / "zeroconf_client.py";

// Both addresses lie in one /24, so the two ends reach each other without a gateway.
constexpr const char* kDesktopIp = "192.0.2.10";
constexpr const char* kClientIp = "192.0.2.20";

TEST(RemoteRoad, DiscoveredByMdnsThenDrivenWithTheStoredToken) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string desktop = lab.add_namespace();
  const std::string client = lab.add_namespace();
  const std::string a = lab.interface_name();
  const std::string b = lab.interface_name();
  lab.ip(desktop, {"link", "add", a, "type", "veth", "peer", "name", b});
  // Moving a link to another namespace takes it down and drops its addresses, so b gets its
  // address and comes up only after the move.
  lab.ip(desktop, {"link", "set", b, "netns", client});
  lab.ip(desktop, {"addr", "add", std::string(kDesktopIp) + "/24", "dev", a});
  lab.ip(desktop, {"link", "set", a, "up"});
  lab.ip(desktop, {"route", "add", "default", "dev", a});
  lab.ip(client, {"addr", "add", std::string(kClientIp) + "/24", "dev", b});
  lab.ip(client, {"link", "set", b, "up"});

  testing_support::TempDir home;
  // The fake agent answers --version with 1.4.2 and otherwise echoes its third argument in
  // brackets, with no newline. A prompt of hello passed there gives "reply to: [hello]", the text
  // expected further down.
  testing_support::write_script(home / "bin" / "opencode",
                                "if [ \"$1\" = --version ]; then echo 1.4.2; exit 0; fi\n"
                                "printf 'reply to: [%s]' \"$3\"\n");
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  // Kept in a variable because the second start at the end must use the very same command line.
  // The home's bin folder leads the PATH, so the fake opencode is found before an installed one,
  // and the empty display variables leave no desktop session to connect to.
  const std::vector<std::string> start = lab.exec_args(
      desktop,
      {"/usr/bin/env", "HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
       "PATH=" + (home / "bin").string() + ":/usr/bin:/bin", "QUILLTAP_LOG=info",
       "DISPLAY=", "WAYLAND_DISPLAY=", testing_support::quilltap_binary(), "--headless"});
  BackgroundCommand app(start);
  ASSERT_TRUE(app.started());
  // Both lines are needed before going on: the first says requests can be answered, the second
  // that there is something to discover. They are read from the app's stderr, where its log goes.
  ASSERT_TRUE(wait_until(
      [&] {
        return app.errors().find("HTTP server bound to 0.0.0.0:8787 (port 8787)") !=
                   std::string::npos &&
               app.errors().find("mDNS broadcasting started") != std::string::npos;
      },
      "the LAN API and the announcement", std::chrono::seconds(30)))
      << app.errors();

  // Found from the other namespace by its name, with its port, address and TXT properties.
  const std::string name = presence::device_identity::device_display_name();
  // The name is computed in the test process, not read from the app, so the lookup succeeds only
  // if both arrive at the same one.
  const auto found =
      lab.exec(client, {"/usr/bin/python3", kZeroconf.string(), "resolve", kClientIp, name});
  ASSERT_TRUE(found.ok) << found.out << found.err;
  const auto service = testing_support::parsed_json(found.out);
  EXPECT_EQ(service["port"], 8787);
  // Comparing the whole array also rules out further addresses, such as loopback.
  EXPECT_EQ(service["addresses"], json::Value::array({kDesktopIp}));
  EXPECT_EQ(service["properties"]["agent"], "opencode");
  EXPECT_EQ(service["properties"]["platform"], "windows");
  const std::string device_id = service["properties"]["deviceId"].get<std::string>();
  EXPECT_TRUE(device_id.starts_with("qt_win_")) << device_id;

  NetnsLanClient lan(lab, client, kDesktopIp, 8787);
  const auto status = lan.send("GET", "/api/status");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(testing_support::parsed_json(status.body)["status"], "online");
  // These two must run before set_token: they show that the routes refuse a client without a
  // token, while the status route above answers it.
  EXPECT_EQ(lan.send("GET", "/api/agents").status, 401);
  EXPECT_EQ(lan.send("GET", "/api/folders/roots").status, 401);
  const auto stored =
      testing_support::parsed_json(testing_support::read_text(home / ".quilltap" / "pairing.json"));
  lan.set_token(stored["token"].get<std::string>());
  // Discovery found the fake agent on the PATH and made it the default.
  ASSERT_TRUE(wait_until(
      [&] {
        // Discovery may still be running when the server starts to answer, so the list is polled
        // until the first entry is installed and the default.
        const auto agents = testing_support::parsed_json(lan.send("GET", "/api/agents").body);
        return agents["defaultAgent"] == "opencode" && agents["agents"].size() == 4 &&
               agents["agents"][0]["installed"] == true;
      },
      "the discovered agents", std::chrono::seconds(20)));
  const auto agents = testing_support::parsed_json(lan.send("GET", "/api/agents").body);
  EXPECT_EQ(agents["agents"][0]["id"], "opencode");
  // The version comes from the fake agent's --version branch.
  EXPECT_EQ(agents["agents"][0]["version"], "1.4.2");
  EXPECT_EQ(agents["agents"][0]["active"], true);

  // A prompt from the client runs the agent; the reply lands in its conversation.
  const auto posted = lan.send("POST", "/api/message", R"({"text":"hello"})");
  // The post only queues the prompt. Its commandId is what the status is polled by, and its
  // sessionId names the conversation that is read afterwards.
  ASSERT_EQ(posted.status, 200) << posted.body;
  const auto queued = testing_support::parsed_json(posted.body);
  EXPECT_EQ(queued["status"], "queued") << posted.body;
  const std::string command = queued["commandId"].get<std::string>();
  const std::string conversation = queued["sessionId"].get<std::string>();
  ASSERT_TRUE(wait_until(
      [&] {
        return testing_support::parsed_json(
                   lan.send("GET", "/api/message/" + command).body)["status"] == "completed";
      },
      "the command to complete", std::chrono::seconds(30)))
      << lan.send("GET", "/api/message/" + command).body << app.errors();
  EXPECT_EQ(
      testing_support::parsed_json(lan.send("GET", "/api/message/" + command).body)["response"],
      "reply to: [hello]");
  // The reply is stored just after the command reads completed.
  ASSERT_TRUE(wait_until(
      [&] {
        // Two messages mean the prompt and the reply are both stored. The status is checked first,
        // so the body of a failed request is not read as a conversation.
        const auto read = lan.send("GET", "/api/conversations/" + conversation);
        return read.status == 200 &&
               testing_support::parsed_json(read.body)["conversation"]["messages"].size() == 2;
      },
      "the stored reply", std::chrono::seconds(10)));
  const auto got = lan.send("GET", "/api/conversations/" + conversation);
  ASSERT_EQ(got.status, 200) << got.body;
  const auto messages = testing_support::parsed_json(got.body)["conversation"]["messages"];
  // Fatal, because the checks below index both messages.
  ASSERT_EQ(messages.size(), 2u) << got.body;
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["text"], "hello");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["text"], "reply to: [hello]");

  const auto roots = lan.send("GET", "/api/folders/roots");
  EXPECT_EQ(roots.status, 200) << roots.body;
  EXPECT_EQ(testing_support::parsed_json(roots.body)["homeDir"], home.path().string());

  // A second start asks the first to raise its window, finds none, and ends with 0.
  const auto second = lab.exec(desktop, start);
  EXPECT_TRUE(second.ok) << second.err;
  EXPECT_NE(second.err.find("INFO  quilltap_lib] 已有实例在运行，把它的窗口拎到前台后退出本进程"),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("WARN  quilltap_lib::services::single_instance] single-instance: "
                            "没找到已有实例的窗口，仍然退出本进程"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("HTTP server bound"), std::string::npos) << second.err;
  // The first instance still accepts the token, so the second start has neither ended nor replaced
  // it.
  EXPECT_EQ(lan.send("GET", "/api/folders/roots").status, 200);
}

}  // namespace
}  // namespace quilltap
