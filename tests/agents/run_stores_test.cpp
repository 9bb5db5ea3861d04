/*
 * Checks that the run's two views keep no copy of their own, so a change made on one side shows on
 * the other. The single case builds the conversation, model and workdir stores in one temporary
 * folder, wraps them in the views, then alternates between writing to a store and reading through
 * a view, or the reverse. Its steps build on each other: the latest command id and the last
 * message left by one step are what the next step starts from.
 */
#include "agents/run_stores.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::agents::run_stores {
namespace {

using testing_support::TempDir;

// The run's views write through to the real stores.
TEST(RunStores, ViewsReachTheRealStores) {
  TempDir dir;
  fakes::FakeClock clock;
  conversations::conversation_store::ConversationStore conversations(dir / "conversations", clock);
  providers::model_prefs::ModelPrefs models(dir / "models.json", clock);
  providers::workdir_prefs::WorkdirPrefs workdirs(dir / "workdirs.json", clock);
  // Declared after the stores they wrap, so the views are destroyed before them.
  RunConversationsOnStore run_conversations(conversations);
  RunPreferencesOnStores run_preferences(models, workdirs);

  const std::string id =
      conversations.create_conversation("pi", std::nullopt, std::nullopt).value().id;
  ASSERT_TRUE(conversations.update_conversation_model(id, std::string("m"), std::string("p")).ok());
  const auto seen = run_conversations.find_conversation(id);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->model_override, "m");
  EXPECT_EQ(seen->model_provider_override, "p");
  EXPECT_EQ(seen->workdir_override, std::nullopt);
  EXPECT_FALSE(run_conversations.find_conversation("conv_x"));
  // The stored id equals the id of the run that ends next, so append_run_end has to add the
  // message and also clear the id.
  conversations.set_latest_command_id(id, std::string("cmd_1"));
  const auto saved = run_conversations.append_run_end(id, "assistant", "done", "cmd_1");
  EXPECT_TRUE(saved.appended);
  EXPECT_EQ(saved.failure, std::nullopt);
  EXPECT_EQ(conversations.find_conversation(id)->latest_command_id, std::nullopt);
  EXPECT_EQ(conversations.find_conversation(id)->messages.back().command_id, "cmd_1");
  EXPECT_EQ(conversations.find_conversation(id)->messages.back().text, "done");
  // An unknown conversation comes back as a failure text in the result, with nothing appended.
  const auto missing = run_conversations.append_run_end("conv_x", "assistant", "x", "cmd_1");
  EXPECT_FALSE(missing.appended);
  EXPECT_EQ(missing.failure, "conversation not found");
  conversations.set_latest_command_id(id, std::string("cmd_2"));
  // A run ending after a later prompt stored its id leaves that id alone.
  EXPECT_TRUE(run_conversations.append_run_end(id, "error", "failed", "cmd_1").appended);
  EXPECT_EQ(conversations.find_conversation(id)->latest_command_id, "cmd_2");
  // Clearing needs a match: "cmd_1" leaves the stored "cmd_2" alone, and only the call with
  // "cmd_2" empties it.
  run_conversations.clear_latest_command_id(id, "cmd_1");
  EXPECT_EQ(conversations.find_conversation(id)->latest_command_id, "cmd_2");
  run_conversations.clear_latest_command_id(id, "cmd_2");
  EXPECT_EQ(conversations.find_conversation(id)->latest_command_id, std::nullopt);
  // The message keeps its command id after the conversation's latest id is cleared.
  EXPECT_EQ(conversations.find_conversation(id)->messages.back().command_id, "cmd_1");

  EXPECT_TRUE(models.set_preferred_model("pi", std::string("m2"), std::string("p2")));
  EXPECT_TRUE(workdirs.set_preferred_workdir("pi", std::string("/w")));
  EXPECT_EQ(run_preferences.preferred_model("pi"), "m2");
  EXPECT_EQ(run_preferences.preferred_provider("pi"), "p2");
  EXPECT_EQ(run_preferences.preferred_workdir("pi"), "/w");
}

}  // namespace
}  // namespace quilltap::agents::run_stores
