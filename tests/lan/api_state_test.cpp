/*
 * Checks the table that tracks commands and the state object that carries it together with the
 * other stores. The table tests take entries from queued to completed or failed, then look at what
 * happens to their text once the reply is stored or lost, and at which finished entries are
 * dropped. Whole CommandStatus values are compared, so a field that is wrongly left over fails as
 * well. The ApiState tests follow one run from the worker through the command table into the
 * conversation, after which the reply's text is read from the conversation.
 */
#include "lan/api_state.hpp"

#include <gtest/gtest.h>

#include "fakes/api_state_fixture.hpp"
#include "fakes/fake_clock.hpp"
#include "platform/utf8_path.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap::lan::api_state {
namespace {

TEST(CommandTable, EntriesMoveThroughTheirStates) {
  CommandTable table;
  table.insert_queued("cmd_1", "conv_a");
  // The values stand for status, response, error text, failure reason, one field that stays empty
  // throughout these tests, conversation id and duration. A flag for a stored reply can follow as
  // the eighth.
  EXPECT_EQ(table.find("cmd_1"), (CommandStatus{"queued", {}, {}, {}, {}, "conv_a", {}}));
  EXPECT_EQ(table.find("cmd_2"), std::nullopt);

  table.mark_command_working("cmd_1");
  table.mark_command_failed("cmd_1", "boom", std::string("process_exited"), 1.5);
  EXPECT_EQ(table.find("cmd_1"),
            (CommandStatus{"failed", {}, "boom", "process_exited", {}, "conv_a", 1.5}));
  // A later failure without reason or duration clears both.
  table.mark_command_failed("cmd_1", "again", std::nullopt, std::nullopt);
  EXPECT_EQ(table.find("cmd_1"), (CommandStatus{"failed", {}, "again", {}, {}, "conv_a", {}}));

  // Completion keeps error and reason; a reused id replaces the entry whole.
  table.mark_command_completed("cmd_1", "done", 2.0);
  EXPECT_EQ(table.find("cmd_1"),
            (CommandStatus{"completed", "done", "again", {}, {}, "conv_a", 2.0}));
  table.insert_queued("cmd_1", "conv_b");
  EXPECT_EQ(table.find("cmd_1"), (CommandStatus{"queued", {}, {}, {}, {}, "conv_b", {}}));

  // Unknown ids change nothing and create nothing.
  table.mark_command_working("cmd_x");
  table.mark_command_completed("cmd_x", "r", 1.0);
  table.mark_command_failed("cmd_x", "e", std::nullopt, std::nullopt);
  EXPECT_EQ(table.find("cmd_x"), std::nullopt);
}

TEST(CommandTable, TheJournalHoldsACommandUntilItEndsUnlessItWasInterrupted) {
  testing_support::TempDir dir;
  fakes::FakeClock clock;
  auto journal =
      std::make_shared<conversations::run_journal::RunJournal>(dir / "run_journal.json", clock);
  CommandTable table(journal);
  for (const char* id : {"cmd_1", "cmd_2", "cmd_3", "cmd_4"}) {
    table.insert_queued(id, "conv_a");
  }
  table.mark_command_working("cmd_1");
  table.mark_command_completed("cmd_1", "done", 1.0);
  table.mark_command_failed("cmd_2", "Exit code: 1", std::string("process_exited"), 1.0);
  table.mark_command_failed("cmd_3", "上次执行被中断", std::string("interrupted"), 1.0);
  std::vector<std::string> recorded;
  for (const auto& command : journal->current().commands) {
    recorded.push_back(command.id);
  }
  // cmd_1 completed and cmd_2 failed with process_exited, so both have left the journal. cmd_3
  // failed too, but its reason is interrupted, which keeps it in; cmd_4 is still queued.
  EXPECT_EQ(recorded, (std::vector<std::string>{"cmd_3", "cmd_4"}));
  // A command of an earlier start goes in as it is, without a record.
  table.restore("cmd_9",
                CommandStatus{"failed", {}, "上次执行被中断", "interrupted", {}, "conv_b", {}});
  EXPECT_EQ(table.find("cmd_9")->status, "failed");
  EXPECT_EQ(journal->current().commands.size(), 2u);
}

TEST(ApiState, CopiesShareEveryHandle) {
  fakes::ApiStateFixture f;
  // Values are set through the copy and read through the original, so a member that was duplicated
  // instead of shared would show its old value.
  ApiState copy = f.state;
  copy.agents.set({{"pi", "Pi", "/bin/pi", "1", true, true}});
  copy.default_agent.set("pi");
  copy.active_conversation_id.set("conv_1");
  copy.active_agent_id.set("codex");
  EXPECT_EQ(f.state.agents.get().size(), 1u);
  EXPECT_EQ(f.state.default_agent.get(), "pi");
  EXPECT_EQ(f.state.active_conversation_id.get(), "conv_1");
  EXPECT_EQ(f.state.active_agent_id.get(), "codex");
  EXPECT_EQ(copy.commands, f.state.commands);
  EXPECT_EQ(copy.run_worker, f.state.run_worker);
  emit_ui_event(copy, "terminal-updated", json::Value::object());
  EXPECT_EQ(f.recorded.events(),
            (std::vector<fakes::RecordingEvents::Event>{{"terminal-updated", "{}"}}));
}

// A run submitted to the state's worker starts the agent the list names, and its outcome
// reaches the real command table, terminal and conversation store.
TEST(ApiState, RunsReachTheRealStores) {
  fakes::ApiStateFixture f;
  // The agent repeats its third argument, so the test relies on the prompt being passed there:
  // "hello" comes back as "reply to: hello". The batch version prints it through delayed
  // expansion, so cmd.exe does not parse the expanded text again.
  const auto agent = testing_support::write_program(
      f.dir / "bin" / "fake-agent", "printf 'reply to: %s' \"$3\"\n",
      {"setlocal EnableDelayedExpansion", "set \"said=%~3\"", "echo reply to: !said!"});
  f.state.agents.set({{"pi", "Pi", platform::path_to_utf8(agent), "1.0", true, true}});
  f.state.terminals->ensure_terminal("pi", "Pi");
  const auto conversation = f.state.conversations->create_conversation("pi", {}, {}).value();
  // The entry must exist before the run is submitted. Marks on an unknown id are ignored, so
  // without it the completion would be lost and the wait below would read through an empty
  // optional.
  f.state.commands->insert_queued("cmd_1", conversation.id);

  f.state.run_worker->submit({"cmd_1", conversation.id, "pi", "hello"});
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return f.state.commands->find("cmd_1")->status == "completed"; }, "completion"));
  EXPECT_EQ(read_command_status(f.state, "cmd_1")->response, "reply to: hello");
  // The run marks the command completed first and stores the reply right after it.
  ASSERT_TRUE(testing_support::wait_until(
      [&] {
        const auto found = f.state.conversations->find_conversation(conversation.id);
        return found && !found->messages.empty();
      },
      "the stored reply"));
  const auto stored = f.state.conversations->find_conversation(conversation.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->messages.back().role, "assistant");
  EXPECT_EQ(stored->messages.back().text, "reply to: hello");

  // Once stored, the reply's text lives in the conversation alone.
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return f.state.commands->find("cmd_1")->reply_stored; }, "the reply marked stored"));
  // The table's own entry no longer has the text. The same read through read_command_status below
  // still returns it, because that function can take it from the conversation.
  EXPECT_EQ(f.state.commands->find("cmd_1")->response, std::nullopt);
  EXPECT_EQ(f.state.commands->kept().text_bytes, 0u);
  EXPECT_EQ(read_command_status(f.state, "cmd_1")->response, "reply to: hello");
  // With its conversation gone, so is the command.
  ASSERT_TRUE(f.state.conversations->update_conversation_meta(conversation.id, std::nullopt, true,
                                                              std::nullopt));
  // The conversation was archived just before because an unarchived one may not be deleted.
  ASSERT_TRUE(f.state.conversations->remove_conversation(conversation.id));
  EXPECT_EQ(read_command_status(f.state, "cmd_1"), std::nullopt);
  EXPECT_EQ(f.state.commands->find("cmd_1"), std::nullopt);
}

// The end of a run and the outcome of storing its reply are reported separately. Each pair of
// commands gets the two reports in opposite orders and must end with the matching result.
TEST(CommandTable, TheReplysFateSettlesItsTextInEitherOrder) {
  CommandTable table;
  for (const char* id : {"stored_after", "stored_before", "lost_after", "lost_before"}) {
    table.insert_queued(id, "conv_a");
  }
  table.mark_command_completed("stored_after", "long reply", 2.0);
  EXPECT_EQ(table.find("stored_after")->response, "long reply");
  table.mark_reply_stored("stored_after");
  // This command is still queued, so the table has to remember the report until the run ends. The
  // failure that follows then keeps its reason and duration but not its text.
  table.mark_reply_stored("stored_before");
  table.mark_command_failed("stored_before", "Exit code: 1", std::string("process_exited"), 1.0);
  EXPECT_EQ(table.find("stored_after"),
            (CommandStatus{"completed", {}, {}, {}, {}, "conv_a", 2.0, true}));
  EXPECT_EQ(table.find("stored_before"),
            (CommandStatus{"failed", {}, {}, "process_exited", {}, "conv_a", 1.0, true}));

  table.mark_command_completed("lost_after", "reply", 2.0);
  // A completed command becomes failed when its reply cannot be saved. Its text stays in the
  // response, since no conversation holds it.
  table.mark_reply_not_stored("lost_after", "reply", "No space left on device");
  table.mark_reply_not_stored("lost_before", "Exit code: 2", "No space left on device");
  // The save error recorded earlier is not overwritten by this failure's own text, which is
  // already in the response. Only the reason and the duration are added.
  table.mark_command_failed("lost_before", "Exit code: 2", std::string("process_exited"), 1.0);
  EXPECT_EQ(
      table.find("lost_after"),
      (CommandStatus{
          "failed", "reply", "could not save: No space left on device", {}, {}, "conv_a", 2.0}));
  EXPECT_EQ(table.find("lost_before"), (CommandStatus{"failed",
                                                      "Exit code: 2",
                                                      "could not save: No space left on device",
                                                      "process_exited",
                                                      {},
                                                      "conv_a",
                                                      1.0}));
  // Only responses and error texts count: 5 bytes for "reply", 12 for "Exit code: 2" and the save
  // error twice. The two stored commands add nothing, and neither do reasons or ids.
  EXPECT_EQ(table.kept().text_bytes,
            5u + 12u + 2 * std::string("could not save: No space left on device").size());
}

TEST(CommandTable, FinishedCommandsAreKeptADayAndAThousandAtMost) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(100));
  // The table reads the time through this lambda, which refers to the local variable, so every
  // later change of now is seen at once.
  CommandTable table([&] { return now; });
  table.insert_queued("queued", "conv_a");
  table.insert_queued("working", "conv_a");
  table.mark_command_working("working");
  // Each command ends one millisecond after the one before it, which makes the order of age clear.
  // Three more than the limit finish, so done_0 to done_2 have to go.
  for (std::size_t i = 0; i < kMaxFinishedCommands + 3; ++i) {
    const std::string id = "done_" + std::to_string(i);
    table.insert_queued(id, "conv_a");
    now += std::chrono::milliseconds(1);
    table.mark_command_completed(id, "r", 0.1);
  }
  // The extra two are the queued and the working command, which do not count against the limit for
  // finished ones.
  EXPECT_EQ(table.kept().commands, kMaxFinishedCommands + 2);
  for (const char* gone : {"done_0", "done_1", "done_2"}) {
    EXPECT_EQ(table.find(gone), std::nullopt) << gone;
  }
  EXPECT_TRUE(table.find("done_3"));
  // A finished command forgotten early (its reply deleted) leaves room for one more.
  table.forget("done_3");
  table.insert_queued("one_more", "conv_a");
  table.mark_command_failed("one_more", "e", std::nullopt, std::nullopt);
  // Forgetting done_3 left one place free and one_more took it, so done_4, now the oldest, was not
  // pushed out.
  EXPECT_TRUE(table.find("done_4"));

  // With a limit of a thousand, done_4 ended 998 ms before the last one. After this step the last
  // is 500 ms short of the allowed life, while done_4 is 498 ms past it.
  now += kFinishedCommandLife - std::chrono::milliseconds(500);
  table.insert_queued("later", "conv_a");
  EXPECT_TRUE(table.find(std::string("done_") + std::to_string(kMaxFinishedCommands + 2)));
  EXPECT_EQ(table.find("done_4"), std::nullopt);  // finished more than a day ago
  now += std::chrono::seconds(1);
  table.insert_queued("last", "conv_a");
  // The extra second puts all finished commands past their life, one_more included. The queued and
  // working ones are older still but stay, because age only matters once a command has ended.
  EXPECT_EQ(table.kept().commands, 4u);  // queued, working, later, last
  EXPECT_EQ(table.find("queued")->status, "queued");
  EXPECT_EQ(table.find("working")->status, "working");
  EXPECT_EQ(table.find("one_more"), std::nullopt);
}

}  // namespace
}  // namespace quilltap::lan::api_state
