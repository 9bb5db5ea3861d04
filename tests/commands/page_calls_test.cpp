/*
 * Sends calls as a page would and checks both the reply and what reached the window or the shell.
 * Application commands go through the dispatcher from whichever window they come, while names that
 * start with "plugin:" must first be granted to the calling window and then have a handler here.
 * Replies arrive through a callback, so the tests turn each one into a future and wait on it. The
 * last test covers the same path as the page sees it, with the reply as JSON text.
 */
#include "commands/page_calls.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "commands/command_harness.hpp"
#include "fakes/recording_window.hpp"
#include "shell/headless/headless_shell.hpp"

namespace quilltap::commands::page_calls {
namespace {

// The constructor body runs after all the members are initialised, so the window exists when it is
// registered as "main", although it is declared last.
class PageCalls : public ::testing::Test {
 protected:
  PageCalls() { shell.add_window_for_test("main", window); }

  // One call from the page of window `label`; the reply, or a failure after 10 s.
  Reply call(const std::string& name, const std::string& args = "{}",
             const std::string& label = "main") {
    // The callback shares ownership of the promise, so a reply that comes after the wait was given
    // up still finds a live promise instead of a dead local.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    page_calls::call(shell, *h.dispatcher, label, name, args,
                     [promise](Reply reply) { promise->set_value(std::move(reply)); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << name << " gave no reply";
      return {};
    }
    // A timeout returns an empty Reply above, because get() on a future that isn't ready would
    // block with no limit.
    return future.get();
  }

  testing_support::CommandHarness h;
  shell::HeadlessShell shell;
  std::shared_ptr<fakes::RecordingWindow> window = std::make_shared<fakes::RecordingWindow>();
};

TEST_F(PageCalls, ShellCommandsUnderThePermissionsAndTheRestThroughTheDispatcher) {
  struct Case {
    std::string name;
    std::string args;
    std::string label;
    Reply reply;
    std::vector<std::string> window_calls;
  };
  // The label "other" was never added to the shell. That makes no difference to
  // get_active_agent_id, but it turns the same close call from granted to refused. "not allowed by
  // ACL" means that the permission check stopped the call; "not found" means that it passed the
  // check and no handler took it.
  const Case cases[] = {
      {"get_active_agent_id", "{}", "main", ok_text("opencode"), {}},
      // The application's own commands need no grant, whatever the window.
      {"get_active_agent_id", "{}", "other", ok_text("opencode"), {}},
      {"no_such", "{}", "main", fail("Command no_such not found"), {}},
      {"plugin:window|minimize", R"({"label":"main"})", "main", ok_null(), {"minimize"}},
      {"plugin:window|toggle_maximize", "{}", "main", ok_null(), {"toggle_maximize"}},
      {"plugin:window|internal_toggle_maximize", "{}", "main", ok_null(), {"toggle_maximize"}},
      {"plugin:window|start_dragging", "{}", "main", ok_null(), {"start_dragging"}},
      {"plugin:window|close", "{}", "main", ok_null(), {"close"}},
      {"plugin:event|listen", R"({"event":"x","handler":1})", "main", ok_null(), {}},
      {"plugin:event|unlisten", R"({"event":"x","eventId":1})", "main", ok_null(), {}},
      {"plugin:window|hide",
       "{}",
       "main",
       fail("Command plugin:window|hide not allowed by ACL"),
       {}},
      {"plugin:window|maximize",
       "{}",
       "main",
       fail("Command plugin:window|maximize not allowed by ACL"),
       {}},
      {"plugin:shell|execute",
       "{}",
       "main",
       fail("Command plugin:shell|execute not allowed by ACL"),
       {}},
      {"plugin:window|close",
       "{}",
       "other",
       fail("Command plugin:window|close not allowed by ACL"),
       {}},
      // Granted, but no handler in this shell.
      {"plugin:path|join", "{}", "main", fail("Command plugin:path|join not found"), {}},
      {"plugin:webview|internal_toggle_devtools",
       "{}",
       "main",
       fail("Command plugin:webview|internal_toggle_devtools not found"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " from " + c.label);
    // One window records through the whole loop, so each case looks only at what was added since
    // it began. After the minimize case the list holds one entry, and the next case compares from
    // index 1, expecting just toggle_maximize.
    const auto before = window->calls().size();
    EXPECT_EQ(call(c.name, c.args, c.label), c.reply);
    const auto calls = window->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
              c.window_calls);
  }
}

TEST_F(PageCalls, OpenHandsOnlyLinksInTheScopeToTheShell) {
  EXPECT_EQ(call("plugin:shell|open", R"({"path":"https://example.com/docs"})"), ok_null());
  EXPECT_EQ(call("plugin:shell|open", R"({"path":"file:///etc/passwd"})"),
            fail("the address is outside the open scope"));
  // The js delimiter is needed because the text contains alert(1) followed by a quote, and that
  // pair would end a plain raw string early.
  EXPECT_EQ(call("plugin:shell|open", R"js({"path":"javascript:alert(1)"})js"),
            fail("the address is outside the open scope"));
  EXPECT_EQ(call("plugin:shell|open", "{}"),
            fail("invalid args `path` for command `plugin:shell|open`: missing field `path`"));
  // The journal may hold other kinds of entry, so only the "open " ones are kept. A single entry
  // after four calls shows that the refused addresses never got to the shell.
  std::vector<std::string> opened;
  for (const auto& entry : shell.journal()) {
    if (entry.starts_with("open ")) {
      opened.push_back(entry);
    }
  }
  EXPECT_EQ(opened, std::vector<std::string>{"open https://example.com/docs"});
}

TEST_F(PageCalls, WindowThatRefusesAndNoWindowAtAll) {
  // Registered under the label the fixture already used, so calls from "main" now meet the
  // refusing window.
  auto refusing = std::make_shared<fakes::RecordingWindow>(false);
  shell.add_window_for_test("main", refusing);
  EXPECT_EQ(call("plugin:window|minimize"), fail("the window refused plugin:window|minimize"));
  // Over the test bridge a headless shell has no window: the operation is answered all the same.
  shell::HeadlessShell bare;
  // The helper is tied to the fixture's shell, so this call is made directly. The promise is a
  // plain local captured by reference, and get() has no time limit: a lost reply would hang here.
  std::promise<Reply> promise;
  page_calls::call(bare, *h.dispatcher, "main", "plugin:window|close", "{}",
                   [&](Reply reply) { promise.set_value(std::move(reply)); });
  EXPECT_EQ(promise.get_future().get(), ok_null());
}

TEST_F(PageCalls, ThePageHandlerRepliesWithTheEnvelope) {
  const auto commands = page_commands(shell, h.dispatcher);
  const std::pair<shell::PageCall, std::string> cases[] = {
      {{"get_active_agent_id", "{}", "main"}, R"({"ok":"opencode"})"},
      {{"plugin:window|hide", "{}", "main"},
       R"({"err":"Command plugin:window|hide not allowed by ACL"})"},
      {{"get_conversation", R"({"conversationId":"conv_\"x"})", "main"},
       R"({"err":"conversation not found"})"},
  };
  for (const auto& [page_call, envelope] : cases) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    commands(page_call, [promise](std::string text) { promise->set_value(std::move(text)); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), envelope) << page_call.command;
  }
  // Quotes inside an error text must be escaped, or the envelope would no longer be valid JSON.
  EXPECT_EQ(reply_envelope(fail("a \"quoted\" text")), R"({"err":"a \"quoted\" text"})");
}

}  // namespace
}  // namespace quilltap::commands::page_calls
