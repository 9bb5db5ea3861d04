// The test bridge on loopback over the real dispatcher and a running headless shell.
#include "commands/test_bridge.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/tray.hpp"
#include "commands/command_harness.hpp"
#include "commands/running_shell.hpp"
#include "shell/assets.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/http_client.hpp"

namespace quilltap::commands::test_bridge {
namespace {

using testing_support::ClientResponse;
using testing_support::TestConnection;

// Longer than the 32 characters that the configuration asks for at least. The fixture passes it to
// the bridge directly, without the environment.
const std::string kToken = "0123456789abcdef0123456789abcdef-token";

// There are three outcomes: no token gives a success holding nothing, which means no bridge; a
// short token gives an error; a long enough one gives a configuration.
TEST(BridgeConfig, FromTheEnvironment) {
  platform::MapEnvironment environment;
  EXPECT_EQ(bridge_config(environment).value(), std::nullopt);
  // The limit is tested from both sides: 31 characters fail here and 32 pass below.
  environment.set("QUILLTAP_TEST_BRIDGE_TOKEN", std::string(31, 'x'));
  ASSERT_FALSE(bridge_config(environment).ok());
  EXPECT_EQ(bridge_config(environment).error().message,
            "QUILLTAP_TEST_BRIDGE_TOKEN must be at least 32 characters long");
  environment.set("QUILLTAP_TEST_BRIDGE_TOKEN", std::string(32, 'x'));
  auto config = bridge_config(environment);
  ASSERT_TRUE(config.ok() && config->has_value());
  // An unset port becomes 0, which lets the system pick a free one.
  EXPECT_EQ((*config)->port, 0);
  // The port must be a plain number from 0 to 65535 with nothing around it: 65536 is one too many,
  // "80x" has a rest and " 80" a leading space. The token set above stays valid, so only the port
  // decides.
  for (const auto& [port, ok] : std::vector<std::pair<std::string, bool>>{{"15999", true},
                                                                          {"0", true},
                                                                          {"65535", true},
                                                                          {"65536", false},
                                                                          {"-1", false},
                                                                          {"80x", false},
                                                                          {" 80", false}}) {
    environment.set("QUILLTAP_TEST_BRIDGE_PORT", port);
    EXPECT_EQ(bridge_config(environment).ok(), ok) << port;
  }
}

// A headless shell running on its own thread with its tray built, the bridge on a free port.
class Bridge : public ::testing::Test {
 protected:
  // The bridge is asked for port 0, so the real port is known only after the start and must be
  // read back from it. ASSERT_TRUE cannot be used here, since it returns from the function and a
  // constructor does not allow that.
  Bridge() {
    auto started = TestBridge::start(BridgeConfig{kToken, 0}, running.shell, running.h.dispatcher,
                                     running.h.runtime.executor());
    EXPECT_TRUE(started.ok());
    bridge = std::move(started).value();
    port = bridge->port();
  }

  // Stops the shell's thread while all members still exist. Afterwards they go in reverse order,
  // the bridge before the shell and the executor it was started with.
  ~Bridge() override { running.stop(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // One request with the given Host and headers.
  ClientResponse send(const std::string& method, const std::string& target,
                      std::vector<std::pair<std::string, std::string>> headers,
                      const std::string& body = "", std::string host_value = "") {
    return testing_support::send_request(port, method, target, headers, body,
                                         std::move(host_value));
  }
  // Sends the right token every time, so a failure comes from the command. The name goes into the
  // path as given, which lets a case pass it percent-encoded or raw.
  ClientResponse invoke(const std::string& command, const std::string& body = "") {
    return send("POST", "/invoke/" + command, {{"Authorization", "Bearer " + kToken}}, body);
  }

  // Must stay the first member: h and shell are references into it, and the bridge was started
  // with its parts.
  testing_support::RunningShell running;
  testing_support::CommandHarness& h = running.h;
  shell::HeadlessShell& shell = running.shell;
  std::shared_ptr<TestBridge> bridge;
  std::uint16_t port = 0;
};

// A command that fails still answers status 200; success and failure are told apart by the "ok" or
// "err" key in the body. An empty body counts as an object without arguments, so it works for
// get_active_agent_id and gives a missing field for clear_terminal.
TEST_F(Bridge, InvokeAnswersTheEnvelopeOfTheDispatcher) {
  struct Case {
    std::string command;
    std::string body;
    std::string reply;
  };
  // In the encoded names %5F stands for "_", %3A for ":" and %7C for "|". Names are
  // case-sensitive. A window command outside the permissions is refused by the ACL whether or not
  // it exists, while a command of the path plugin counts as not found.
  const Case cases[] = {
      {"get_active_agent_id", "", R"({"ok":"opencode"})"},
      {"get_active_agent_id", "{}", R"({"ok":"opencode"})"},
      {"clear_terminal", R"({"agentId":"x"})", R"({"ok":null})"},
      {"get_conversation", R"({"conversationId":"conv_x"})", R"({"err":"conversation not found"})"},
      {"clear_terminal", "",
       R"({"err":"invalid args `agentId` for command `clear_terminal`: missing field `agentId`"})"},
      {"no_such_command", "", R"({"err":"Command no_such_command not found"})"},
      {"Get_status", "", R"({"err":"Command Get_status not found"})"},
      // The name is percent-decoded.
      {"get%5Factive%5Fagent%5Fid", "", R"({"ok":"opencode"})"},
      {"plugin%3Awindow%7Cminimize", "", R"({"ok":null})"},
      {"plugin:window|start_dragging", "", R"({"ok":null})"},
      // The page's door: the main window's permissions decide the shell's own commands.
      {"plugin:window|maximize_everything", "",
       R"({"err":"Command plugin:window|maximize_everything not allowed by ACL"})"},
      {"plugin:window|hide", "", R"({"err":"Command plugin:window|hide not allowed by ACL"})"},
      {"plugin:path|join", "", R"({"err":"Command plugin:path|join not found"})"},
      {"plugin:event|listen", R"({"event":"terminal-updated","handler":1})", R"({"ok":null})"},
  };
  for (const auto& c : cases) {
    const auto reply = invoke(c.command, c.body);
    EXPECT_EQ(reply.status, 200u) << c.command;
    EXPECT_EQ(reply.body, c.reply) << c.command;
    // Without this header a browser does not let a page of another origin read the answer.
    EXPECT_FALSE(reply.has("access-control-allow-origin"));
  }
}

// Each refusal has its own status: 401 for the token, 421 for the Host, 403 for the Origin, 404
// for an unknown target. The Host and Origin cases on /invoke carry a valid token, so only the
// named header can be the cause.
TEST_F(Bridge, TokenHostAndOriginAreChecked) {
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // Empty leaves the request with its normal Host; any other text replaces it.
    std::string host;
    unsigned status;
  };
  const std::string bearer = "Bearer " + kToken;
  // The port belongs to the origin and is chosen anew for each bridge, so this has to be put
  // together at run time.
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const Case cases[] = {
      {"no token", "POST", "/invoke/get_status", {}, "", 401},
      {"wrong token", "POST", "/invoke/get_status", {{"Authorization", "Bearer nope"}}, "", 401},
      {"token one byte short",
       "POST",
       "/invoke/get_status",
       {{"Authorization", bearer.substr(0, bearer.size() - 1)}},
       "",
       401},
      {"token in the query is only for events",
       "POST",
       "/invoke/get_status?token=" + kToken,
       {},
       "",
       401},
      {"tray without token", "POST", "/tray/show", {}, "", 401},
      {"events without token", "GET", "/events", {}, "", 401},
      {"foreign host",
       "POST",
       "/invoke/get_status",
       {{"Authorization", bearer}},
       "evil.example:" + std::to_string(port),
       421},
      {"host without port",
       "POST",
       "/invoke/get_status",
       {{"Authorization", bearer}},
       "127.0.0.1",
       421},
      {"foreign host on the page", "GET", "/", {}, "evil.example", 421},
      {"foreign origin",
       "POST",
       "/invoke/get_status",
       {{"Authorization", bearer}, {"Origin", "http://evil.example"}},
       "",
       403},
      {"own origin",
       "POST",
       "/invoke/get_status",
       {{"Authorization", bearer}, {"Origin", own}},
       "",
       200},
      {"localhost",
       "POST",
       "/invoke/get_status",
       {{"Authorization", bearer}},
       "localhost:" + std::to_string(port),
       200},
      {"scheme in other case",
       "POST",
       "/invoke/get_status",
       {{"Authorization", "bearer " + kToken}},
       "",
       200},
      {"the page needs no token", "GET", "/", {}, "", 200},
      {"nor do its files", "GET", "/favicon.svg", {}, "", 200},
      {"a path that is no file of the page", "GET", "/nope.js", {}, "", 404},
      {"unknown tray item", "POST", "/tray/status", {{"Authorization", bearer}}, "", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.method, c.target, c.headers, "", c.host).status, c.status) << c.what;
  }
}

// The expected bytes and type come from find_asset for the same target, so the test holds when the
// page changes. The target with "?v=1" shows that a query does not get in the way of finding the
// file.
TEST_F(Bridge, ServesTheEmbeddedPageUnderThePolicy) {
  for (const std::string target : {"/", "/index.html?v=1", "/favicon.svg"}) {
    SCOPED_TRACE(target);
    const auto asset = shell::find_asset(target);
    ASSERT_TRUE(asset.has_value());
    const ClientResponse reply = send("GET", target, {});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, asset->bytes);
    // Asserted before the at() calls below, which throw when a header is absent.
    ASSERT_TRUE(reply.has("content-type") && reply.has("content-security-policy"));
    EXPECT_EQ(reply.headers.at("content-type"), asset->content_type);
    EXPECT_EQ(reply.headers.at("content-security-policy"), shell::kContentSecurityPolicy);
    EXPECT_FALSE(reply.has("access-control-allow-origin"));
  }
  // The page answers only to GET; another method on the same path counts as an unknown target.
  EXPECT_EQ(send("POST", "/", {}).status, 404u);
}

// The token travels in the query here because a browser's EventSource cannot set an Authorization
// header. The response never ends, so the test works on a raw connection instead of the
// one-request helper.
TEST_F(Bridge, EventsStreamFromConnectionInEmitOrder) {
  // Emitted with nobody connected. It must not turn up later, since the stream does not replay
  // earlier events.
  shell.emit_all("before", json::Value("not seen"));
  TestConnection stream(port);
  ASSERT_TRUE(stream.connected());
  ASSERT_TRUE(
      stream.send("GET /events?token=" + kToken + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
  std::string seen;
  // The headers must have arrived before anything is emitted: an event sent while the connection
  // is not yet listening would be lost and the test would fail by chance.
  ASSERT_TRUE(stream.read_until(seen, "\r\n\r\n")) << seen;
  EXPECT_NE(seen.find("content-type: text/event-stream"), std::string::npos) << seen;
  // The keys are given as b, a and arrive as a, b, because objects are written in byte order.
  shell.emit_all("first", json::Value{{"b", 1}, {"a", "x"}});
  shell.emit_all("second", nullptr);
  // Waits for the complete second event including its blank line. As events keep their order, the
  // first one must be in the text by then.
  ASSERT_TRUE(stream.read_until(seen, "event: second\ndata: null\n\n")) << seen;
  const auto first = seen.find("event: first\ndata: {\"a\":\"x\",\"b\":1}\n\n");
  ASSERT_NE(first, std::string::npos) << seen;
  EXPECT_LT(first, seen.find("event: second"));
  EXPECT_EQ(seen.find("not seen"), std::string::npos);
}

// The clicks are read straight after the reply with no waiting, so the test passes reliably only
// if the click was handled before the bridge answered.
TEST_F(Bridge, TrayClicksRunOnTheMainThreadBeforeTheAnswer) {
  const auto reply = send("POST", "/tray/show_pairing", {{"Authorization", "Bearer " + kToken}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(running.clicks(), std::vector<std::string>{"show_pairing"});
}

}  // namespace
}  // namespace quilltap::commands::test_bridge
