// The agent CLIs installed from npm at pinned versions, taken over by the built binary's own
// set_cli_takeover command (through its test bridge), answer through the binary's model proxy
// from a fake provider: the binary, the provider and the CLI share one network namespace where
// only loopback is up, and the CLI's home holds nothing but what takeover wrote. Each CLI also
// runs a tool task through the proxy on every provider format the proxy can serve for it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

// Passed as the CLI's last argument and later looked for as a substring of the logged request
// texts, so the CLI may wrap it in text of its own.
constexpr const char* kPrompt = "Say hello through the proxy";
// Goes into the stored provider data and is then searched for in the app's error output. It has to
// stay distinctive, so that a hit there can only be this key.
constexpr const char* kProviderKey = "sk-fake-provider-key-0123";

// One row of the plain answer test: which CLI to take over, how to start it and where to find its
// state in the reply.
struct TakenOverAgent {
  std::string cli;  // the name set_cli_takeover gets
  std::string program;
  // An index into ["ok"]["items"] of the reply, not into the table below: Pi is the third row here
  // but has index 3, not 2.
  std::size_t item;  // its place in the status items
  // Options before "--" and the prompt.
  std::vector<std::string> options;
  std::map<std::string, std::string> environment;
};

// GoogleTest finds this by argument-dependent lookup and prints the program name for a row instead
// of its raw bytes.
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
  // Starts the script in the namespace and takes the port from the first line it prints. ASSERT
  // macros cannot be used in a constructor, so a failed start is only recorded and the port stays
  // 0; each test must check port() before it goes on.
  FakeProvider(NetnsLab& lab, const std::string& ns, fs::path log) : log_(std::move(log)) {
    process_ = std::make_unique<BackgroundCommand>(lab.exec_args(
        ns, {"/usr/bin/python3", testing_support::fixture("agent_run/fake_provider.py").string(),
             log_.string()}));
    // Waiting for the newline means the whole number has arrived; without it a port such as 43121
    // could be read as 43.
    if (!process_->started() || !process_->wait_for_output("\n", std::chrono::seconds(20))) {
      ADD_FAILURE() << "fake provider did not start: " << process_->errors();
      return;
    }
    // Extraction stops at the first character that is not a digit, so the newline and later output
    // do no harm.
    std::istringstream(process_->output()) >> port_;
  }
  int port() const { return port_; }
  // Reads the whole log again on each call, one JSON value per line, so the result holds what was
  // logged up to that moment. A line that does not parse fails the test without stopping it and is
  // left out of the list.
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
  // 0 means that no port was read.
  int port_ = 0;
};

// The data folder of a user who has one model provider, the fake, as the current one.
void store_fake_provider(const fs::path& home, int port) {
  const fs::path data = home / ".quilltap";
  // The format starts as anthropic for each CLI; the Codex row depends on that for its refusal and
  // then saves the provider again under the same id.
  const Value stored = {
      {"providers", Value::array({{{"id", "fake"},
                                   {"name", "Fake"},
                                   {"baseUrl", "http://127.0.0.1:" + std::to_string(port)},
                                   {"apiKey", kProviderKey},
                                   {"apiFormat", "anthropic"}}})},
      {"currentId", "fake"}};
  testing_support::write_text(data / "model_providers.json", json::write_pretty(stored));
  // The permissions replace the ones the umask left: 0700 for the folder and 0600 for the file
  // that holds the key. Both paths must exist by now, since fs::permissions throws on a missing
  // one.
  fs::permissions(data, fs::perms::owner_all);
  fs::permissions(data / "model_providers.json", fs::perms::owner_read | fs::perms::owner_write);
}

// Has no shared state: each row builds its own home, namespace, provider and app.
class TakenOverAgentRun : public ::testing::TestWithParam<TakenOverAgent> {};

// Goes through one whole takeover: store the provider, start the app, enable takeover, run the
// CLI, then check the reply on its way back and the prompt on its way out, and disable takeover
// again.
TEST_P(TakenOverAgentRun, AnswersThroughTheProgramsProxy) {
  QUILLTAP_REQUIRE_NETNS();
  const TakenOverAgent& agent = GetParam();
  auto cache = testing_support::install_peers();
  ASSERT_TRUE(cache.ok()) << cache.error().message;
  // Locals are destroyed in reverse order: the app first, then the provider, the lab and last the
  // home. Keep the declarations in this order, so that what uses the namespace and the home goes
  // before they do.
  testing_support::AgentHome home(cache.value());
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  FakeProvider provider(lab, ns, home.path() / "requests.jsonl");
  // The constructor cannot end the test, so a provider that failed to start is caught here, before
  // port 0 gets into the stored data.
  ASSERT_NE(provider.port(), 0);
  // The port is known only once the provider runs, and the data must be in place before the app
  // starts, which fixes the order of these steps.
  store_fake_provider(home.path(), provider.port());
  fs::create_directories(home.path() / "run");
  // The XDG base directory rules ask for a runtime folder that only its owner can enter, mode
  // 0700.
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
    // rfind with position 0 matches only at the start, so this is a prefix check; the rest of the
    // message may change freely.
    EXPECT_EQ(refused["err"].get<std::string>().rfind(
                  "Codex cannot use the provider \"Fake\" (format anthropic) through the proxy", 0),
              0u)
        << refused;
    EXPECT_FALSE(fs::exists(home.path() / ".codex/config.toml"));
    // The port is spliced between two raw strings. Keeping the id "fake" makes this a change to
    // the stored provider and not a second one, so the current id still names it.
    const Value saved = app.bridge().invoke(
        "save_model_provider",
        R"({"provider":{"id":"fake","name":"Fake","baseUrl":"http://127.0.0.1:)" +
            std::to_string(provider.port()) + R"(","apiFormat":"openai_responses"}})");
    ASSERT_TRUE(saved.contains("ok")) << saved;
  }
  const Value enabled =
      app.bridge().invoke("set_cli_takeover", R"({"cli":")" + agent.cli + R"(","enable":true})");
  ASSERT_TRUE(enabled.contains("ok")) << enabled;
  // Both are checked: the item must report no problem and also be active, as either one alone
  // could hold while the other does not.
  EXPECT_FALSE(enabled["ok"]["items"][agent.item].contains("problem")) << enabled;
  EXPECT_EQ(enabled["ok"]["items"][agent.item]["active"], true) << enabled;

  platform::ProcessSpec spec;
  spec.program = (cache.value() / "agents/bin" / agent.program).string();
  spec.args = agent.options;
  // Ends the options, so that the prompt is read as a plain argument.
  spec.args.push_back("--");
  spec.args.push_back(kPrompt);
  spec.working_folder = work.string();
  // Neither this map nor the row's additions name a provider address or key, so the CLI has to
  // find the proxy through what takeover wrote in its home.
  spec.environment = std::map<std::string, std::string>{
      // Node 22 first: Pi does not run on older versions.
      {"PATH", (cache.value() / "node22/bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home.path().string()},
  };
  // insert keeps keys that are already there, so a row can add variables but cannot replace PATH
  // or HOME.
  spec.environment->insert(agent.environment.begin(), agent.environment.end());
  testing_support::NamespaceLauncher launcher("/run/netns/" + ns, std::chrono::seconds(90));
  auto output = platform::run_and_capture(launcher, spec, std::chrono::seconds(120));
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_FALSE(output->timed_out);
  // Fatal, because the next line dereferences the optional status.
  ASSERT_TRUE(output->status.has_value());
  EXPECT_EQ(output->status->code, 0) << output->standard_error;
  EXPECT_NE(output->standard_output.find(SandboxedProvider::kReply), std::string::npos)
      << output->standard_output << "\n"
      << output->standard_error;

  // The prompt reached the provider, which only the proxy knows of.
  const auto requests = provider.requests();
  // A request can carry several texts and the CLI can send several requests; one text in one
  // request that contains the prompt is enough.
  const bool arrived = std::any_of(requests.begin(), requests.end(), [](const Value& r) {
    const auto& texts = r["texts"];
    return std::any_of(texts.begin(), texts.end(), [](const Value& text) {
      return text.get<std::string>().find(kPrompt) != std::string::npos;
    });
  });
  EXPECT_TRUE(arrived) << "the provider never saw the prompt";
  EXPECT_EQ(app.errors().find(kProviderKey), std::string::npos) << "no key in the log";

  // The same command with enable false must succeed too, and its reply must show the item as no
  // longer active.
  const Value disabled =
      app.bridge().invoke("set_cli_takeover", R"({"cli":")" + agent.cli + R"(","enable":false})");
  ASSERT_TRUE(disabled.contains("ok")) << disabled;
  EXPECT_EQ(disabled["ok"]["items"][agent.item]["active"], false);
}

// ---- A tool task on every format -----------------------------------------------------------

constexpr const char* kToolPrompt = "Run the shell tool for me. qt-tool-task";
// Marks the closing answer: finding it in the CLI's output shows that the run got past the tool
// call to the last model turn.
constexpr const char* kToolDone = "QT-TOOL-DONE";
// Fixed, because the OpenCode configuration written by hand has to name it. Each test has a
// network namespace of its own, so parallel runs do not compete for the port.
constexpr std::uint16_t kProxyPort = 15721;

struct ToolTaskRow {
  std::string name;
  std::string program;
  std::string cli;              // set_cli_takeover's name; empty: configured by hand (OpenCode)
  std::string opencode_npm;     // the AI SDK package OpenCode speaks through
  std::string provider_format;  // the provider's apiFormat
  std::string base_suffix;      // after the provider's http://127.0.0.1:<port>
  std::vector<std::string> options;
  std::map<std::string, std::string> environment;
  // A provider listed before the fake one, made current and failing with 529: failover on.
  bool failing_current = false;
};

void PrintTo(const ToolTaskRow& row, std::ostream* out) { *out << row.name; }

// Updates and other side traffic are switched off in these three maps, as only loopback is up and
// such calls could not get through.
const std::map<std::string, std::string> kClaudeEnvironment = {
    {"DISABLE_AUTOUPDATER", "1"}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
const std::map<std::string, std::string> kPiEnvironment = {
    {"PI_OFFLINE", "1"}, {"PI_SKIP_VERSION_CHECK", "1"}, {"PI_TELEMETRY", "0"}};
const std::map<std::string, std::string> kOpenCodeEnvironment = {
    {"OPENCODE_DISABLE_MODELS_FETCH", "1"}, {"OPENCODE_DISABLE_AUTOUPDATE", "1"}};

const std::vector<ToolTaskRow>& tool_task_rows() {
  // Exactly this one command may run without approval; a print mode run has nobody to ask. The
  // JSON format gives cli_turns the usage and the stop reason.
  const std::vector<std::string> claude = {"-p", "--output-format", "json", "--allowedTools",
                                           "Bash(echo qt-tool-ran)"};
  // The model is named as provider key and model key, so both halves must match the keys
  // "quilltap" and "qt-model" in the configuration the test writes.
  const std::vector<std::string> opencode = {"run", "--format", "json", "-m", "quilltap/qt-model"};
  static const std::vector<ToolTaskRow> rows = {
      {"ClaudeAnthropic", "claude", "claude_code", "", "anthropic", "", claude, kClaudeEnvironment},
      // The provider compresses whatever it is asked: the proxy undoes it before translating.
      {"ClaudeChat", "claude", "claude_code", "", "openai_chat", "/always-gzip/v1", claude,
       kClaudeEnvironment},
      {"ClaudeFailover", "claude", "claude_code", "", "anthropic", "", claude, kClaudeEnvironment,
       true},
      {"CodexResponses",
       "codex",
       "codex",
       "",
       "openai_responses",
       "/v1",
       {"exec", "--json", "--skip-git-repo-check", "-s", "danger-full-access", "-m", "gpt-5-codex"},
       {}},
      {"PiAnthropic", "pi", "pi", "", "anthropic", "", {"-p"}, kPiEnvironment},
      {"PiChat", "pi", "pi", "", "openai_chat", "/v1", {"-p"}, kPiEnvironment},
      {"OpenCodeAnthropic", "opencode", "", "@ai-sdk/anthropic", "anthropic", "", opencode,
       kOpenCodeEnvironment},
      {"OpenCodeChat", "opencode", "", "@ai-sdk/openai-compatible", "openai_chat", "/v1", opencode,
       kOpenCodeEnvironment},
      {"OpenCodeResponses", "opencode", "", "@ai-sdk/openai", "openai_responses", "/v1", opencode,
       kOpenCodeEnvironment},
  };
  return rows;
}

// The provider's tool call id and the route of its format (fake_provider.py).
std::string provider_tool_id(const std::string& format) {
  return format == "anthropic" ? "toolu_qt_0001" : "call_qt_0001";
}
std::string provider_route(const std::string& format) {
  // Only the end of the path, since the base address may add a prefix:
  // "/always-gzip/v1/chat/completions" still ends with the chat route.
  return format == "anthropic"     ? "/v1/messages"
         : format == "openai_chat" ? "/chat/completions"
                                   : "/responses";
}

// The result the request carries for the provider's call, in the provider's format; null when
// it carries none.
Value carried_tool_result(const Value& body, const std::string& format) {
  // Looks in the place each format uses: an item of "input" for Responses, a message with role
  // "tool" for chat, a content block for Anthropic. The first match is returned, and a missing
  // list counts as empty.
  const std::string id = provider_tool_id(format);
  if (format == "openai_responses") {
    for (const Value& item : body.value("input", Value::array())) {
      // The call itself sits in the same list with the same call_id, as type "function_call"; the
      // suffix test passes over it and accepts "function_call_output" and other kinds of output.
      if (item.is_object() && item.value("call_id", "") == id &&
          item.value("type", "").ends_with("_output")) {
        return item;
      }
    }
    return Value();
  }
  for (const Value& message : body.value("messages", Value::array())) {
    if (format == "openai_chat" && message.value("role", "") == "tool" &&
        message.value("tool_call_id", "") == id) {
      return message;
    }
    const Value content = message.value("content", Value());
    // Anthropic content may also be a plain string, which has no blocks to search.
    if (format == "anthropic" && content.is_array()) {
      for (const Value& block : content) {
        if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == id) {
          return block;
        }
      }
    }
  }
  return Value();
}

// Lines that are not JSON objects are dropped without a failure, unlike in FakeProvider::requests,
// because a CLI may mix plain text into its output.
std::vector<Value> cli_json_lines(const std::string& text) {
  std::vector<Value> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto value = json::parse_value(line);
    if (value.ok() && value->is_object()) {
      out.push_back(std::move(value.value()));
    }
  }
  return out;
}

// What the CLI itself recorded of the two model turns, in one shape: the stop reason of each
// turn, their input and output tokens, and the tool call ids it saw.
struct CliTurns {
  // Which fields get filled depends on the program: Claude gives one stop reason and totals, Codex
  // totals and tool_ids, OpenCode and Pi the values of each turn and no totals.
  std::vector<std::string> stops;
  std::vector<std::int64_t> input, output;
  // For Codex this holds the status of each command, not an id.
  std::vector<std::string> tool_ids;
  std::int64_t total_input = 0, total_output = 0;
};

// A missing token count becomes -1 and not 0, so it can never equal an expected count. Output that
// cannot be read leaves the fields at their defaults, and the caller's comparisons then fail.
CliTurns cli_turns(const ToolTaskRow& row, const std::string& output, const fs::path& home) {
  CliTurns turns;
  if (row.program == "claude") {
    // The whole output is one JSON object here, not lines, and it carries a single stop reason and
    // a single usage for the run.
    const auto result = json::parse_value(output);
    if (result.ok() && result->is_object()) {
      turns.stops.push_back(result->value("stop_reason", ""));
      turns.total_input = result->value("usage", Value::object()).value("input_tokens", -1);
      turns.total_output = result->value("usage", Value::object()).value("output_tokens", -1);
    }
  } else if (row.program == "codex") {
    for (const Value& event : cli_json_lines(output)) {
      // The values are assigned, not added up: the event's usage is taken as the total of the
      // whole run, and a later event would replace it.
      if (event.value("type", "") == "turn.completed") {
        turns.total_input = event.value("usage", Value::object()).value("input_tokens", -1);
        turns.total_output = event.value("usage", Value::object()).value("output_tokens", -1);
      }
      if (event.value("type", "") == "item.completed" &&
          event.value("item", Value::object()).value("type", "") == "command_execution") {
        turns.tool_ids.push_back(event.value("item", Value::object()).value("status", ""));
      }
    }
  } else if (row.program == "opencode") {
    for (const Value& event : cli_json_lines(output)) {
      const Value& part = event.value("part", Value::object());
      // One such event ends each model turn, so the three lists grow together and keep the order
      // of the turns.
      if (event.value("type", "") == "step_finish") {
        turns.stops.push_back(part.value("reason", ""));
        turns.input.push_back(part.value("tokens", Value::object()).value("input", -1));
        turns.output.push_back(part.value("tokens", Value::object()).value("output", -1));
      }
      if (event.value("type", "") == "tool_use") {
        turns.tool_ids.push_back(part.value("callID", ""));
      }
    }
  } else if (row.program == "pi") {
    // Pi keeps each session as JSON lines under ~/.pi/agent/sessions.
    const fs::path sessions = home / ".pi/agent/sessions";
    // The directory iterator throws on a missing folder; with this check a run without a session
    // gives empty lists and a readable mismatch.
    if (fs::exists(sessions)) {
      for (const auto& entry : fs::recursive_directory_iterator(sessions)) {
        if (entry.path().extension() != ".jsonl") {
          continue;
        }
        for (const Value& line : cli_json_lines(testing_support::read_text(entry.path()))) {
          const Value& message = line.value("message", Value::object());
          if (message.value("role", "") == "assistant") {
            turns.stops.push_back(message.value("stopReason", ""));
            turns.input.push_back(message.value("usage", Value::object()).value("input", -1));
            turns.output.push_back(message.value("usage", Value::object()).value("output", -1));
            for (const Value& block : message.value("content", Value::array())) {
              if (block.value("type", "") == "toolCall") {
                turns.tool_ids.push_back(block.value("id", ""));
              }
            }
          }
          // The id is recorded a second time from the tool's result, so one call gives two
          // entries: the id as the model sent it and the id Pi answered with.
          if (message.value("role", "") == "toolResult") {
            turns.tool_ids.push_back(message.value("toolCallId", ""));
          }
        }
      }
    }
  }
  return turns;
}

class ToolTaskThroughTheProxy : public ::testing::TestWithParam<ToolTaskRow> {};

// Runs a task of two model turns: the provider asks for a shell command, the CLI runs it and sends
// the result back, and the provider closes. The checks then follow the CLI's output, the
// provider's log and the CLI's own record.
TEST_P(ToolTaskThroughTheProxy, UsageStopReasonsAndToolIdsArriveIntact) {
  QUILLTAP_REQUIRE_NETNS();
  const ToolTaskRow& row = GetParam();
  auto cache = testing_support::install_peers();
  ASSERT_TRUE(cache.ok()) << cache.error().message;
  testing_support::AgentHome home(cache.value());
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  FakeProvider provider(lab, ns, home.path() / "requests.jsonl");
  ASSERT_NE(provider.port(), 0);
  const std::string provider_base = "http://127.0.0.1:" + std::to_string(provider.port());

  // The user's providers: the fake in the row's format, current; in the failover row a failing
  // one made current after it, and the fake with a model of its own.
  Value fake = {{"id", "fake"},
                {"name", "Fake"},
                {"baseUrl", provider_base + row.base_suffix},
                {"apiKey", kProviderKey},
                {"apiFormat", row.provider_format},
                {"sortIndex", 0}};
  // The proxy is switched on in the stored data with a known port, because the OpenCode rows never
  // call set_cli_takeover.
  Value stored = {{"providers", Value::array({fake})},
                  {"currentId", "fake"},
                  {"proxyEnabled", true},
                  {"proxyPort", kProxyPort},
                  {"failoverEnabled", row.failing_current}};
  // Both entries lead to the same script; the "/fail529" prefix makes it possible to tell their
  // requests apart in the log. The failing one has the higher sortIndex but is current. The fake's
  // own model name lets the test see which provider's settings were used.
  if (row.failing_current) {
    stored["providers"][0]["model"] = "qt-provider-model";
    stored["providers"].push_back({{"id", "overloaded"},
                                   {"name", "Overloaded"},
                                   {"baseUrl", provider_base + "/fail529"},
                                   {"apiKey", kProviderKey},
                                   {"apiFormat", "anthropic"},
                                   {"sortIndex", 1}});
    stored["currentId"] = "overloaded";
  }
  const fs::path data = home.path() / ".quilltap";
  testing_support::write_text(data / "model_providers.json", json::write_pretty(stored));
  fs::permissions(data, fs::perms::owner_all);
  fs::permissions(data / "model_providers.json", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(home.path() / "run");
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  const fs::path work = home.path() / "work";
  fs::create_directories(work);

  BridgedApp app(lab, ns,
                 {"HOME=" + home.path().string(),
                  "XDG_RUNTIME_DIR=" + (home.path() / "run").string(), "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(app.ready());
  const std::string proxy = "http://127.0.0.1:" + std::to_string(kProxyPort);
  if (!row.cli.empty()) {
    const Value enabled =
        app.bridge().invoke("set_cli_takeover", R"({"cli":")" + row.cli + R"(","enable":true})");
    ASSERT_TRUE(enabled.contains("ok")) << enabled;
  } else {
    // Points OpenCode at the proxy and gives it a key different from the provider's. Bash is
    // allowed up front, as nobody can answer a permission question during the run.
    const Value config = {
        {"autoupdate", false},
        {"share", "disabled"},
        {"permission", {{"bash", "allow"}}},
        {"provider",
         {{"quilltap",
           {{"npm", row.opencode_npm},
            {"name", "QuillTap"},
            {"options", {{"baseURL", proxy + "/opencode/v1"}, {"apiKey", "agent-side-key"}}},
            {"models", {{"qt-model", {{"name", "QuillTap model"}}}}}}}}}};
    testing_support::write_text(home.path() / ".config/opencode/opencode.json",
                                json::write_pretty(config));
  }

  platform::ProcessSpec spec;
  spec.program = (cache.value() / "agents/bin" / row.program).string();
  spec.args = row.options;
  // Needed for Claude above all: --allowedTools takes a list and would otherwise swallow the
  // prompt as one more entry.
  spec.args.push_back("--");
  spec.args.push_back(kToolPrompt);
  spec.working_folder = work.string();
  spec.environment = std::map<std::string, std::string>{
      {"PATH", (cache.value() / "node22/bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home.path().string()},
  };
  spec.environment->insert(row.environment.begin(), row.environment.end());
  testing_support::NamespaceLauncher launcher("/run/netns/" + ns, std::chrono::seconds(150));
  auto output = platform::run_and_capture(launcher, spec, std::chrono::seconds(160));
  ASSERT_TRUE(output.ok()) << output.error().message;
  const std::string shown = output->standard_output + "\nstderr: " + output->standard_error;
  EXPECT_FALSE(output->timed_out) << shown;
  ASSERT_TRUE(output->status.has_value());
  EXPECT_EQ(output->status->code, 0) << shown;
  // The closing text holds the command's output (Codex frames it with a header of its own).
  EXPECT_NE(output->standard_output.find(kToolDone), std::string::npos) << shown;
  EXPECT_NE(output->standard_output.find("qt-tool-ran"), std::string::npos) << shown;

  // At the provider: the call's result came back under the provider's own id.
  const std::string route = provider_route(row.provider_format);
  std::vector<Value> task;
  int failed_over = 0;
  for (const Value& request : provider.requests()) {
    const std::string path = request.value("path", "");
    // Requests to the failing provider are counted and then skipped, so they can never stand in
    // for the one that carried the tool result.
    if (path.starts_with("/fail529/")) {
      ++failed_over;
      continue;
    }
    // The first turn has no result yet, so it is filtered out here and only requests made after
    // the command ran are kept.
    if (path.ends_with(route) &&
        !carried_tool_result(request.value("body", Value()), row.provider_format).is_null()) {
      task.push_back(request);
    }
  }
  // Fatal, because task.back() below needs at least one element.
  ASSERT_FALSE(task.empty()) << "no request carried the tool result\n" << shown;
  const Value result = carried_tool_result(task.back()["body"], row.provider_format);
  // Searching the serialized result finds the command's output however deeply a format nests it.
  EXPECT_NE(json::write_compact(result).find("qt-tool-ran"), std::string::npos) << result;
  // This covers the Claude and Pi chat rows; OpenCode speaks the chat format itself, so nothing is
  // translated for it.
  if (row.provider_format == "openai_chat" && row.program != "opencode") {
    // Translated: the proxy asked for an uncompressed answer.
    EXPECT_EQ(task.back()["headers"].value("accept-encoding", ""), "identity");
  }
  if (row.failing_current) {
    // The current provider was asked first; the one listed first served and became current.
    EXPECT_GE(failed_over, 1);
    EXPECT_TRUE(provider.requests().front().value("path", "").starts_with("/fail529/"));
    // The model is the one stored with the fake provider, not the one the CLI asked for.
    EXPECT_EQ(task.back().value("model", ""), "qt-provider-model");
    Value listing = app.bridge().invoke("get_model_providers");
    // The agent's key is spelled with a hyphen here, while set_cli_takeover takes "claude_code".
    EXPECT_EQ(listing["ok"]["currentByAgent"].value("claude-code", ""), "fake") << listing;
  } else {
    EXPECT_EQ(failed_over, 0);
  }

  // In the CLI: the provider's stop reasons, token counts and call id.
  const CliTurns turns = cli_turns(row, output->standard_output, home.path());
  const std::string id = provider_tool_id(row.provider_format);
  if (row.program == "claude" || row.program == "codex") {
    // These two report one sum over both turns: 101 + 202 = 303 input tokens and 11 + 22 = 33
    // output tokens.
    EXPECT_EQ(turns.total_input, 101 + 202) << shown;
    EXPECT_EQ(turns.total_output, 11 + 22) << shown;
  }
  if (row.program == "claude") {
    // Only the last turn's reason is in Claude's result, so the tool turn before it does not show.
    EXPECT_EQ(turns.stops, std::vector<std::string>{"end_turn"});
  } else if (row.program == "codex") {
    EXPECT_EQ(turns.tool_ids, std::vector<std::string>{"completed"});
  } else {
    EXPECT_EQ(turns.input, (std::vector<std::int64_t>{101, 202})) << shown;
    EXPECT_EQ(turns.output, (std::vector<std::int64_t>{11, 22})) << shown;
    // Each CLI has its own words for the reasons, and they must be the same whatever the
    // provider's format: a tool turn first, then a normal stop.
    const std::vector<std::string> stops = row.program == "pi"
                                               ? std::vector<std::string>{"toolUse", "stop"}
                                               : std::vector<std::string>{"tool-calls", "stop"};
    EXPECT_EQ(turns.stops, stops);
    // Pi's session shows the id in the call and in the result, OpenCode's output once in its
    // tool_use event.
    const std::vector<std::string> ids =
        row.program == "pi" ? std::vector<std::string>{id, id} : std::vector<std::string>{id};
    EXPECT_EQ(turns.tool_ids, ids);
  }
  EXPECT_EQ(app.errors().find(kProviderKey), std::string::npos) << "no key in the log";
}

INSTANTIATE_TEST_SUITE_P(Npm, ToolTaskThroughTheProxy, ::testing::ValuesIn(tool_task_rows()),
                         [](const ::testing::TestParamInfo<ToolTaskRow>& row) {
                           // Programs repeat in this table, so the row's name makes the test name.
                           // GoogleTest wants these names unique and made of letters, digits and
                           // underscores.
                           return row.param.name;
                         });

INSTANTIATE_TEST_SUITE_P(Npm, TakenOverAgentRun, ::testing::ValuesIn(taken_over_agents()),
                         [](const ::testing::TestParamInfo<TakenOverAgent>& row) {
                           // Here each program appears once, so its name is enough.
                           return row.param.program;
                         });

}  // namespace
}  // namespace quilltap
