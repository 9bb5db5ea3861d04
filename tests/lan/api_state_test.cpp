#include "lan/api_state.hpp"

#include <gtest/gtest.h>

#include "fakes/api_state_fixture.hpp"
#include "support/scripts.hpp"
#include "support/wait.hpp"

namespace quilltap::lan::http_server {
namespace {

TEST(CommandTable, EntriesMoveThroughTheirStates) {
  CommandTable table;
  table.insert_queued("cmd_1", "conv_a");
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

TEST(ApiState, CopiesShareEveryHandle) {
  fakes::ApiStateFixture f;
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
  EXPECT_EQ(copy.run_lock, f.state.run_lock);
  emit_ui_event(copy, "terminal-updated", json::Value::object());
  EXPECT_EQ(f.recorded.events(),
            (std::vector<fakes::RecordingEvents::Event>{{"terminal-updated", "{}"}}));
}

// A run submitted to the state's worker starts the agent the list names, and its outcome
// reaches the real command table, terminal and conversation store.
TEST(ApiState, RunsReachTheRealStores) {
  fakes::ApiStateFixture f;
  const auto agent = f.dir / "bin" / "fake-agent";
  testing_support::write_script(agent, "printf 'reply to: %s' \"$3\"\n");
  f.state.agents.set({{"pi", "Pi", agent.string(), "1.0", true, true}});
  f.state.terminals->ensure_terminal("pi", "Pi");
  const auto conversation = f.state.conversations->create_conversation("pi", {}, {}).value();
  f.state.commands->insert_queued("cmd_1", conversation.id);

  f.state.run_lock->submit({"cmd_1", conversation.id, "pi", "hello"});
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return f.state.commands->find("cmd_1")->status == "completed"; }, "completion"));
  EXPECT_EQ(f.state.commands->find("cmd_1")->response, "reply to: hello");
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
}

}  // namespace
}  // namespace quilltap::lan::http_server
