// The page server on loopback over the real dispatcher and a running headless shell, as the
// browser reaches it where the shell has no window.
#include "commands/page_server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/tray.hpp"
#include "commands/command_harness.hpp"
#include "commands/running_shell.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/http_client.hpp"

namespace quilltap::commands::page_server {
namespace {

using testing_support::ClientResponse;
using testing_support::TestConnection;

// A frame is an event line, a data line of compact JSON and an empty line that ends it; null data
// is still written out, as "data: null".
TEST(EventHub, FramesInEmitOrderAndASlowSubscriberIsClosed) {
  EXPECT_EQ(event_frame("conversations-changed", json::Value{{"id", "conv_1"}}),
            "event: conversations-changed\ndata: {\"id\":\"conv_1\"}\n\n");
  EXPECT_EQ(event_frame("refresh-agents", nullptr), "event: refresh-agents\ndata: null\n\n");
  // The context is never run, so nothing takes events away from a subscriber and each publish adds
  // to its backlog.
  boost::asio::io_context io;
  EventHub hub;
  auto slow = hub.subscribe(io.get_executor());
  EXPECT_EQ(hub.subscriber_count(), 1u);
  // Fills the backlog exactly to its limit, which must still be allowed. The one event published
  // after this loop is the first beyond it.
  for (std::size_t i = 0; i < kSubscriberBacklog; ++i) {
    hub.publish("e", json::Value(i));
  }
  EXPECT_FALSE(slow->closed()) << "10,000 waiting events are still kept";
  auto fresh = hub.subscribe(io.get_executor());
  // The same event closes the full subscriber and is merely the first one waiting for the fresh
  // one. The count goes from 1 to 2 with the second subscribe and back to 1 here, so a closed
  // subscriber is also dropped from the hub.
  hub.publish("e", json::Value("one more"));
  EXPECT_TRUE(slow->closed());
  EXPECT_FALSE(fresh->closed());
  EXPECT_EQ(hub.subscriber_count(), 1u);
}

// Sixty-four hex digits carry 4 bits each, 256 bits in all. Only lower case passes the digit
// check.
TEST(PageServerToken, SixtyFourHexDigitsNewAtEachCall) {
  const std::string first = new_token();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_NE(new_token(), first);
}

// A headless shell running on its own thread with its tray built, and a page server for a page in
// the browser on a free port.
class BrowserPage : public ::testing::Test {
 protected:
  // EXPECT is used because the fatal ASSERT macros return from the function, which a constructor
  // doesn't allow. The port is known only once the server has started, so it is read from the
  // server last.
  BrowserPage() {
    PageServerOptions options;
    options.token = token;
    options.name = "page server";
    options.page_host = page_calls::PageHost::kBrowser;
    auto started = PageServer::start(std::move(options), running.shell, running.h.dispatcher,
                                     running.h.runtime.executor());
    EXPECT_TRUE(started.ok());
    server = std::move(started).value();
    port = server->port();
  }

  // The destructor body runs before any member is destroyed, so the shell is stopped while the
  // server object still exists.
  ~BrowserPage() override { running.stop(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // An empty host_value stands for the server's own address: the cases that leave it empty pass
  // the host check, while a foreign name gets 421.
  ClientResponse send(const std::string& method, const std::string& target,
                      std::vector<std::pair<std::string, std::string>> headers,
                      std::string host_value = "") {
    return testing_support::send_request(port, method, target, headers, "", std::move(host_value));
  }

  // The order of these members matters. The references h and shell point into running, so they
  // must come after it, and server is destroyed before the shell and the dispatcher it was started
  // with.
  const std::string token = new_token();
  testing_support::RunningShell running;
  testing_support::CommandHarness& h = running.h;
  shell::HeadlessShell& shell = running.shell;
  std::shared_ptr<PageServer> server;
  std::uint16_t port = 0;
};

// Browsers don't send the part after # to the server, so the token stays out of the request line.
TEST_F(BrowserPage, AddressCarriesTheTokenInItsFragmentOnly) {
  EXPECT_EQ(server->page_address(),
            "http://127.0.0.1:" + std::to_string(port) + "/#token=" + token + "&window=none");
}

// Each status tells which check answered: 421 for the host, 403 for the origin, 401 for the token
// and 404 for an unknown path. The page itself needs no token but still has its host checked. A
// tray path gives 404 with or without a token, so the reply doesn't depend on the token there.
TEST_F(BrowserPage, OnlyThePageInvokeAndEventsWithTokenHostAndOriginChecks) {
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string host;
    unsigned status;
  };
  const std::string bearer = "Bearer " + token;
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const Case cases[] = {
      {"with the token", "POST", "/invoke/get_status", {{"Authorization", bearer}}, "", 200},
      {"no token", "POST", "/invoke/get_status", {}, "", 401},
      {"another token",
       "POST",
       "/invoke/get_status",
       {{"Authorization", "Bearer " + new_token()}},
       "",
       401},
      {"token in the query", "POST", "/invoke/get_status?token=" + token, {}, "", 401},
      {"events with the token in the query", "GET", "/events?token=" + token, {}, "", 401},
      {"events without token", "GET", "/events", {}, "", 401},
      {"no tray route, even with the token",
       "POST",
       "/tray/show",
       {{"Authorization", bearer}},
       "",
       404},
      {"no tray route without it", "POST", "/tray/quit", {}, "", 404},
      {"foreign host",
       "POST",
       "/invoke/get_status",
       {{"Authorization", bearer}},
       "evil.example:" + std::to_string(port),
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
      {"the page needs no token", "GET", "/", {}, "", 200},
      {"a path that is no file of the page", "GET", "/nope.js", {}, "", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.method, c.target, c.headers, c.host).status, c.status) << c.what;
  }
  // A 404 alone wouldn't prove that nothing happened, so the clicks on the tray are checked too.
  EXPECT_TRUE(running.clicks().empty()) << "a tray item was clicked";
}

// A command that fails still answers with status 200; the failure is in the "err" member of the
// body. The hide case shows that permissions are looked at before the missing window, since it
// gets the ACL text and not the one about the browser.
TEST_F(BrowserPage, WindowCommandsAnswerThatThereIsNoWindow) {
  struct Case {
    std::string command;
    std::string reply;
  };
  const std::string no_window =
      R"({"err":"the page has no window of its own: it is open in the browser"})";
  const Case cases[] = {
      {"plugin:window|minimize", no_window},
      {"plugin:window|toggle_maximize", no_window},
      {"plugin:window|internal_toggle_maximize", no_window},
      {"plugin:window|start_dragging", no_window},
      {"plugin:window|close", no_window},
      // What the main window's permissions refuse stays refused; the rest is unchanged.
      {"plugin:window|hide", R"({"err":"Command plugin:window|hide not allowed by ACL"})"},
      {"plugin:event|listen", R"({"ok":null})"},
      {"get_active_agent_id", R"({"ok":"opencode"})"},
  };
  for (const auto& c : cases) {
    const auto reply = send("POST", "/invoke/" + c.command, {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(reply.status, 200u) << c.command;
    EXPECT_EQ(reply.body, c.reply) << c.command;
  }
}

TEST_F(BrowserPage, EventsStreamWithTheBearerToken) {
  // The event response stays open, so the test uses a raw connection and reads up to a marker
  // instead of waiting for an end.
  TestConnection stream(port);
  ASSERT_TRUE(stream.connected());
  ASSERT_TRUE(stream.send("GET /events HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
                          token + "\r\n\r\n"));
  std::string seen;
  // Reading the response head first makes sure that the stream has begun before the event is
  // emitted. The text read so far stays in seen, which the later checks search again.
  ASSERT_TRUE(stream.read_until(seen, "\r\n\r\n")) << seen;
  EXPECT_NE(seen.find("content-type: text/event-stream"), std::string::npos) << seen;
  shell.emit_all("refresh-agents", nullptr);
  EXPECT_TRUE(stream.read_until(seen, "event: refresh-agents\ndata: null\n\n")) << seen;
}

}  // namespace
}  // namespace quilltap::commands::page_server
