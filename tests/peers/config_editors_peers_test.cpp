// The agent CLIs installed from npm at pinned versions answer from a fake model provider that
// only the configuration editors pointed them at: each CLI runs in a network namespace where
// only loopback is up, with a home folder whose provider settings the editors wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "providers/claude_config.hpp"
#include "providers/codex_provider_config.hpp"
#include "providers/opencode_config.hpp"
#include "providers/pi_config.hpp"
#include "support/agent_sandbox.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::providers {
namespace {

namespace fs = std::filesystem;
using testing_support::SandboxedProvider;

// The model the editors name, as the provider must see it asked for.
constexpr const char* kModel = "quilltap-default";

struct EditedAgent {
  std::string program;
  // Points the agent at `base` (no path) through its editor; fails the test on an error.
  std::function<void(const config_files::EditorFiles& files, const std::string& base)> configure;
  // Options before "--" and the prompt.
  std::vector<std::string> options;
  std::map<std::string, std::string> environment;
};

void configure_claude(const config_files::EditorFiles& files, const std::string& base) {
  // The "sonnet" alias the command line asks for resolves to the tier model the editor wrote.
  auto view = claude_config::apply_claude_provider(
      {"", base, "fake-token", {{"sonnet", kModel, "QuillTap"}}, {}}, files);
  ASSERT_TRUE(view.ok()) << view.error().message;
  EXPECT_TRUE(view->configured);
}

void configure_codex(const config_files::EditorFiles& files, const std::string& base) {
  // A blank wire API saves as the one the pinned Codex accepts.
  auto view = codex_provider_config::upsert_codex_provider(
      {"quilltap", "QuillTap", base + "/v1", "", "fake-key", kModel, false}, files);
  ASSERT_TRUE(view.ok()) << view.error().message;
  EXPECT_EQ(view->active_id, "quilltap");
}

void configure_opencode(const config_files::EditorFiles& files, const std::string& base) {
  // The user's own keys stay beside the provider the editor adds.
  testing_support::write_text(opencode_config::opencode_config_location(files.place),
                              R"({"autoupdate": false, "share": "disabled"})");
  auto view = opencode_config::upsert_opencode_provider(
      {"quilltap", "QuillTap", "", base + "/v1/", "fake-key", {}, {{kModel, "QuillTap default"}}},
      files);
  ASSERT_TRUE(view.ok()) << view.error().message;
}

void configure_pi(const config_files::EditorFiles& files, const std::string& base) {
  auto saved = pi_config::upsert_pi_provider(
      {"quilltap", "QuillTap", base, "fake-key", "", {{kModel, ""}}, false}, files);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  // The default provider and model come from settings.json alone.
  auto selected = pi_config::select_pi_provider("quilltap", std::nullopt, files);
  ASSERT_TRUE(selected.ok()) << selected.error().message;
  EXPECT_EQ(selected->default_model, kModel);
}

const std::vector<EditedAgent>& edited_agents() {
  static const std::vector<EditedAgent> agents = {
      {"claude",
       configure_claude,
       {"-p", "--output-format", "text", "--model", "sonnet"},
       {{"DISABLE_AUTOUPDATER", "1"}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}},
      {"codex", configure_codex, {"exec", "--skip-git-repo-check", "-s", "workspace-write"}, {}},
      {"opencode",
       configure_opencode,
       {"run", "--model", std::string("quilltap/") + kModel},
       {{"OPENCODE_DISABLE_MODELS_FETCH", "1"}, {"OPENCODE_DISABLE_AUTOUPDATE", "1"}}},
      {"pi",
       configure_pi,
       {"-p"},
       {{"PI_OFFLINE", "1"}, {"PI_SKIP_VERSION_CHECK", "1"}, {"PI_TELEMETRY", "0"}}},
  };
  return agents;
}

void PrintTo(const EditedAgent& agent, std::ostream* out) { *out << agent.program; }

class EditedAgentRun : public ::testing::TestWithParam<EditedAgent> {};

TEST_P(EditedAgentRun, RepliesFromTheProviderTheEditorConfigured) {
  const EditedAgent& agent = GetParam();
  auto cache = testing_support::install_peers();
  ASSERT_TRUE(cache.ok()) << cache.error().message;
  testing_support::AgentHome home(cache.value());
  SandboxedProvider provider(home.path() / "requests.jsonl");
  ASSERT_TRUE(provider.started());

  config_files::ConfigLock lock;
  const config_files::EditorFiles files{
      {home.path(), std::nullopt}, lock, platform::real_file_ops()};
  agent.configure(files, "http://127.0.0.1:" + std::to_string(provider.port()));
  if (::testing::Test::HasFatalFailure()) {
    return;
  }
  const fs::path work = home.path() / "work";
  fs::create_directories(work);

  platform::ProcessSpec spec;
  spec.program = (cache.value() / "agents/bin" / agent.program).string();
  spec.args = agent.options;
  spec.args.push_back("--");
  spec.args.push_back("Say hello");
  spec.working_folder = work.string();
  spec.environment = std::map<std::string, std::string>{
      // Node 22 first: Pi does not run on older versions.
      {"PATH", (cache.value() / "node22/bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home.path().string()},
  };
  spec.environment->insert(agent.environment.begin(), agent.environment.end());
  testing_support::NamespaceLauncher launcher(provider.namespace_file(), std::chrono::seconds(90));
  auto output = platform::run_and_capture(launcher, spec, std::chrono::seconds(120));
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_FALSE(output->timed_out);
  ASSERT_TRUE(output->status.has_value());
  EXPECT_EQ(output->status->code, 0) << output->standard_error;
  EXPECT_NE(output->standard_output.find(SandboxedProvider::kReply), std::string::npos)
      << output->standard_output << "\n"
      << output->standard_error;

  const auto requests = provider.requests();
  ASSERT_FALSE(requests.empty());
  const bool asked = std::any_of(requests.begin(), requests.end(),
                                 [](const json::Value& r) { return r["model"] == kModel; });
  EXPECT_TRUE(asked) << "no request named " << kModel;
}

INSTANTIATE_TEST_SUITE_P(Npm, EditedAgentRun, ::testing::ValuesIn(edited_agents()),
                         [](const ::testing::TestParamInfo<EditedAgent>& row) {
                           return row.param.program;
                         });

}  // namespace
}  // namespace quilltap::providers
