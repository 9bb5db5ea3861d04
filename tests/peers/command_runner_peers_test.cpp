/*
 * Drives the real CLI through run_agent_prompt while agents, conversations, terminals, commands
 * and preferences are in-memory fakes, so the launched process is the real part and its results
 * can be read back from the fakes. Setup registers the agent, its terminal and its working folder,
 * then builds the run context and gives it a child environment. Each prompt then gets its own
 * command and conversation, and the test checks both after the call returns.
 */
#include <gtest/gtest.h>

#include "agents/command_runner.hpp"
#include "fakes/fake_run_state.hpp"
#include "records/ids.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::agents::command_runner {
namespace {

// A home folder for the agent outside /tmp, removed afterwards.
struct AgentHome {
  std::filesystem::path path;
  // The UUID keeps homes of parallel or repeated runs apart inside the shared cache folder.
  explicit AgentHome(const std::filesystem::path& cache)
      : path(cache / ("home-" + records::new_uuid_v4())) {
    std::filesystem::create_directories(path);
  }
  ~AgentHome() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Prompts run through the real Claude Code CLI, which talks to a fake provider on loopback in a
// network namespace of its own; each reply must be the provider's, stored in the conversation.
TEST(CommandRunnerPeers, RealClaudeCodeRepliesThroughTheRun) {
  auto cache = testing_support::install_peers();
  ASSERT_TRUE(cache.ok()) << cache.error().message;
  AgentHome home(cache.value());
  const auto fixtures = testing_support::fixture("command_runner");

  fakes::FakeRunAgents agents;
  fakes::FakeRunConversations conversations;
  fakes::FakeRunTerminals terminals;
  fakes::FakeRunCommands commands;
  fakes::FakeRunPreferences preferences;
  fakes::RecordingEvents events;
  // The registered program is the wrapper from the fixtures; the CLI it stands in front of is
  // named by QUILLTAP_REAL_AGENT below.
  agents.add({"claude-code", "Claude Code", (fixtures / "sandboxed-agent").string(), "2.1.347",
              true, true});
  terminals.add("claude-code");
  preferences.workdirs["claude-code"] = home.path.string();
  auto context = make_run_context(agents, conversations, terminals, commands, preferences,
                                  events.sink(), platform::real_process_launcher());
  const std::map<std::string, std::string> environment = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"HOME", home.path.string()},
      {"QUILLTAP_REAL_AGENT", (cache.value() / "agents/bin/claude").string()},
      {"QUILLTAP_FAKE_PROVIDER", (fixtures / "fake_anthropic.py").string()},
      {"ANTHROPIC_AUTH_TOKEN", "fake-token"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
  };
  // The lambda holds a reference, so `environment` must outlive every run made with this context.
  context.child_environment = [&] { return std::optional(environment); };

  // The second prompt looks like an option, and the third mixes newlines, quotes, shell characters
  // and an option on its own line. Taken as an option, "--version" would not produce the
  // provider's reply.
  const std::string prompts[] = {
      "Say hello", "--version",
      "line one\n\"two\" & | ; $HOME `id`\n--dangerously-skip-permissions"};
  int n = 0;
  for (const auto& prompt : prompts) {
    // Fresh ids for each prompt (cmd_1 with conv_1, then cmd_2 with conv_2) let the check below
    // demand exactly one stored message.
    const std::string command = "cmd_" + std::to_string(++n);
    const std::string conversation = "conv_" + std::to_string(n);
    commands.add(command);
    conversations.add(conversation);
    run_agent_prompt(context, PromptRun{command, conversation, "claude-code", prompt});
    const auto status = commands.get(command);
    EXPECT_EQ(status->status, "completed") << prompt << ": " << status->error.value_or("");
    EXPECT_EQ(status->response, "FAKE-REPLY from the loopback provider") << prompt;
    EXPECT_EQ(conversations.get(conversation)->messages,
              (std::vector<fakes::StoredMessage>{
                  {"assistant", "FAKE-REPLY from the loopback provider", std::nullopt, command}}))
        << prompt;
  }
}

}  // namespace
}  // namespace quilltap::agents::command_runner
