// The agent CLIs installed from npm at pinned versions, found by the real agent discovery and
// driven through the run worker against a fake model provider. Everything they start runs in a
// network namespace where only loopback is up; each is configured through its own files.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agents/agent_discovery.hpp"
#include "agents/command_runner.hpp"
#include "fakes/fake_run_state.hpp"
#include "platform/environment.hpp"
#include "support/agent_sandbox.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap::agents::command_runner {
namespace {

namespace fs = std::filesystem;
using agent_discovery::AgentEntry;
using testing_support::SandboxedProvider;

// The model every configuration offers, as the provider sees it asked for.
constexpr const char* kModel = "quilltap-default";

struct RealAgent {
  std::string id;
  std::string name;
  std::string program;
  std::string version;
  // Writes the agent's own configuration under `home` for a provider at `base` (no path).
  std::function<void(const fs::path& home, const std::string& base)> configure;
  std::map<std::string, std::string> environment;
  // The run's preferences for this agent (model and, for OpenCode, provider).
  std::optional<std::string> provider;
  // The prompt as the CLI hands it to the model.
  std::string (*as_sent)(const std::string& prompt);
};

std::string unchanged(const std::string& prompt) { return prompt; }

// `opencode run` joins its message arguments with spaces and first wraps each one that holds a
// space in double quotes, with a backslash before every double quote inside.
std::string opencode_quoted(const std::string& prompt) {
  if (prompt.find(' ') == std::string::npos) {
    return prompt;
  }
  std::string out = "\"";
  for (const char c : prompt) {
    out += c == '"' ? std::string("\\\"") : std::string(1, c);
  }
  return out + "\"";
}

// Claude Code takes its provider from the environment block of its user settings.
void configure_claude(const fs::path& home, const std::string& base) {
  const json::Value settings = {{"env",
                                 {{"ANTHROPIC_BASE_URL", base},
                                  {"ANTHROPIC_AUTH_TOKEN", "fake-token"},
                                  {"DISABLE_AUTOUPDATER", "1"},
                                  {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}}};
  testing_support::write_text(home / ".claude/settings.json", json::write_pretty(settings));
}

void configure_codex(const fs::path& home, const std::string& base) {
  std::string config = "model_provider = \"quilltap\"\n\n";
  config += "[model_providers.quilltap]\n";
  config += "name = \"QuillTap\"\n";
  config += "base_url = \"" + base + "/v1\"\n";
  config += "wire_api = \"responses\"\n";
  testing_support::write_text(home / ".codex/config.toml", config);
}

void configure_opencode(const fs::path& home, const std::string& base) {
  const json::Value config = {{"autoupdate", false},
                              {"share", "disabled"},
                              {"provider",
                               {{"quilltap",
                                 {{"npm", "@ai-sdk/openai-compatible"},
                                  {"name", "QuillTap"},
                                  {"options", {{"baseURL", base + "/v1"}, {"apiKey", "fake-key"}}},
                                  {"models", {{kModel, {{"name", "QuillTap default"}}}}}}}}}};
  testing_support::write_text(home / ".config/opencode/opencode.json", json::write_pretty(config));
}

void configure_pi(const fs::path& home, const std::string& base) {
  const json::Value models = {{"providers",
                               {{"quilltap",
                                 {{"name", "QuillTap"},
                                  {"baseUrl", base},
                                  {"api", "anthropic-messages"},
                                  {"apiKey", "fake-key"},
                                  {"models", json::Value::array({{{"id", kModel}}})}}}}}};
  testing_support::write_text(home / ".pi/agent/models.json", json::write_pretty(models));
}

const std::vector<RealAgent>& real_agents() {
  static const std::vector<RealAgent> agents = {
      {"claude-code",
       "Claude Code",
       "claude",
       "2.1.347",
       configure_claude,
       {},
       std::nullopt,
       unchanged},
      {"codex", "Codex CLI", "codex", "0.177.3", configure_codex, {}, std::nullopt, unchanged},
      {"opencode",
       "OpenCode",
       "opencode",
       "1.19.5",
       configure_opencode,
       {{"OPENCODE_DISABLE_MODELS_FETCH", "1"}, {"OPENCODE_DISABLE_AUTOUPDATE", "1"}},
       "quilltap",
       opencode_quoted},
      {"pi",
       "pi",
       "pi",
       "1.6.0",
       configure_pi,
       {{"PI_OFFLINE", "1"}, {"PI_SKIP_VERSION_CHECK", "1"}, {"PI_TELEMETRY", "0"}},
       std::nullopt,
       unchanged},
  };
  return agents;
}

void PrintTo(const RealAgent& agent, std::ostream* out) { *out << agent.id; }

class RealAgentRun : public ::testing::TestWithParam<RealAgent> {};

// Detection through the npm prefix finds the CLI in its pinned version; three prompts queued
// on the run worker (a plain one, one that looks like an option, one with line breaks and shell
// symbols) each reach the provider whole (in the form the CLI gives them), with the chosen model,
// and end "completed" with the provider's reply as the stored answer.
TEST_P(RealAgentRun, RepliesFromTheLoopbackProvider) {
  const RealAgent& agent = GetParam();
  auto cache = testing_support::install_peers();
  ASSERT_TRUE(cache.ok()) << cache.error().message;
  testing_support::AgentHome home(cache.value());
  SandboxedProvider provider(home.path() / "requests.jsonl");
  ASSERT_TRUE(provider.started());
  agent.configure(home.path(), "http://127.0.0.1:" + std::to_string(provider.port()));
  const fs::path work = home.path() / "work";
  fs::create_directories(work);

  const std::string prefix = (cache.value() / "agents").string();
  std::map<std::string, std::string> environment = {
      // Node 22 first: Pi does not run on older versions.
      {"PATH", (cache.value() / "node22/bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home.path().string()},
      {"npm_config_prefix", prefix},
  };
  environment.insert(agent.environment.begin(), agent.environment.end());
  testing_support::NamespaceLauncher launcher(provider.namespace_file(), std::chrono::seconds(60));

  platform::MapEnvironment machine_environment(environment);
  agent_discovery::Machine machine = agent_discovery::this_machine();
  machine.environment = &machine_environment;
  machine.launcher = &launcher;
  machine.home = [&] { return std::optional<std::string>(home.path().string()); };
  const auto detected = agent_discovery::AgentDiscovery(machine).detect_agents();
  const auto found = std::find_if(detected.begin(), detected.end(),
                                  [&](const AgentEntry& entry) { return entry.id == agent.id; });
  ASSERT_NE(found, detected.end());
  ASSERT_EQ(*found, (AgentEntry{agent.id, agent.name, prefix + "/bin/" + agent.program,
                                agent.version, true, true}));

  fakes::FakeRunAgents agents;
  fakes::FakeRunConversations conversations;
  fakes::FakeRunTerminals terminals;
  fakes::FakeRunCommands commands;
  fakes::FakeRunPreferences preferences;
  fakes::RecordingEvents events;
  agents.add(*found);
  terminals.add(agent.id);
  preferences.workdirs[agent.id] = work.string();
  preferences.models[agent.id] = kModel;
  if (agent.provider) {
    preferences.providers[agent.id] = *agent.provider;
  }
  auto context = make_run_context(agents, conversations, terminals, commands, preferences,
                                  events.sink(), launcher);
  context.child_environment = [&] { return std::optional(environment); };

  const std::vector<std::string> prompts = {
      "Say hello", "--version",
      "line one\n\"two\" & | ; $HOME `id` 'three'\n--dangerously-bypass-approvals-and-sandbox"};
  std::vector<std::string> ids;
  {
    RunQueue queue(context);
    for (const auto& prompt : prompts) {
      const std::string id = std::to_string(ids.size() + 1);
      ids.push_back(id);
      commands.add("cmd_" + id);
      conversations.add("conv_" + id);
      queue.submit(PromptRun{"cmd_" + id, "conv_" + id, agent.id, prompt});
    }
    EXPECT_TRUE(testing_support::wait_until(
        [&] {
          return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
            const auto status = commands.status("cmd_" + id);
            return status == "completed" || status == "failed";
          });
        },
        "every run to end", std::chrono::seconds(200)));
  }

  const auto requests = provider.requests();
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    const std::string& prompt = prompts[i];
    SCOPED_TRACE(prompt);
    const auto status = commands.get("cmd_" + ids[i]);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->status, "completed") << status->error.value_or("");
    EXPECT_EQ(status->response, SandboxedProvider::kReply);
    EXPECT_EQ(conversations.get("conv_" + ids[i])->messages,
              (std::vector<fakes::StoredMessage>{
                  {"assistant", SandboxedProvider::kReply, std::nullopt, "cmd_" + ids[i]}}));
    const std::string sent = agent.as_sent(prompt);
    const bool arrived = std::any_of(requests.begin(), requests.end(), [&](const json::Value& r) {
      const auto& texts = r["texts"];
      return std::any_of(texts.begin(), texts.end(), [&](const json::Value& text) {
        return text.get<std::string>().find(sent) != std::string::npos;
      });
    });
    EXPECT_TRUE(arrived) << "the provider never saw " << sent;
  }
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    EXPECT_EQ(request["model"], kModel) << json::write_compact(request["path"]);
  }
}

INSTANTIATE_TEST_SUITE_P(Npm, RealAgentRun, ::testing::ValuesIn(real_agents()),
                         [](const ::testing::TestParamInfo<RealAgent>& row) {
                           return row.param.program;
                         });

}  // namespace
}  // namespace quilltap::agents::command_runner
