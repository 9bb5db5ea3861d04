// The setup step and the start-up tasks of a headless application, each case in a network
// namespace of its own so that the real LAN ports 8787-8790 and mDNS are free and private.
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <sstream>

#include "app/pairing_info.hpp"
#include "app/status.hpp"
#include "fakes/fake_clock.hpp"
#include "json/writer.hpp"
#include "lan/lan_api.hpp"
#include "log/log.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/fake_agents.hpp"
#include "support/http_client.hpp"
#ifndef _WIN32
#include "support/netns.hpp"
#include "support/netns_thread.hpp"
#endif
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap::app {
namespace {

#ifdef _WIN32
// Each case takes the real LAN ports 8787-8790 and mDNS in a network namespace of its own (with
// a veth LAN, routes moved while it runs, a port holder started inside), which Windows has not.
constexpr const char* kNeedsNetns =
    "each case needs a network namespace of its own (private LAN ports 8787-8790, a veth LAN)";
// The five names match those of the other branch, so both platforms list the same tests and the
// skipped ones stay visible.
TEST(StartHttpServer, PortTable) { GTEST_SKIP() << kNeedsNetns; }
TEST(SetupApp, OrderOfTheFirstLinesAndTheLogLines) { GTEST_SKIP() << kNeedsNetns; }
TEST(DiscoverAgents, DefaultAgentTable) { GTEST_SKIP() << kNeedsNetns; }
TEST(DiscoverAgents, AFailedDetectionGivesNoAgents) { GTEST_SKIP() << kNeedsNetns; }
TEST(PairingInfoNetns, HostFollowsTheNetworkAndTheStatusLanIpWithIt) {
  GTEST_SKIP() << kNeedsNetns;
}
#else

using agents::agent_discovery::AgentEntry;
using testing_support::BackgroundCommand;
using testing_support::fake_agent_table;
using testing_support::NetnsLab;
using testing_support::NetnsThread;
using testing_support::wait_until;

// A veth pair in `ns` with `address`/24 on the first end and a default route over it.
void add_lan(NetnsLab& lab, const std::string& ns, const std::string& address) {
  // Names come from the lab rather than being fixed here, and only the first end gets an address.
  // The peer exists so that the link has another side.
  const std::string a = lab.interface_name();
  const std::string b = lab.interface_name();
  lab.ip(ns, {"link", "add", a, "type", "veth", "peer", "name", b});
  lab.ip(ns, {"link", "set", a, "up"});
  // A veth end has carrier only while its peer is up as well, so both ends are raised before the
  // address and route are added.
  lab.ip(ns, {"link", "set", b, "up"});
  lab.ip(ns, {"addr", "add", address + "/24", "dev", a});
  // With this default route, outgoing traffic has `address` as its source, which lets a lookup of
  // the machine's LAN address find it.
  lab.ip(ns, {"route", "add", "default", "dev", a});
}

// A headless application in the namespace `ns`, over a temporary data folder, with the log and
// every event recorded. The runtime is held until setup has returned, so the state right after
// setup can be read before any start-up task has run.
class NetnsApp {
 public:
  explicit NetnsApp(const std::string& ns) : thread_(ns) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    // The recording log is in place before the runtime is created, so records from its start are
    // kept too. The headless shell is raised to debug while the rest stays at info.
    log::init(log::Filter::parse("info,quilltap_lib::shell::headless=debug"), sink_);
    // Created on the namespace thread because new threads inherit the network namespace of the
    // thread that starts them. Built on the test's own thread, the runtime would open its sockets
    // outside `ns`.
    runtime_ = thread_.run([] { return std::make_unique<http::Runtime>(2, 2); });
    services.runtime = runtime_.get();
    services.data_folder = dir_ / ".quilltap";
    services.clock = &clock_;
    // A fixed identity, so the device id in status texts, log lines and pairing links can be
    // written out in the tests.
    services.load_identity = [] {
      return presence::device_identity::LoadedIdentity{
          {"qt_win_0a1b2c3d", "2026-01-01T00:00:00+00:00"}, std::nullopt, std::nullopt};
    };
    // The name is fixed but the address lookup is the real one, so the reported address comes from
    // the interfaces of the namespace.
    services.presence = {[] { return std::string("Desk"); }, real_presence().lan_ip};
    // Finds nothing by default, which keeps the results independent of the agents installed on the
    // host. A case may replace this or another service, but must do so before start().
    services.detect_agents = [] { return std::vector<AgentEntry>{}; };
    services.lan_ports.assign(lan::http_server::kLanPorts.begin(),
                              lan::http_server::kLanPorts.end());
    services.folders = lan::lan_api::native_folder_browser();
    // Registered before setup can run, so no event of the start-up tasks is missed.
    shell_.listen(
        [this](std::string_view name, const json::Value& payload) { on_event(name, payload); });
  }

  ~NetnsApp() {
    // The order matters: exit lets the loop's run() return, only then can the loop thread be
    // joined, and the runtime is stopped once the loop no longer uses it.
    shell_.exit(0);
    // Not joinable when a case ends before start() has launched the loop.
    if (loop_.joinable()) {
      loop_.join();
    }
    runtime_->stop();
    // The recording sink goes with this object; later records go to standard error.
    log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }

  // Runs setup on the loop thread; returns once the state right after setup has been taken.
  ::testing::AssertionResult start() {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // Puts one waiting handler on the queue for each io thread. With all of them stuck in
    // gate.wait(), handlers that setup posts must queue behind until the gate opens. The shared
    // future is copied into each handler, so one set_value releases them all.
    for (std::size_t i = 0; i < runtime_->io_threads(); ++i) {
      boost::asio::post(runtime_->io(), [gate] { gate.wait(); });
    }
    std::promise<Result<void> > set_up;
    auto result = set_up.get_future();
    // The loop runs on a thread inside the namespace and goes on after start() returns, until the
    // destructor asks the shell to exit.
    loop_ = thread_.start([this, &set_up, &release] {
      exit_code_ = shell_.run([this, &set_up, &release](shell::Shell& shell) {
        auto done = setup_app(shell, services);
        // There is no core state if setup failed before storing it. The status text then stays
        // empty and start() reports the error.
        if (auto core = shell.state().try_state<CoreState>()) {
          status_after_setup_ = json::write_compact(build_status_json(*core, services.presence));
        }
        // Both snapshots must be taken before the gate opens, or a start-up task could already
        // have changed the status or added tray lines.
        journal_after_setup_ = shell_.journal();
        release.set_value();
        // The result goes two ways: to start(), which waits for it, and back to the shell through
        // the return value.
        set_up.set_value(done);
        return done;
      });
    });
    // Blocks until the loop thread has taken the snapshots and opened the gate.
    auto done = result.get();
    if (!done) {
      return ::testing::AssertionFailure() << done.error().message;
    }
    return ::testing::AssertionSuccess();
  }

  // Null until setup has stored the core state, so cases use it only after start() has succeeded.
  std::shared_ptr<CoreState> core() { return shell_.state().try_state<CoreState>(); }

  // Waits until the LAN API start and the discovery have both finished.
  ::testing::AssertionResult wait_started() {
    // The two tasks may finish in either order. Events are kept and never removed, so one that
    // came before the wait began still counts.
    return wait_until(
        [this] { return has_event("runtime-state-changed") && has_event("refresh-agents"); },
        "the start-up tasks", std::chrono::seconds(20));
  }

  bool has_event(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (const auto& [event, payload] : events_) {
      if (event == name) {
        return true;
      }
    }
    return false;
  }
  // Returns a copy made under the lock, since events may still arrive on other threads while the
  // caller searches the list.
  std::vector<std::pair<std::string, std::string> > events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The state of the agent list and default agent when "refresh-agents" arrived.
  std::string agents_at_refresh() {
    std::lock_guard lock(mutex_);
    return agents_at_refresh_;
  }
  // Built afresh at each call, unlike status_after_setup(), which returns the text saved while the
  // tasks were held.
  std::string status() {
    return json::write_compact(build_status_json(*core(), services.presence));
  }
  std::string log_text() const { return log_.str(); }
  bool logged(const std::string& level, const std::string& target, const std::string& text) {
    // Levels are padded to five characters ("INFO ").
    std::string padded = level;
    // "ERROR" already has five characters, and the max keeps a longer level from being cut. The
    // search below then looks for " INFO  quilltap_lib] text" with a line end, so `text` must be
    // the whole rest of the line and not just its beginning.
    padded.resize(std::max<std::size_t>(padded.size(), 5), ' ');
    return log_.str().find(" " + padded + " " + target + "] " + text + "\n") != std::string::npos;
  }

  NetnsThread& thread() { return thread_; }
  shell::HeadlessShell& shell() { return shell_; }
  const std::string& status_after_setup() const { return status_after_setup_; }
  const std::vector<std::string>& journal_after_setup() const { return journal_after_setup_; }

  AppServices services;

 private:
  // Runs on whichever thread emits the event, so the lock covers both the event list and the agent
  // summary.
  void on_event(std::string_view name, const json::Value& payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), json::write_compact(payload));
    if (name == "refresh-agents") {
      // Read inside the event itself, to show what a listener finds at that moment. A list filled
      // in only after the event would be caught here.
      if (auto core = shell_.state().try_state<CoreState>()) {
        std::string ids;
        for (const auto& agent : core->api.agents.get()) {
          // Gives for example "opencode- claude-code- codex+ pi- default codex", where "+" marks
          // an installed agent. An empty list leaves just "default opencode".
          ids += agent.id + (agent.installed ? "+ " : "- ");
        }
        agents_at_refresh_ = ids + "default " + core->api.default_agent.get();
      }
    }
  }

  // Members are destroyed from the bottom up, so the shell goes before the runtime, and both go
  // before the clock and the folder.
  testing_support::TempDir dir_;
  fakes::FakeClock clock_;
  // Declared before the sink that writes into it, so the stream outlives this object's hold on the
  // sink.
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
  NetnsThread thread_;
  std::unique_ptr<http::Runtime> runtime_;
  shell::HeadlessShell shell_;
  std::thread loop_;
  int exit_code_ = -1;
  std::string status_after_setup_;
  std::vector<std::string> journal_after_setup_;
  // Guards events_ and agents_at_refresh_, which the listener writes while the test thread reads.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string> > events_;
  std::string agents_at_refresh_;
};

// Holds TCP ports in a namespace from another process (with SO_REUSEADDR and SO_REUSEPORT, so
// only a listener that never sets SO_REUSEPORT is refused) until it is killed.
std::unique_ptr<BackgroundCommand> hold_ports(NetnsLab& lab, const std::string& ns,
                                              const std::vector<int>& ports) {
  // The sockets are kept in `held` because Python closes a socket once nothing refers to it.
  // "ready" is printed only after the last port listens, and flushed because output to a pipe is
  // buffered. The sleep then keeps the process, and so the ports, alive.
  std::string script =
      "import socket, sys, time\n"
      "held = []\n"
      "for port in sys.argv[1:]:\n"
      "    s = socket.socket()\n"
      "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
      "    s.bind(('0.0.0.0', int(port)))\n"
      "    s.listen()\n"
      "    held.append(s)\n"
      "print('ready', flush=True)\n"
      "time.sleep(600)\n";
  // With -c the script's argv[0] is "-c", so the ports added below begin at argv[1], where the
  // script starts reading.
  std::vector<std::string> args = {"/usr/bin/python3", "-c", script};
  for (int port : ports) {
    args.push_back(std::to_string(port));
  }
  auto holder = std::make_unique<BackgroundCommand>(lab.exec_args(ns, args));
  // Waiting here keeps the application from binding a port before the holder has it.
  EXPECT_TRUE(holder->wait_for_output("ready", std::chrono::seconds(20)));
  return holder;
}

// The complete status report with only the address, port, mDNS flag and state left open. The agent
// list is fixed as empty, so it fits only cases that keep the default detection.
std::string status_text(const std::string& lan_ip, int port, bool mdns, const char* state) {
  return R"({"activeAgentId":"opencode","activeConversationId":null,"agents":[],)"
         R"("defaultAgent":"opencode","deviceId":"qt_win_0a1b2c3d","host":"Desk","lanIp":")" +
         lan_ip + R"(","mdnsRunning":)" + (mdns ? "true" : "false") +
         R"(,"platform":"windows","port":)" + std::to_string(port) + R"(,"runtimeState":")" +
         state + R"(","session":null,"version":"0.1.0"})";
}

// Each case sets up a namespace, takes some ports, starts the application and compares the status
// twice: right after setup, while the tasks are held, and again once they have finished. The tray,
// the event, the log and real requests must then agree with that outcome.
TEST(StartHttpServer, PortTable) {
  QUILLTAP_REQUIRE_NETNS();
  struct Case {
    const char* what;
    std::vector<int> held;
    bool lan;  // a LAN interface (multicast-capable) in the namespace
    // When all four ports are held the status still shows 8787 and the LAN address, while the tray
    // shows port 0 and 0.0.0.0.
    int port;  // the port in the status report
    const char* state;
    const char* tray_status;
    const char* tray_port;
    const char* tray_ip;
    // Compared with the payload as JSON text, so the quotes belong to the expected value.
    const char* event;
    bool mdns;
    // The default leaves the choice of interface open and lets the other rows omit the field.
    // "qt-none" is an interface the case never creates, which makes the responder fail although
    // the LAN is there.
    std::optional<std::string> mdns_interface = std::nullopt;  // where the responder listens
  };
  const Case cases[] = {
      {"8787 free",
       {},
       true,
       8787,
       "online",
       "状态：在线",
       "端口：8787",
       "IP：192.0.2.10",
       R"("online")",
       true},
      {"8787 held: 8788",
       {8787},
       true,
       8788,
       "online",
       "状态：在线",
       "端口：8788",
       "IP：192.0.2.10",
       R"("online")",
       true},
      {"8787-8790 held: offline",
       {8787, 8788, 8789, 8790},
       true,
       8787,
       "offline",
       "状态：启动失败",
       "端口：0",
       "IP：0.0.0.0",
       R"("offline")",
       false},
      {"no LAN address: nothing announced",
       {},
       false,
       8787,
       "online",
       "状态：在线",
       "端口：8787",
       "IP：0.0.0.0",
       R"("online")",
       false},
      {"a responder that cannot start: mDNS fails",
       {},
       true,
       8787,
       "online",
       "状态：在线（mDNS 失败）",
       "端口：8787",
       "IP：192.0.2.10",
       R"("online")",
       false,
       "qt-none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NetnsLab lab;
    const std::string ns = lab.add_namespace();
    if (c.lan) {
      add_lan(lab, ns, "192.0.2.10");
    }
    // Filled before the application starts, so the ports are already taken when it tries them, and
    // declared before `app`, so they stay taken until it is gone.
    std::unique_ptr<BackgroundCommand> holder;
    if (!c.held.empty()) {
      holder = hold_ports(lab, ns, c.held);
    }
    NetnsApp app(ns);
    // Has to be set between construction and start(), because setup is handed the services when it
    // runs.
    app.services.mdns_transport.interface_name = c.mdns_interface;
    ASSERT_TRUE(app.start());
    const std::string lan_ip = c.lan ? "192.0.2.10" : "0.0.0.0";
    // The same in each case apart from the address: port 8787, no mDNS and "starting", since the
    // port search has not run yet.
    EXPECT_EQ(app.status_after_setup(), status_text(lan_ip, 8787, false, "starting"));
    ASSERT_TRUE(app.wait_started());
    EXPECT_EQ(app.status(), status_text(lan_ip, c.port, c.mdns, c.state));

    EXPECT_EQ(app.shell().tray_text("status"), c.tray_status);
    EXPECT_EQ(app.shell().tray_text("port_info"), c.tray_port);
    EXPECT_EQ(app.shell().tray_text("device_info"), "设备：Desk");
    EXPECT_EQ(app.shell().tray_text("ip_info"), c.tray_ip);
    const auto events = app.events();
    EXPECT_NE(std::find(events.begin(), events.end(),
                        std::pair<std::string, std::string>("runtime-state-changed", c.event)),
              events.end());

    const std::string http = "quilltap_lib::services::http_server";
    if (std::string(c.state) == "offline") {
      EXPECT_TRUE(app.logged("ERROR", "quilltap_lib",
                             "HTTP server failed: Failed to bind HTTP server on ports 8787-8790"))
          << app.log_text();
      EXPECT_FALSE(app.core()->server_task.get().has_value());
      // No port was bound, so the checks below, which need a listener, do not apply.
      continue;
    }
    const std::string port = std::to_string(c.port);
    EXPECT_TRUE(
        app.logged("INFO", http, "HTTP server bound to 0.0.0.0:" + port + " (port " + port + ")"))
        << app.log_text();
    EXPECT_TRUE(app.core()->server_task.get().has_value());
    // Three outcomes: announced, failed despite a LAN, or no address to announce. The last is
    // logged as information and not as an error, and the server is online in all three.
    if (c.mdns) {
      EXPECT_TRUE(app.logged("INFO", "quilltap_lib", "mDNS broadcasting started"));
    } else if (c.lan) {
      // Only the fixed beginning is compared, because the rest is the text of the underlying
      // error.
      EXPECT_NE(app.log_text().find("ERROR quilltap_lib] mDNS start failed: mDNS daemon error: "),
                std::string::npos)
          << app.log_text();
    } else {
      EXPECT_TRUE(app.logged("INFO", "quilltap_lib",
                             "no LAN address yet: nothing announced by mDNS until one exists"))
          << app.log_text();
      EXPECT_EQ(app.log_text().find("mDNS broadcasting"), std::string::npos) << app.log_text();
    }
    // The LAN API answers on the bound port inside the namespace; the status is open, the rest
    // is behind the token.
    const auto status = app.thread().run([&] {
      // Sent from the namespace thread, since loopback belongs to a namespace and the test's own
      // thread would reach a different one.
      return testing_support::http_request(static_cast<std::uint16_t>(c.port),
                                           testing_support::raw_request("GET", "/api/status"));
    });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200u);
    EXPECT_EQ(status->body, R"({"status":"online","host":"Desk","defaultAgent":"opencode",)"
                            R"("session":null})");
    const auto unauthorised = app.thread().run([&] {
      return testing_support::http_request(
          static_cast<std::uint16_t>(c.port),
          testing_support::raw_request("GET", "/api/folders/roots"));
    });
    ASSERT_TRUE(unauthorised);
    EXPECT_EQ(unauthorised->status, 401u);
    // Taken from the running application's pairing store. The same request that was just refused
    // with 401 must now succeed, so the token alone makes the difference.
    const std::string token = app.core()->api.pairing->token();
    const auto roots = app.thread().run([&] {
      return testing_support::http_request(
          static_cast<std::uint16_t>(c.port),
          testing_support::raw_request("GET", "/api/folders/roots",
                                       {{"Authorization", "Bearer " + token}}));
    });
    ASSERT_TRUE(roots);
    EXPECT_EQ(roots->status, 200u) << roots->body;
    EXPECT_NE(roots->body.find(R"("platform":"windows")"), std::string::npos) << roots->body;
  }
}

// The start-up tasks are held while the first journal is taken, so the exact list below holds
// setup's own tray lines and nothing from the LAN start.
TEST(SetupApp, OrderOfTheFirstLinesAndTheLogLines) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  add_lan(lab, ns, "192.0.2.10");
  NetnsApp app(ns);
  ASSERT_TRUE(app.start());
  // The tray is built before its lines are set; nothing else reached the outside during setup.
  EXPECT_EQ(app.journal_after_setup(), (std::vector<std::string>{
                                           "tray built",
                                           "tray status: 状态：正在启动…",
                                           "tray port_info: 端口：8787",
                                           "tray device_info: 设备：Desk",
                                           "tray ip_info: IP：192.0.2.10",
                                           "tray pairing_info: 配对码：—— 点击「显示配对码」",
                                       }));
  EXPECT_TRUE(app.logged("INFO", "quilltap_lib", "Device: Desk (qt_win_0a1b2c3d) on 192.0.2.10"))
      << app.log_text();
  // The duration between the two pieces changes from run to run, so the line is checked in two
  // parts.
  EXPECT_NE(app.log_text().find("INFO  quilltap_lib] setup completed in "), std::string::npos);
  EXPECT_NE(app.log_text().find("ms (agent discovery runs in background)\n"), std::string::npos);
  ASSERT_TRUE(app.wait_started());
  // The LAN start overwrote the status lines after setup's own.
  const auto journal = app.shell().journal();
  // Setup wrote six journal lines. The search below starts after them, so this must hold before
  // begin() + 6 is used.
  ASSERT_GT(journal.size(), 6u);
  EXPECT_NE(std::find(journal.begin() + 6, journal.end(), "tray status: 状态：在线"),
            journal.end());
  EXPECT_NE(app.core(), nullptr);
  // The data folder and its files are owner-only.
  EXPECT_EQ(
      std::filesystem::status(app.services.data_folder).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_all);
}

// With no agent or with opencode among those installed the default is opencode; with codex alone
// it moves to codex.
TEST(DiscoverAgents, DefaultAgentTable) {
  QUILLTAP_REQUIRE_NETNS();
  struct Case {
    const char* what;
    std::vector<AgentEntry> detected;
    const char* at_refresh;  // the list and default agent as "refresh-agents" finds them
    // Counts installed agents and not table rows: "codex only" lists four agents but logs 1.
    int installed;
  };
  const Case cases[] = {
      {"none installed", fake_agent_table({}), "opencode- claude-code- codex- pi- default opencode",
       0},
      {"codex only", fake_agent_table({"codex"}), "opencode- claude-code- codex+ pi- default codex",
       1},
      {"opencode and claude-code", fake_agent_table({"opencode", "claude-code"}),
       "opencode+ claude-code+ codex- pi- default opencode", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NetnsLab lab;
    // The namespace has no LAN, which discovery does not need. The server still comes online
    // without an address, so wait_started() gets both of its events.
    NetnsApp app(lab.add_namespace());
    // The table is copied into the function, which setup may call later from another thread.
    app.services.detect_agents = [agents = c.detected] { return agents; };
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.wait_started());
    EXPECT_EQ(app.agents_at_refresh(), c.at_refresh);
    EXPECT_NE(app.log_text().find("INFO  quilltap_lib] Discovered " + std::to_string(c.installed) +
                                  " installed agent(s) in "),
              std::string::npos)
        << app.log_text();
    // Every agent, installed or not, gets an idle terminal.
    auto core = app.core();
    // Waited for separately, because "refresh-agents" alone does not show that the terminals exist
    // yet. Four is the number of agents in the table, installed or not.
    ASSERT_TRUE(
        wait_until([&] { return core->terminals->snapshot().size() == 4; }, "four terminals"));
    for (const auto& terminal : core->terminals->snapshot()) {
      EXPECT_TRUE(terminal.output_lines.empty());
    }
  }
}

// The exception must stay inside the discovery task: "refresh-agents" still arrives, with an empty
// list and the default agent unchanged. If the event were lost, wait_started() would fail after
// its 20 seconds.
TEST(DiscoverAgents, AFailedDetectionGivesNoAgents) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  NetnsApp app(lab.add_namespace());
  app.services.detect_agents = []() -> std::vector<AgentEntry> {
    throw std::runtime_error("detection broke");
  };
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.wait_started());
  EXPECT_EQ(app.agents_at_refresh(), "default opencode");
  EXPECT_NE(app.log_text().find("Discovered 0 installed agent(s) in "), std::string::npos);
}

// Changes the address under a running application and builds the pairing info before and after, to
// show that the host is looked up at each call and not remembered from setup.
TEST(PairingInfoNetns, HostFollowsTheNetworkAndTheStatusLanIpWithIt) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  // The same steps as add_lan, written out because the name of the addressed end is needed again
  // when the address changes.
  const std::string a = lab.interface_name();
  const std::string b = lab.interface_name();
  lab.ip(ns, {"link", "add", a, "type", "veth", "peer", "name", b});
  lab.ip(ns, {"link", "set", a, "up"});
  lab.ip(ns, {"link", "set", b, "up"});
  lab.ip(ns, {"addr", "add", "192.0.2.10/24", "dev", a});
  lab.ip(ns, {"route", "add", "default", "dev", a});
  NetnsApp app(ns);
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.wait_started());
  auto core = app.core();
  // Run on the namespace thread, because the address lookup sees the interfaces of the thread that
  // makes it.
  auto info = app.thread().run([&] { return build_pairing_info(*core, app.services.presence); });
  EXPECT_EQ(info.host, "192.0.2.10");
  EXPECT_EQ(info.url,
            "quilltap://pair?host=192.0.2.10&port=8787&deviceId=qt_win_0a1b2c3d"
            "&name=Desk&osType=windows");

  lab.ip(ns, {"addr", "del", "192.0.2.10/24", "dev", a});
  lab.ip(ns, {"addr", "add", "198.51.100.20/24", "dev", a});
  // `replace` sets the default route whether or not the earlier one survived the removal of the
  // address.
  lab.ip(ns, {"route", "replace", "default", "dev", a});
  info = app.thread().run([&] { return build_pairing_info(*core, app.services.presence); });
  EXPECT_EQ(info.host, "198.51.100.20");
  // Building the pairing info also stored the new address, so the status has to be read after it.
  EXPECT_NE(app.status().find(R"("lanIp":"198.51.100.20")"), std::string::npos) << app.status();
  // The address of setup time stays in the LAN API's state.
  EXPECT_EQ(core->api.lan_ip, "192.0.2.10");
}
#endif

}  // namespace
}  // namespace quilltap::app
