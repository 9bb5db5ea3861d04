/*
 * Builds the state that a program leaves when it dies in the middle of its work, runs recovery
 * once and checks that commands, conversations and journal agree. Prompts and run ends go into a
 * conversation store, and one journal object records the commands as queued. A second journal
 * object then reads the same path, as a restart would, and recovery works on both through the
 * ApiState. What decides a command's outcome is whether its conversation already holds a run end
 * with its id.
 */
#include "lan/run_recovery.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::lan::run_recovery {
namespace {

namespace run_journal = conversations::run_journal;
using conversations::conversation_store::ConversationStore;

TEST(RecoverUnfinishedWork, EachCommandIsAnsweredAndHasOneMessageInItsConversation) {
  testing_support::TempDir dir;
  fakes::FakeClock clock;
  auto conversations = std::make_shared<ConversationStore>(dir / "conversations", clock);
  const std::string id = conversations->create_conversation("opencode", {}, {}).value().id;
  // cmd_1's reply was stored, then the program died before the command was marked; cmd_2 was
  // cut off by a quit that stored its output; cmd_3 never started.
  ASSERT_TRUE(conversations->append_conversation_prompt(id, "one", std::nullopt, "cmd_1"));
  ASSERT_TRUE(conversations->append_run_end(id, "assistant", "reply one", "cmd_1"));
  ASSERT_TRUE(conversations->append_conversation_prompt(id, "two", std::nullopt, "cmd_2"));
  ASSERT_TRUE(conversations->append_run_end(id, "error", "partial\n上次执行被中断", "cmd_2"));
  ASSERT_TRUE(conversations->append_conversation_prompt(id, "three", std::nullopt, "cmd_3"));
  const auto journal_path = dir / "run_journal.json";
  {
    // The block ends this journal's life before the second one opens the same path.
    run_journal::RunJournal before(journal_path, clock);
    for (const char* command : {"cmd_1", "cmd_2", "cmd_3"}) {
      before.command_queued(command, id);
    }
    // This conversation was never created, so the command can get an answer but no stored message.
    before.command_queued("cmd_gone", "conv_00000000");
  }

  auto journal = std::make_shared<run_journal::RunJournal>(journal_path, clock);
  api_state::ApiStores stores{
      pairing_store::load_pairing_store_at(dir / "pairing.json", clock),
      std::make_shared<conversations::approval_gate::ApprovalGate>(dir / "approval.json", clock),
      std::make_shared<providers::model_prefs::ModelPrefs>(dir / "models.json", clock),
      std::make_shared<providers::workdir_prefs::WorkdirPrefs>(dir / "workdirs.json", clock),
      conversations,
      journal,
  };
  // The stores are moved in, but the test keeps its own shared pointers to the conversations and
  // the journal and inspects the same objects afterwards.
  ApiState state = api_state::make_api_state({"dev-1", "2026-01-01T00:00:00+00:00"}, "192.0.2.7",
                                             std::move(stores), {}, {});
  recover_unfinished_work(state);

  const auto interrupted = [&](const std::string& session) {
    return api_state::CommandStatus{"failed", {}, "上次执行被中断", "interrupted", {}, session, {}};
  };
  EXPECT_EQ(state.commands->find("cmd_1"),
            (api_state::CommandStatus{"completed", "reply one", {}, {}, {}, id, {}}));
  EXPECT_EQ(state.commands->find("cmd_2"), interrupted(id));
  EXPECT_EQ(state.commands->find("cmd_3"), interrupted(id));
  EXPECT_EQ(state.commands->find("cmd_gone"), interrupted("conv_00000000"));

  const auto conversation = conversations->find_conversation(id);
  std::vector<std::string> ends;
  for (const auto& message : conversation->messages) {
    // Leaving out the prompts leaves the message that closed each command, so a duplicate would
    // show as an extra entry.
    if (message.role != "user") {
      ends.push_back(*message.command_id + " " + message.role + " " + message.text);
    }
  }
  // cmd_1 and cmd_2 already had their run end and get no second one. Only cmd_3 receives a new
  // message, with the role "system".
  EXPECT_EQ(ends, (std::vector<std::string>{"cmd_1 assistant reply one",
                                            "cmd_2 error partial\n上次执行被中断",
                                            "cmd_3 system 上次执行被中断"}));
  EXPECT_EQ(conversation->latest_command_id, std::nullopt);
  // The journal has to be empty in memory and, as checked next, on disk, or the next start would
  // recover the same commands again.
  EXPECT_TRUE(journal->current().commands.empty());
  EXPECT_TRUE(
      run_journal::parse_journal(testing_support::read_text(journal_path))->commands.empty());
}

}  // namespace
}  // namespace quilltap::lan::run_recovery
