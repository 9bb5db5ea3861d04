/*
 * Checks how a command name and its argument text become exactly one reply. Most tests put small
 * commands into a table and give it to the harness, whose dispatcher looks up the name, runs the
 * body where its placement says and passes the reply to a callback. Bodies run inline, on the
 * blocking pool or on job threads, and the tests hold some of them open to show that one kind does
 * not stall another. Faults and dropped calls must still be answered, which `ReplyGuard` does by
 * answering when it is destroyed unanswered. The rest pins down the decoder's messages, the set of
 * real commands and the JSON form of results.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "commands/command_harness.hpp"
#include "http/listener.hpp"
#include "http/replies.hpp"
#include "json/record.hpp"
#include "records/model_provider.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"

namespace quilltap::commands {
namespace {

using testing_support::CommandHarness;
using testing_support::wait_until;

// One command per argument kind, each answering what it decoded.
CommandTable kind_table() {
  CommandTable table;
  // In this table each entry has `true` as its second field and a body that reads arguments; the
  // tables further down pass `false` with bodies that ignore them.
  table["text"] = {Placement::kInline, true, [](const CallArgs& a, const CallContext&) {
                     auto v = a.required_text("value");
                     return v ? ok_text(*v) : fail(v.error().message);
                   }};
  table["opt_text"] = {Placement::kInline, true, [](const CallArgs& a, const CallContext&) {
                         auto v = a.optional_text("value");
                         // Three outcomes from two layers: no result means decoding failed, a
                         // result holding an empty optional means the value was absent or null,
                         // and otherwise the second dereference gives the text.
                         return !v ? fail(v.error().message) : *v ? ok_text(**v) : ok_null();
                       }};
  table["flag"] = {Placement::kInline, true, [](const CallArgs& a, const CallContext&) {
                     auto v = a.flag("value");
                     // Testing `v` asks whether decoding worked, not whether the flag is set: a
                     // decoded false still takes the first branch and answers "false".
                     return v ? ok_json(*v ? "true" : "false") : fail(v.error().message);
                   }};
  table["opt_flag"] = {
      Placement::kInline, true, [](const CallArgs& a, const CallContext&) {
        auto v = a.optional_flag("value");
        // The same two layers as the optional text, with a third question for the flag itself, so
        // a given false stays apart from an absent value.
        return !v ? fail(v.error().message) : *v ? ok_json(**v ? "true" : "false") : ok_null();
      }};
  table["port"] = {Placement::kInline, true, [](const CallArgs& a, const CallContext&) {
                     auto v = a.port("value");
                     // Answered as a bare JSON number, so 65535 comes back without quotes.
                     return v ? ok_json(std::to_string(*v)) : fail(v.error().message);
                   }};
  table["record"] = {Placement::kInline, true, [](const CallArgs& a, const CallContext&) {
                       // The key here is `provider`, unlike the `value` of the single-argument
                       // commands, so the expected error has to name it.
                       auto v = a.record<records::ModelProviderConfig>("provider");
                       return v ? ok_json(json::write_compact(*v)) : fail(v.error().message);
                     }};
  // Two arguments: the first failure ends the call, the second is then not looked at.
  table["pair"] = {Placement::kInline, true, [](const CallArgs& a, const CallContext&) {
                     auto first = a.required_text("first");
                     if (!first) {
                       return fail(first.error().message);
                     }
                     auto second = a.flag("second");
                     return second ? ok_text(*first) : fail(second.error().message);
                   }};
  return table;
}

// Builds the full expected error, so the table holds only its last part. For key `value` and
// command `flag` the text starts with: invalid args `value` for command `flag`:
std::string args_error(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(message);
}

TEST(Dispatcher, ArgumentKindsDecodeWithTheReaderMessages) {
  CommandHarness h(kind_table());
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    std::string text;  // the JSON result, or the reader message after the common prefix
  };
  // Some edges are easy to miss. A port must be written as an integer from 0 to 65535, so 1.0
  // fails for its type while 65536 fails for its value. A record may also come as a sequence,
  // filled by position: ["p1","codex"] sets `id` and `agentId`, and the other fields take their
  // defaults. A repeated key fails inside the record but not at the top level, where the later
  // `provider` wins.
  const Case cases[] = {
      // required text
      {"text", "{}", false, "missing field `value`"},
      {"text", R"({"value":null})", false, "invalid type: null, expected a string"},
      {"text", R"({"value":5})", false, "invalid type: integer `5`, expected a string"},
      {"text", R"({"value":["a"]})", false, "invalid type: sequence, expected a string"},
      {"text", R"({"value":""})", true, R"("")"},
      {"text", R"({"value":"a\"b"})", true, R"("a\"b")"},
      // optional text
      {"opt_text", "{}", true, "null"},
      {"opt_text", R"({"value":null})", true, "null"},
      {"opt_text", R"({"value":true})", false, "invalid type: boolean `true`, expected a string"},
      {"opt_text", R"({"value":"x"})", true, R"("x")"},
      // flag
      {"flag", "{}", false, "missing field `value`"},
      {"flag", R"({"value":null})", false, "invalid type: null, expected a boolean"},
      {"flag", R"({"value":"x"})", false, R"(invalid type: string "x", expected a boolean)"},
      {"flag", R"({"value":1})", false, "invalid type: integer `1`, expected a boolean"},
      {"flag", R"({"value":false})", true, "false"},
      // optional flag: absent and null are both none
      {"opt_flag", "{}", true, "null"},
      {"opt_flag", R"({"value":null})", true, "null"},
      {"opt_flag", R"({"value":false})", true, "false"},
      {"opt_flag", R"({"value":"x"})", false, R"(invalid type: string "x", expected a boolean)"},
      // port
      {"port", R"({"value":0})", true, "0"},
      {"port", R"({"value":65535})", true, "65535"},
      {"port", R"({"value":65536})", false, "invalid value: integer `65536`, expected u16"},
      {"port", R"({"value":70000})", false, "invalid value: integer `70000`, expected u16"},
      {"port", R"({"value":-1})", false, "invalid value: integer `-1`, expected u16"},
      {"port", R"({"value":8.5})", false, "invalid type: floating point `8.5`, expected u16"},
      {"port", R"({"value":1.0})", false, "invalid type: floating point `1.0`, expected u16"},
      {"port", R"({"value":"15721"})", false, R"(invalid type: string "15721", expected u16)"},
      {"port", R"({"value":null})", false, "invalid type: null, expected u16"},
      {"port", "{}", false, "missing field `value`"},
      // record: from its own text, so a repeated declared key fails it
      {"record", "{}", false, "missing field `provider`"},
      {"record", R"({"provider":null})", false,
       "invalid type: null, expected struct ModelProviderConfig"},
      {"record", R"({"provider":5})", false,
       "invalid type: integer `5`, expected struct ModelProviderConfig"},
      {"record", R"({"provider":{"id":"a","id":"b"}})", false, "duplicate field `id`"},
      {"record", R"({"provider":{"apiFormat":"openai"}})", false,
       "unknown variant `openai`, expected one of `anthropic`, `openai_chat`, "
       "`openai_responses`"},
      {"record", R"({"provider":{"sortIndex":-2}})", false,
       "invalid value: integer `-2`, expected usize"},
      {"record", R"({"provider":["p1","codex"]})", true,
       R"({"id":"p1","agentId":"codex","name":"","baseUrl":"","apiKey":"","apiFormat":"anthropic",)"
       R"("authStyle":"auto","isFullUrl":false,"model":null,"notes":null,"createdAtMs":0,)"
       R"("sortIndex":0})"},
      // the last of a repeated top-level key counts, as in the value reader
      {"record", R"({"provider":{"id":"old"},"provider":{"id":"new","name":"N"}})", true,
       R"({"id":"new","agentId":"","name":"N","baseUrl":"","apiKey":"","apiFormat":"anthropic",)"
       R"("authStyle":"auto","isFullUrl":false,"model":null,"notes":null,"createdAtMs":0,)"
       R"("sortIndex":0})"},
      // undeclared keys and a `core` key are ignored; an empty text is {}
      {"text", R"({"core":{"x":1},"value":"v","other":[1,2]})", true, R"("v")"},
      {"opt_text", "", true, "null"},
      {"opt_text", " \n", true, "null"},
      // decoding order: the first failing argument names itself, the rest is not looked at
      {"pair", R"({"second":"not a flag"})", false, "missing field `first`"},
      {"pair", R"({"first":"a","second":"no"})", false,
       R"(invalid type: string "no", expected a boolean)"},
      {"pair", R"({"first":"a","second":true})", true, R"("a")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const Reply reply = h.call(c.command, c.args);
    // Finds the argument the error must name. For `pair` it depends on the text sent: without a
    // "first" member that argument fails, and with one the failure can only come from `second`.
    const std::string key =
        std::string(c.command) == "record" ? "provider"
        : std::string(c.command) == "pair"
            ? (std::string(c.args).find("\"first\"") == std::string::npos ? "first" : "second")
            : "value";
    // Successful cases compare with the result as it stands; failing ones are first wrapped in the
    // common prefix.
    EXPECT_EQ(reply, (Reply{c.ok, c.ok ? c.text : args_error(key, c.command, c.text)}));
  }
}

TEST(Dispatcher, ArgumentTextThatIsNoObjectFailsTheFirstArgument) {
  CommandHarness h(kind_table());
  const std::string prefix = "invalid args `value` for command `text`: ";
  // Well-formed JSON that is not an object is only found out when an argument is read, so the
  // message names the first argument asked for.
  EXPECT_EQ(h.err("text", "[1]"), prefix + "invalid type: sequence, expected a map");
  EXPECT_EQ(h.err("text", "\"v\""), prefix + R"(invalid type: string "v", expected a map)");
  // The text stops right after the colon, so the reader reaches the end while it still expects a
  // value. The column is left out of the comparison.
  const std::string broken = h.err("text", R"({"value":)");
  EXPECT_TRUE(broken.starts_with(prefix + "EOF while parsing a value at line 1 column")) << broken;
  // A command that takes nothing from the call never looks at the text.
  CommandHarness real;
  EXPECT_TRUE(real.call("get_terminal_state", "not json").ok);
}

TEST(Dispatcher, NamesMatchExactlyAndWholly) {
  CommandHarness h;
  // Shows first that the exact name works, so the refusals below come from the spelling.
  EXPECT_TRUE(h.call("get_status").ok);
  for (const char* name : {"Get_status", "get_status ", " get_status", "get_", "get_statuss",
                           "GET_STATUS", "", "nope"}) {
    // For an unknown name `dispatch` returns false and leaves the callback alone. The caller then
    // has to answer, and `unknown_command_text` below gives the words for it.
    EXPECT_FALSE(h.dispatcher->dispatch(name, "{}", [](Reply) {
      ADD_FAILURE() << "an unknown name must not be answered by the dispatcher";
    })) << name;
  }
  EXPECT_EQ(unknown_command_text("Get_status"), "Command Get_status not found");
}

TEST(Dispatcher, TheCommandsOfTheDesktopGroupsAreAllThere) {
  CommandHarness h;
  for (const char* name : {"get_status",
                           "get_lan_ip",
                           "get_port",
                           "get_pairing_info",
                           "reveal_pairing_code",
                           "regenerate_pairing_code",
                           "get_approval_mode",
                           "set_approval_mode",
                           "send_command",
                           "get_terminal_state",
                           "clear_terminal",
                           "list_conversations",
                           "get_conversation",
                           "activate_conversation",
                           "rename_conversation",
                           "set_conversation_archived",
                           "delete_conversation",
                           "toggle_pin_conversation",
                           "set_conversation_workdir",
                           "set_conversation_approval_mode",
                           "set_conversation_model",
                           "get_agents",
                           "set_default_agent",
                           "get_active_agent_id",
                           "switch_active_agent",
                           "get_agent_models",
                           "set_default_model",
                           "get_agent_workdir",
                           "set_agent_workdir",
                           "browse_roots",
                           "browse_folder",
                           "get_claude_provider",
                           "save_claude_provider",
                           "delete_claude_provider",
                           "get_opencode_providers",
                           "save_opencode_provider",
                           "delete_opencode_provider",
                           "get_codex_providers",
                           "save_codex_provider",
                           "delete_codex_provider",
                           "activate_codex_provider",
                           "get_pi_providers",
                           "save_pi_provider",
                           "delete_pi_provider",
                           "activate_pi_provider",
                           "get_model_providers",
                           "save_model_provider",
                           "delete_model_provider",
                           "switch_model_provider",
                           "get_provider_catalog",
                           "fetch_provider_models",
                           "set_model_proxy",
                           "set_model_failover",
                           "get_cli_takeover",
                           "set_cli_takeover",
                           "check_environment",
                           "get_node_versions",
                           "installed_node_versions",
                           "install_nvm",
                           "install_node",
                           "install_agent_cli",
                           "update_agent_cli",
                           "switch_node_default"}) {
    EXPECT_TRUE(h.dispatcher->has(name)) << name;
  }
  // The list above has 63 different names, so its checks and this size together fix the exact set.
  // Adding or removing a command means changing both.
  EXPECT_EQ(command_table().size(), 63u);
}

// Holds every call until released (or 10 s pass, so a failing test cannot hang).
struct Gate {
  // Guards `started` and `released`; the condition variable signals changes of either.
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool released = false;

  // Counts the call before it waits, so `count` can reach the full number while every call is
  // still held. Waiting gives up the lock, which lets the next call in.
  void enter() {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    // The condition is tested before sleeping, so a call that enters after the release passes
    // straight through.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
  }
  // Opens the gate for good: `released` is never set back to false.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex);
    return started;
  }
};

TEST(Dispatcher, BlockingCallsRunTogetherOffTheIoThreads) {
  // Shared with the command body, so the gate lives for as long as the table entry that uses it.
  auto gate = std::make_shared<Gate>();
  CommandTable table;
  table["hold"] = {Placement::kBlocking, false, [gate](const CallArgs&, const CallContext&) {
                     gate->enter();
                     return ok_null();
                   }};
  table["ping"] = {Placement::kInline, false,
                   [](const CallArgs&, const CallContext&) { return ok_text("pong"); }};
  CommandHarness h(std::move(table));
  // The test rests on this number: three held calls could not all start if they ran on two I/O
  // threads, and the request and the ping would then find no free thread.
  ASSERT_EQ(h.runtime.io_threads(), 2u);

  // A server on the same runtime, standing for the LAN API.
  const std::uint16_t any[] = {0};
  // Port 0 lets the system pick a free port, so the test does not clash with other listeners.
  auto acceptor = http::bind_first_free(h.runtime.executor(), "127.0.0.1", any);
  ASSERT_TRUE(acceptor.ok());
  // Read before the acceptor is moved into the server below, because the moved-from object can no
  // longer be asked.
  const std::uint16_t port = acceptor->local_endpoint().port();
  boost::asio::co_spawn(
      h.runtime.executor(),
      http::serve(std::move(*acceptor),
                  std::make_shared<const http::Handler>(
                      [](http::Request&) -> boost::asio::awaitable<http::Response> {
                        co_return http::text_reply(200, "served");
                      }),
                  {}),
      boost::asio::detached);

  // More calls of one command than there are I/O threads: all of them start.
  constexpr int kCalls = 3;
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < kCalls; ++i) {
    // The callback shares ownership of the promise, because the reply comes long after this round
    // of the loop has ended.
    auto promise = std::make_shared<std::promise<Reply>>();
    replies.push_back(promise->get_future());
    ASSERT_TRUE(
        h.dispatcher->dispatch("hold", "{}", [promise](Reply r) { promise->set_value(r); }));
  }
  // Without this wait the checks below could pass before the calls had taken their threads and
  // would prove nothing.
  EXPECT_TRUE(wait_until([&] { return gate->count() == kCalls; }, "every held call to start"));
  // While they hold, the I/O threads still serve a request and another command.
  const auto served = testing_support::http_request(port, testing_support::raw_request("GET", "/"));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->body, "served");
  EXPECT_EQ(h.call("ping"), ok_text("pong"));
  // Has to come before the replies are collected; until then each call stays inside the gate.
  gate->release();
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reply.get(), ok_null());
  }
}

TEST(Dispatcher, EveryCallIsAnsweredOnceEvenWhenItsBodyFails) {
  CommandTable table;
  table["throw_inline"] = {Placement::kInline, false, [](const CallArgs&, const CallContext&) {
                             throw std::runtime_error("inline fault");
                             // Never reached, but it gives the lambda its `Reply` return type; the
                             // two bodies below name that type instead.
                             return ok_null();
                           }};
  table["throw_blocking"] = {Placement::kBlocking, false,
                             [](const CallArgs&, const CallContext&) -> Reply {
                               throw std::runtime_error("blocking fault");
                             }};
  table["throw_environment"] = {Placement::kEnvironment, false,
                                [](const CallArgs&, const CallContext&) -> Reply {
                                  throw std::runtime_error("worker panicked");
                                }};
  table["environment"] = {Placement::kEnvironment, false,
                          [](const CallArgs&, const CallContext&) { return ok_text("done"); }};
  CommandHarness h(std::move(table));
  // For inline and blocking bodies the exception's own text is not passed on to the caller. An
  // environment body is different: its text is kept, after "join error: ".
  EXPECT_EQ(h.call("throw_inline"), fail("internal error"));
  EXPECT_EQ(h.call("throw_blocking"), fail("internal error"));
  EXPECT_EQ(h.call("throw_environment"), fail("join error: worker panicked"));
  EXPECT_EQ(h.call("environment"), ok_text("done"));
}

// Long environment work holds job threads of its own: with every job thread taken, a blocking
// body still answers, a start beyond the limit is refused at once, and the held jobs answer once
// they are let go.
TEST(Dispatcher, EnvironmentBodiesNeverHoldTheBlockingPool) {
  // The body below captures these locals by reference. They are declared ahead of the harness and
  // so are destroyed after it, when its runtime has been stopped.
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool released = false;
  CommandTable table;
  table["hold"] = {Placement::kEnvironment, false, [&](const CallArgs&, const CallContext&) {
                     std::unique_lock lock(mutex);
                     ++started;
                     changed.notify_all();
                     // Keeps the job thread until `released` is set, so all the jobs stay held
                     // during the checks in the middle.
                     changed.wait(lock, [&] { return released; });
                     return ok_text("held");
                   }};
  table["blocking"] = {Placement::kBlocking, false,
                       [](const CallArgs&, const CallContext&) { return ok_text("blocking"); }};
  CommandHarness h(std::move(table));
  const std::size_t limit = h.runtime.job_threads().limit();
  // Pins the limit, because the refusal text checked below spells out the number 16.
  ASSERT_EQ(limit, 16u);
  std::vector<std::future<Reply>> held;
  for (std::size_t i = 0; i < limit; ++i) {
    auto promise = std::make_shared<std::promise<Reply>>();
    held.push_back(promise->get_future());
    ASSERT_TRUE(
        h.dispatcher->dispatch("hold", "{}", [promise](Reply r) { promise->set_value(r); }));
  }
  {
    std::unique_lock lock(mutex);
    // All 16 must be running first; otherwise the next `hold` might still find a free thread and
    // be held as well.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return started == static_cast<int>(limit); }));
  }
  EXPECT_EQ(h.call("blocking"), ok_text("blocking"));
  // The 17th job. It is refused and not queued: a queued one would stay unanswered while the
  // others are held, and the harness would report a missing reply.
  EXPECT_EQ(h.call("hold"), fail(too_many_jobs_text(limit)));
  EXPECT_EQ(too_many_jobs_text(limit),
            "too many set-up jobs are running (at most 16 at once); try again when one has ended");
  {
    std::lock_guard lock(mutex);
    // Set under the lock that the waiting bodies test it with, so none of them can miss the change
    // and sleep on.
    released = true;
    changed.notify_all();
  }
  for (auto& reply : held) {
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reply.get(), ok_text("held"));
  }
  // A reply shows that the body has finished, not that its thread has been given back, so the
  // count is read only after the job threads are idle.
  h.runtime.job_threads().wait_idle();
  EXPECT_EQ(h.runtime.job_threads().running(), 0u);
  // `released` is still true, so this body returns at once instead of holding.
  EXPECT_EQ(h.call("hold"), ok_text("held")) << "an ended job gives its thread back";
}

TEST(Dispatcher, ACallDroppedByAStoppedRuntimeIsStillAnswered) {
  // Held by pointer so that the test can destroy the runtime in the middle, while the callback and
  // its promise still exist.
  auto runtime = std::make_unique<http::Runtime>(1, 1);
  CommandTable table;
  table["never"] = {Placement::kInline, false,
                    [](const CallArgs&, const CallContext&) { return ok_text("ran"); }};
  // Built without the harness, with an empty core and application handle; the one command uses
  // neither.
  Dispatcher dispatcher(Core{}, AppHandle{}, runtime->executor(),
                        runtime->blocking_pool().get_executor(), runtime->job_threads(),
                        std::move(table));
  // Stopped before the call is made, so the task is queued with nothing left to run it.
  runtime->stop();
  std::promise<Reply> promise;
  auto future = promise.get_future();
  // True only means that the name is known, not that the body will run.
  ASSERT_TRUE(dispatcher.dispatch("never", "{}", [&](Reply r) { promise.set_value(r); }));
  runtime.reset();  // the queued task is destroyed unrun
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The answer is the guard's and not "ran", so the body was dropped without being run.
  EXPECT_EQ(future.get(), fail("internal error"));
}

TEST(ReplyGuard, AnswersOnceAndInternalErrorWhenDroppedUnanswered) {
  std::vector<Reply> seen;
  {
    ReplyGuard guard([&](Reply r) { seen.push_back(r); });
    guard.answer(ok_null());
    // Ignored: the guard has already given its one answer.
    guard.answer(fail("second"));
  }
  // Checked after the guard is gone, so an extra answer from its destructor would show up here as
  // well.
  EXPECT_EQ(seen, std::vector<Reply>{ok_null()});
  seen.clear();
  {
    ReplyGuard guard([&](Reply r) { seen.push_back(r); });
    // Moving hands over the duty to answer. Both guards are destroyed at the end of the block, yet
    // only one internal error is seen, so the emptied one stays silent.
    ReplyGuard moved(std::move(guard));
  }
  EXPECT_EQ(seen, std::vector<Reply>{fail("internal error")});
}

TEST(Replies, ResultsAreCompactJson) {
  json::Value value = json::Value::object();
  value["z"] = 1;
  value["a"] = json::Value::array({"x\ty", nullptr});
  // `z` was set first but `a` is written first, so the order of insertion is not kept. The tab
  // inside the text comes out as the two characters \t, and there are no blanks between members.
  EXPECT_EQ(ok_value(value).text, R"({"a":["x\ty",null],"z":1})");
  EXPECT_EQ(ok_text("中/\x01").text, "\"中/\\u0001\"");
  EXPECT_EQ(ok_null().text, "null");
}

}  // namespace
}  // namespace quilltap::commands
