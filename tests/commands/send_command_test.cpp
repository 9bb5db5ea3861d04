// send_command end to end: the dispatcher, the shared pipeline and a real run of a fake agent.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <regex>
#include <sstream>

#include "commands/command_harness.hpp"
#include "fakes/fake_agent_scripts.hpp"
#include "log/log.hpp"
#include "platform/utf8_path.hpp"
#include "support/json_text.hpp"
#include "support/wait.hpp"

namespace quilltap::commands {
namespace {

using Events = std::vector<fakes::RecordingEvents::Event>;
using testing_support::CommandHarness;
using testing_support::wait_until;

// The payload a conversations-changed event is expected to carry. The id is pasted in without JSON
// escaping, which suits ids such as conv_0123abcd that hold nothing to escape.
std::string changed(const std::string& id) { return R"({"id":")" + id + R"("})"; }

// A reply is JSON text, so an id arrives with its quotes. The tests need the bare string for store
// lookups, and this works only on a reply that is a JSON string.
std::string unquote(const std::string& json_text) {
  return json::parse_value(json_text).value().get<std::string>();
}

// Sets the agent list to one entry that points at the given script. The id "opencode" is the one
// the tests later expect as the conversation's agent_id and use to find the terminal.
void install_agent(CommandHarness& h, const std::filesystem::path& executable) {
  h.api().agents.set(
      {{"opencode", "OpenCode", platform::path_to_utf8(executable), "1.0", true, true}});
}

TEST(SendCommand, NewChatBecomesAConversationAndTheAgentReplies) {
  CommandHarness h;
  install_agent(h, fakes::write_replying_agent(h.f.api.dir / "bin"));
  // The approval gate is not applied on this path, whatever the global mode.
  EXPECT_TRUE(h.api().approvals->change_approval_mode(records::ApprovalMode::kAskAll));
  // The folder is sent with two spaces on either side and must be stored without them. It goes
  // through json_quoted because a Windows path holds backslashes, which JSON needs escaped.
  const std::string folder = platform::path_to_utf8(h.f.api.dir / "work");
  std::filesystem::create_directories(h.f.api.dir / "work");

  // The sink keeps a reference to this stream, so the stream has to outlive the sink's use as the
  // log target. The second log::init below ends that use before the text is read and the stream is
  // destroyed.
  std::ostringstream log_text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  log::init(log::Filter::parse("quilltap_lib=info"), sink);
  // Only the outer whitespace of the text is dropped: "  fix  it \n" becomes "fix  it", with the
  // inner double space kept. The null conversationId is what asks for a new conversation.
  const std::string id =
      unquote(h.ok("send_command", R"({"text":"  fix  it \n","conversationId":null,"workdir":)" +
                                       testing_support::json_quoted("  " + folder + "  ") +
                                       R"(,"approvalMode":"auto"})"));
  ASSERT_TRUE(std::regex_match(id, std::regex("conv_[0-9a-f]{8}"))) << id;
  const auto conversation = h.api().conversations->find_conversation(id);
  ASSERT_TRUE(conversation);
  EXPECT_EQ(conversation->agent_id, "opencode");
  EXPECT_EQ(conversation->workdir_override, folder);
  EXPECT_EQ(conversation->approval_mode, "auto");
  EXPECT_EQ(h.api().active_conversation_id.get(), id);

  // The command's own two events, then the pipeline's two, before anything of the run.
  const auto events = h.events();
  // The agent runs concurrently, so later events may already be recorded. Only the first four are
  // compared, and this check keeps begin() + 4 inside the vector.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(Events(events.begin(), events.begin() + 4),
            (Events{{"conversations-changed", changed(id)},
                    {"active-conversation-changed", "\"" + id + "\""},
                    {"conversations-changed", changed(id)},
                    {"terminal-updated", "{}"}}));

  // Two messages means the prompt and the agent's reply are both stored. The reply comes after the
  // command has already answered, hence the wait.
  ASSERT_TRUE(
      wait_until([&] { return h.api().conversations->find_conversation(id)->messages.size() == 2; },
                 "the agent's reply"));
  log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  const auto done = *h.api().conversations->find_conversation(id);
  EXPECT_EQ(done.messages[0].text, "fix  it");
  EXPECT_EQ(done.messages[0].source, "desktop");
  EXPECT_EQ(done.messages[1].text, "reply to: [fix  it]");
  EXPECT_EQ(h.api().terminals->find("opencode")->output_lines.front().text, "> fix  it");
  const auto all = h.events();
  EXPECT_NE(std::find_if(all.begin(), all.end(),
                         [](const auto& e) { return e.name == "conversation-delta"; }),
            all.end());
  const std::string lines = log_text.str();
  EXPECT_NE(lines.find("INFO  quilltap_lib] Draft materialized as conversation " + id),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("fix  it"), std::string::npos) << "no prompt text at info: " << lines;
}

// The same arguments are sent twice to one conversation. Creating it directly in the store neither
// activates it nor records an event, so the first send has an activation to report and the second
// has none.
TEST(SendCommand, GivenConversationEmitsActivationOnlyWhenItChanges) {
  CommandHarness h;
  install_agent(h, fakes::write_replying_agent(h.f.api.dir / "bin"));
  auto& store = *h.api().conversations;
  const auto first = store.create_conversation("opencode", std::nullopt, std::nullopt).value();
  const std::string args = R"({"text":"hi","conversationId":")" + first.id +
                           R"(","workdir":"/elsewhere","approvalMode":"safe"})";
  EXPECT_EQ(h.ok("send_command", args), "\"" + first.id + "\"");
  auto events = h.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(Events(events.begin(), events.begin() + 3),
            (Events{{"active-conversation-changed", "\"" + first.id + "\""},
                    {"conversations-changed", changed(first.id)},
                    {"terminal-updated", "{}"}}));
  // The folder and mode are ignored for a given conversation.
  EXPECT_EQ(store.find_conversation(first.id)->workdir_override, std::nullopt);
  EXPECT_EQ(store.find_conversation(first.id)->approval_mode, std::nullopt);

  // Each send adds a prompt and a reply, so the count goes to 2 here and to 4 after the second
  // send.
  ASSERT_TRUE(wait_until([&] { return store.find_conversation(first.id)->messages.size() == 2; },
                         "the first reply"));
  // The reply is visible before the run's closing events are out; they end the run.
  const Events run_end{{"conversations-changed", changed(first.id)},
                       {"conversations-changed", changed(first.id)},
                       {"terminal-updated", "{}"}};
  // Without this wait, closing events of the first run could arrive after clear_events and be
  // taken for the first events of the second send.
  ASSERT_TRUE(wait_until(
      [&] {
        // One snapshot serves both the size check and the iterators, so they refer to the same
        // vector even while the run adds events. The size check comes first because end() - 3
        // needs at least three elements.
        const auto seen = h.events();
        return seen.size() >= 3 && Events(seen.end() - 3, seen.end()) == run_end;
      },
      "the first run's closing events"));
  h.clear_events();
  EXPECT_EQ(h.ok("send_command", args), "\"" + first.id + "\"");
  events = h.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(Events(events.begin(), events.begin() + 2),
            (Events{{"conversations-changed", changed(first.id)}, {"terminal-updated", "{}"}}));
  ASSERT_TRUE(wait_until([&] { return store.find_conversation(first.id)->messages.size() == 4; },
                         "the second reply"));
}

TEST(SendCommand, RefusalsChangeNothing) {
  CommandHarness h;
  auto& store = *h.api().conversations;
  // The two conversations let the cases reach the archived refusal and the length refusal for an
  // existing conversation. They also give the final checks a known starting state.
  const auto archived = store.create_conversation("opencode", std::nullopt, std::nullopt).value();
  ASSERT_TRUE(store.update_conversation_meta(archived.id, std::nullopt, true, std::nullopt));
  struct Case {
    std::string args;
    std::string error;
  };
  const auto active = store.create_conversation("opencode", std::nullopt, std::nullopt).value();
  // One byte over the 131071 limit expected outside Windows, and well over the 32766 expected
  // there, so the same text is refused on both.
  const std::string too_long(131072, 'x');
#ifdef _WIN32
  // One command line of 32,767 UTF-16 units, its NUL included.
  const std::string too_long_text = "prompt too long: at most 32766 bytes";
#else
  const std::string too_long_text = "prompt too long: at most 131071 bytes";
#endif
  // The ideographic space U+3000 counts as blank, just like tabs and newlines. An empty
  // conversationId is not treated like null: it is looked up and reported as not found, with
  // nothing after the colon. The overlong text is tried both with and without a conversation.
  const Case cases[] = {
      {R"({"text":" \t\n "})", "text is empty"},
      {R"({"text":")" + too_long + "\"}", too_long_text},
      {R"({"text":")" + too_long + R"(","conversationId":")" + active.id + "\"}", too_long_text},
      {R"({"text":"\u3000"})", "text is empty"},
      {R"({"text":"hi","conversationId":""})", "conversation not found: "},
      {R"({"text":"hi","conversationId":"conv_nope"})", "conversation not found: conv_nope"},
      {R"({"text":"hi","conversationId":")" + archived.id + "\"}",
       "conversation is archived — restore it first"},
      {R"({"conversationId":"x"})",
       "invalid args `text` for command `send_command`: missing field `text`"},
      {R"({"text":"hi","conversationId":7})",
       "invalid args `conversationId` for command `send_command`: invalid type: integer `7`, "
       "expected a string"},
  };
  // All cases share one harness, so the checks after the loop cover the combined effect of every
  // refusal.
  for (const auto& c : cases) {
    EXPECT_EQ(h.err("send_command", c.args), c.error) << c.args;
  }
  // The count takes in the archived conversation, so 2 means that no refused send left a new
  // conversation behind.
  EXPECT_EQ(store.list_conversation_summaries(true).size(), 2u);
  EXPECT_TRUE(store.find_conversation(active.id)->messages.empty());
  EXPECT_EQ(h.api().active_conversation_id.get(), std::nullopt);
  EXPECT_TRUE(h.events().empty());
}

}  // namespace
}  // namespace quilltap::commands
