// The agent CLIs installed from npm at pinned versions, taken over by the built binary's own
// set_cli_takeover command (through its test bridge), answer through the binary's model proxy
// from a fake provider: the binary, the provider and the CLI share one network namespace where
// only loopback is up, and the CLI's home holds nothing but what takeover wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "platform/process.hpp"
#include "support/agent_sandbox.hpp"
#include "support/app_process.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace quilltap {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing_support::BackgroundCommand;
using testing_support::BridgedApp;
using testing_support::NetnsLab;
using testing_support::SandboxedProvider;

constexpr const char* kPrompt = "Say hello through the proxy";
constexpr const char* kProviderKey = "sk-fake-provider-key-0123";

struct TakenOverAgent {
  std::string cli;  // the name set_cli_takeover gets
  std::string program;
  std::size_t item;  // its place in the status items
  // Options before "--" and the prompt.
  std::vector<std::string> options;
  std::map<std::string, std::string> environment;
};

void PrintTo(const TakenOverAgent& agent, std::ostream* out) { *out << agent.program; }

const std::vector<TakenOverAgent>& taken_over_agents() {
  static const std::vector<TakenOverAgent> agents = {
      {"claude_code",
       "claude",
       0,
       {"-p", "--output-format", "text"},
       {{"DISABLE_AUTOUPDATER", "1"}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}},
      {"codex", "codex", 1, {"exec", "--skip-git-repo-check", "-s", "workspace-write"}, {}},
      {"pi",
       "pi",
       3,
       {"-p"},
       {{"PI_OFFLINE", "1"}, {"PI_SKIP_VERSION_CHECK", "1"}, {"PI_TELEMETRY", "0"}}},
  };
  return agents;
}

// tests/fixtures/agent_run/fake_provider.py on 127.0.0.1 inside `ns`.
class FakeProvider {
 public:
  FakeProvider(NetnsLab& lab, const std::string& ns, fs::path log) : log_(std::move(log)) {
    process_ = std::make_unique<BackgroundCommand>(lab.exec_args(
        ns, {"/usr/bin/python3", testing_support::fixture("agent_run/fake_provider.py").string(),
             log_.string()}));
    if (!process_->started() || !process_->wait_for_output("\n", std::chrono::seconds(20))) {
      ADD_FAILURE() << "fake provider did not start: " << process_->errors();
      return;
    }
    std::istringstream(process_->output()) >> port_;
  }
  int port() const { return port_; }
  std::vector<Value> requests() const {
    std::vector<Value> out;
    std::istringstream lines(testing_support::read_text(log_));
    for (std::string line; std::getline(lines, line);) {
      auto value = json::parse_value(line);
      EXPECT_TRUE(value.ok()) << line;
      if (value.ok()) {
        out.push_back(std::move(value.value()));
      }
    }
    return out;
  }

 private:
  fs::path log_;
  std::unique_ptr<BackgroundCommand> process_;
  int port_ = 0;
};

// The data folder of a user who has one model provider, the fake, as the current one.
void store_fake_provider(const fs::path& home, int port) {
  const fs::path data = home / ".quilltap";
  const Value stored = {
      {"providers", Value::array({{{"id", "fake"},
                                   {"name", "Fake"},
                                   {"baseUrl", "http://127.0.0.1:" + std::to_string(port)},
                                   {"apiKey", kProviderKey},
                                   {"apiFormat", "anthropic"}}})},
      {"currentId", "fake"}};
  testing_support::write_text(data / "model_providers.json", json::write_pretty(stored));
  fs::permissions(data, fs::perms::owner_all);
  fs::permissions(data / "model_providers.json", fs::perms::owner_read | fs::perms::owner_write);
}

class TakenOverAgentRun : public ::testing::TestWithParam<TakenOverAgent> {};

TEST_P(TakenOverAgentRun, AnswersThroughTheProgramsProxy) {
  QUILLTAP_REQUIRE_NETNS();
  const TakenOverAgent& agent = GetParam();
  auto cache = testing_support::install_peers();
  ASSERT_TRUE(cache.ok()) << cache.error().message;
  testing_support::AgentHome home(cache.value());
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  FakeProvider provider(lab, ns, home.path() / "requests.jsonl");
  ASSERT_NE(provider.port(), 0);
  store_fake_provider(home.path(), provider.port());
  fs::create_directories(home.path() / "run");
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  const fs::path work = home.path() / "work";
  fs::create_directories(work);

  BridgedApp app(lab, ns,
                 {"HOME=" + home.path().string(),
                  "XDG_RUNTIME_DIR=" + (home.path() / "run").string(), "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(app.ready());
  if (agent.cli == "codex") {
    // Codex sends only the Responses API: with the provider stored as an Anthropic one, takeover
    // refuses and writes nothing; the same provider as a Responses one is taken.
    const Value refused =
        app.bridge().invoke("set_cli_takeover", R"({"cli":"codex","enable":true})");
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_EQ(refused["err"].get<std::string>().rfind(
                  "Codex cannot use the provider \"Fake\" (format anthropic) through the proxy", 0),
              0u)
        << refused;
    EXPECT_FALSE(fs::exists(home.path() / ".codex/config.toml"));
    const Value saved = app.bridge().invoke(
        "save_model_provider",
        R"({"provider":{"id":"fake","name":"Fake","baseUrl":"http://127.0.0.1:)" +
            std::to_string(provider.port()) + R"(","apiFormat":"openai_responses"}})");
    ASSERT_TRUE(saved.contains("ok")) << saved;
  }
  const Value enabled =
      app.bridge().invoke("set_cli_takeover", R"({"cli":")" + agent.cli + R"(","enable":true})");
  ASSERT_TRUE(enabled.contains("ok")) << enabled;
  EXPECT_FALSE(enabled["ok"]["items"][agent.item].contains("problem")) << enabled;
  EXPECT_EQ(enabled["ok"]["items"][agent.item]["active"], true) << enabled;

  platform::ProcessSpec spec;
  spec.program = (cache.value() / "agents/bin" / agent.program).string();
  spec.args = agent.options;
  spec.args.push_back("--");
  spec.args.push_back(kPrompt);
  spec.working_folder = work.string();
  spec.environment = std::map<std::string, std::string>{
      // Node 22 first: Pi does not run on older versions.
      {"PATH", (cache.value() / "node22/bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home.path().string()},
  };
  spec.environment->insert(agent.environment.begin(), agent.environment.end());
  testing_support::NamespaceLauncher launcher("/run/netns/" + ns, std::chrono::seconds(90));
  auto output = platform::run_and_capture(launcher, spec, std::chrono::seconds(120));
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_FALSE(output->timed_out);
  ASSERT_TRUE(output->status.has_value());
  EXPECT_EQ(output->status->code, 0) << output->standard_error;
  EXPECT_NE(output->standard_output.find(SandboxedProvider::kReply), std::string::npos)
      << output->standard_output << "\n"
      << output->standard_error;

  // The prompt reached the provider, which only the proxy knows of.
  const auto requests = provider.requests();
  const bool arrived = std::any_of(requests.begin(), requests.end(), [](const Value& r) {
    const auto& texts = r["texts"];
    return std::any_of(texts.begin(), texts.end(), [](const Value& text) {
      return text.get<std::string>().find(kPrompt) != std::string::npos;
    });
  });
  EXPECT_TRUE(arrived) << "the provider never saw the prompt";
  EXPECT_EQ(app.errors().find(kProviderKey), std::string::npos) << "no key in the log";

  const Value disabled =
      app.bridge().invoke("set_cli_takeover", R"({"cli":")" + agent.cli + R"(","enable":false})");
  ASSERT_TRUE(disabled.contains("ok")) << disabled;
  EXPECT_EQ(disabled["ok"]["items"][agent.item]["active"], false);
}

INSTANTIATE_TEST_SUITE_P(Npm, TakenOverAgentRun, ::testing::ValuesIn(taken_over_agents()),
                         [](const ::testing::TestParamInfo<TakenOverAgent>& row) {
                           return row.param.program;
                         });

}  // namespace
}  // namespace quilltap
