// Real Anthropic clients through the running model proxy to an OpenAI-compatible provider: the
// official SDK (npm) and the Claude Code CLI talk Anthropic Messages to 127.0.0.1:<proxy>/claude,
// the proxy translates to Chat Completions for a loopback fake that replays scripted answers in
// small pieces, and translates the answers back.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_clock.hpp"
#include "http/client.hpp"
#include "json/value.hpp"
#include "platform/process.hpp"
#include "providers/model_provider_store.hpp"
#include "proxy/model_provider_directory.hpp"
#include "proxy/model_proxy.hpp"
#include "proxy/model_proxy_lifecycle.hpp"
#include "support/agent_sandbox.hpp"
#include "support/netns.hpp"
#include "support/netns_thread.hpp"
#include "support/peers.hpp"
#include "support/sdk_peer.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace quilltap::proxy {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing_support::fixture;
using testing_support::read_text;
using testing_support::write_text;

constexpr const char* kProviderKey = "sk-provider-key-0123456789";
constexpr const char* kBillingLine = "x-anthropic-billing-header:";

// tests/fixtures/model_proxy/chat_upstream.py, started through `launch` (a prefix such as
// `ip netns exec NS`), answering from `scenarios` in pieces of `piece_bytes`, `gap_ms` apart.
class ChatUpstream {
 public:
  ChatUpstream(std::vector<std::string> launch, const fs::path& log, const fs::path& scenarios,
               int piece_bytes, int gap_ms)
      : log_(log) {
    std::vector<std::string> args = std::move(launch);
    for (const std::string& arg :
         {std::string("/usr/bin/python3"), fixture("model_proxy/chat_upstream.py").string(),
          log.string(), scenarios.string(), std::to_string(piece_bytes), std::to_string(gap_ms)}) {
      args.push_back(arg);
    }
    process_ = std::make_unique<testing_support::BackgroundCommand>(args);
    if (!process_->started()) {
      return;
    }
    const auto ready = process_->wait_for_output("\n", std::chrono::seconds(20));
    if (!ready) {
      ADD_FAILURE() << "chat upstream did not start: " << ready.message();
      return;
    }
    std::istringstream line(process_->output());
    line >> port_;
  }

  int port() const { return port_; }

  // Every request so far: {"method", "path", "headers", "body"}.
  std::vector<Value> requests() const {
    std::vector<Value> out;
    std::istringstream lines(read_text(log_));
    for (std::string line; std::getline(lines, line);) {
      auto value = json::parse_value(line);
      EXPECT_TRUE(value.ok()) << line;
      if (value.ok()) {
        out.push_back(std::move(value.value()));
      }
    }
    return out;
  }

  // The requests whose body holds `text` in one of its strings.
  std::vector<Value> requests_with(const std::string& text) const {
    std::vector<Value> out;
    for (Value& request : requests()) {
      if (json::write_compact(request["body"]).find(text) != std::string::npos) {
        out.push_back(std::move(request));
      }
    }
    return out;
  }

 private:
  fs::path log_;
  std::unique_ptr<testing_support::BackgroundCommand> process_;
  int port_ = 0;
};

// A provider store in `folder` whose current provider is the Chat Completions fake at `port`.
std::shared_ptr<ProviderDirectory> chat_provider_directory(const fs::path& folder, int port,
                                                           util::Clock& clock) {
  auto store = std::make_shared<providers::model_provider_store::ModelProviderStore>(
      folder / ".quilltap" / "model_providers.json", clock);
  records::ModelProviderConfig provider;
  provider.id = "chat-fake";
  provider.name = "Chat fake";
  provider.base_url = "http://127.0.0.1:" + std::to_string(port);
  provider.api_key = kProviderKey;
  provider.api_format = records::ApiFormat::kOpenaiChat;
  EXPECT_TRUE(store->upsert_model_provider(provider).ok());
  EXPECT_TRUE(store->set_current_provider("", provider.id).ok());
  return std::make_shared<StoreProviderDirectory>(store);
}

// The checks every translated request at the provider passes: the Chat Completions route, the
// provider's key as a bearer token, no agent credential and an answer asked for uncompressed.
void expect_translated_request(const Value& request, const std::string& agent_key) {
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"].get<std::string>().substr(0, 20), "/v1/chat/completions");
  const Value& headers = request["headers"];
  EXPECT_EQ(headers.value("authorization", ""), std::string("Bearer ") + kProviderKey);
  EXPECT_FALSE(headers.contains("x-api-key"));
  EXPECT_EQ(headers.value("accept-encoding", ""), "identity");
  for (const auto& [name, value] : headers.items()) {
    EXPECT_EQ(value.get<std::string>().find(agent_key), std::string::npos) << name;
  }
}

// ---- The Anthropic SDK ------------------------------------------------------------------------

constexpr const char* kSdkAgentKey = "agent-key-not-for-the-provider";

class ModelProxySdk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = testing_support::find_sdk_peer();
    ASSERT_TRUE(peer.ok()) << peer.error().message;
    peer_ = std::move(peer.value());
    auto cases = json::parse_value(read_text(fixture("model_transform/sdk/expected.json")));
    ASSERT_TRUE(cases.ok()) << cases.error().message;
    cases_ = std::move(cases.value());

    // The recorded streams as the fake's scenarios, and the whole answers under their index.
    for (const auto& entry : fs::directory_iterator(fixture("model_transform/streams"))) {
      if (entry.path().extension() == ".sse") {
        fs::copy_file(entry.path(), scenarios() / entry.path().filename());
      }
    }
    for (std::size_t i = 0; i < cases_["create"].size(); ++i) {
      write_text(scenarios() / ("create" + std::to_string(i) + ".json"),
                 json::write_compact(cases_["create"][i]["completion"]));
    }
    // Seven-byte pieces split lines, events and UTF-8 characters.
    upstream_ = std::make_unique<ChatUpstream>(std::vector<std::string>{}, temp_ / "upstream.jsonl",
                                               scenarios(), 7, 1);
    ASSERT_NE(upstream_->port(), 0);
    proxy_ = std::make_unique<ModelProxy>(
        chat_provider_directory(temp_.path(), upstream_->port(), clock_));
    const ProxyStatus status = proxy_->start_model_proxy(true, 0);
    ASSERT_TRUE(status.running) << status.error.value_or("");
    proxy_port_ = *status.port;
  }

  fs::path scenarios() {
    const fs::path folder = temp_ / "scenarios";
    fs::create_directories(folder);
    return folder;
  }

  // The request the SDK sends for a scenario: a system text behind a billing line, the prompt.
  static Value sdk_request(const std::string& scenario) {
    return Value{{"model", "claude-sonnet-4-5"},
                 {"max_tokens", 256},
                 {"system", std::string(kBillingLine) + " cc_version=1\nYou are terse."},
                 {"messages", Value::array({{{"role", "user"}, {"content", scenario}}})}};
  }

  // What the SDK made of the answer to `request` sent to `base`.
  Value run_sdk(const std::string& mode, const Value& request, const std::string& base) {
    const auto file = temp_ / "request.json";
    write_text(file, json::write_compact(request));
    return testing_support::run_sdk_script(peer_, fixture("model_proxy/sdk_request.cjs"),
                                           {mode, file.string()}, temp_.path(),
                                           {{"QT_BASE_URL", base}});
  }

  std::string proxy_base() const {
    return "http://127.0.0.1:" + std::to_string(proxy_port_) + "/claude";
  }

  // The one request the fake got for `scenario`, checked as every translated request.
  Value provider_request(const std::string& scenario) {
    const auto seen = upstream_->requests_with(scenario);
    EXPECT_EQ(seen.size(), 1u) << scenario;
    if (seen.empty()) {
      return Value();
    }
    expect_translated_request(seen.back(), kSdkAgentKey);
    const Value& body = seen.back()["body"];
    EXPECT_EQ(json::write_compact(body["messages"]),
              json::write_compact(Value::array({{{"content", "You are terse."}, {"role", "system"}},
                                                {{"content", scenario}, {"role", "user"}}})));
    return seen.back();
  }

  testing_support::TempDir temp_;
  fakes::FakeClock clock_;
  testing_support::SdkPeer peer_;
  Value cases_;
  std::unique_ptr<ChatUpstream> upstream_;
  std::unique_ptr<ModelProxy> proxy_;
  std::uint16_t proxy_port_ = 0;
};

// messages.stream().finalMessage() over every recorded stream (text with a trailing usage-only
// chunk, thinking, tool calls split across chunks, framing variants, [DONE] early or alone, a
// stream without its finish, an in-stream error, a stream cut off by the provider): the SDK
// accepts the event sequence and rebuilds the expected message, or reports the error.
TEST_F(ModelProxySdk, StreamsAccumulateTheExpectedMessage) {
  ASSERT_FALSE(cases_["stream"].empty());
  for (const Value& item : cases_["stream"]) {
    const std::string name = item["fixture"].get<std::string>();
    SCOPED_TRACE(name);
    const bool cut = item.contains("read_error");
    const std::string scenario = "scenario:" + name + (cut ? ":cut" : "");
    const Value result = run_sdk("stream", sdk_request(scenario), proxy_base());

    const Value request = provider_request(scenario);
    EXPECT_EQ(request["body"]["stream"], true);
    EXPECT_EQ(request["body"]["stream_options"], (Value{{"include_usage", true}}));

    if (item.contains("error_starts_with")) {
      // A cut-off stream carries the client's words for the break, not the recorded ones.
      testing_support::expect_sdk_error(result, cut ? std::string("upstream stream error: ")
                                                    : item["error_starts_with"].get<std::string>());
      continue;
    }
    testing_support::expect_sdk_message(result, item["message"]);
  }
}

// messages.create() reads the translated whole answer (thinking, text, refusal, tool_use from
// tool calls or the legacy function call, stop reason, usage).
TEST_F(ModelProxySdk, CreateReadsTheTranslatedWholeAnswer) {
  ASSERT_FALSE(cases_["create"].empty());
  for (std::size_t i = 0; i < cases_["create"].size(); ++i) {
    const std::string scenario = "scenario:create" + std::to_string(i);
    SCOPED_TRACE(scenario);
    const Value result = run_sdk("create", sdk_request(scenario), proxy_base());
    testing_support::expect_sdk_message(result, cases_["create"][i]["message"]);
    const Value request = provider_request(scenario);
    EXPECT_FALSE(request["body"].contains("stream_options"));
    EXPECT_NE(request["body"].value("stream", false), true);
  }

  // A 200 answer that is no completion is the proxy's failure, not an empty message.
  write_text(scenarios() / "not_completion.json", R"({"object":"list","data":[]})");
  const Value refused = run_sdk("create", sdk_request("scenario:not_completion"), proxy_base());
  ASSERT_EQ(refused.value("ok", true), false) << json::write_compact(refused);
  const std::string error = refused["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("502 ")) << error;
  EXPECT_NE(error.find("transform response failed: openai response has no choices"),
            std::string::npos)
      << error;
}

// The SDK asks for compressed answers, and the fake compresses when asked: the translated answer
// only stays readable because the proxy does not pass the wish on.
TEST_F(ModelProxySdk, TheSdksAcceptEncodingStopsAtTheProxy) {
  const std::string direct = "http://127.0.0.1:" + std::to_string(upstream_->port()) + "/direct";
  const Value refused = run_sdk("create", sdk_request("scenario:probe"), direct);
  EXPECT_EQ(refused.value("ok", true), false);
  const auto probes = upstream_->requests_with("scenario:probe");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0]["path"], "/direct/v1/messages");
  EXPECT_NE(probes[0]["headers"].value("accept-encoding", "").find("gzip"), std::string::npos)
      << json::write_compact(probes[0]["headers"]);

  for (const std::string mode : {"stream", "create"}) {
    const std::string scenario = "scenario:default-" + mode;
    const Value result = run_sdk(mode, sdk_request(scenario), proxy_base());
    ASSERT_EQ(result.value("ok", false), true) << json::write_compact(result);
    EXPECT_EQ(result["message"]["content"][0]["text"], "FAKE-DEFAULT reply from the chat upstream");
    provider_request(scenario);
  }
}

// ---- Claude Code ------------------------------------------------------------------------------

constexpr const char* kClaudeAgentKey = "dummy";

// The fake provider, the proxy (in this process, on threads that entered the namespace) and the
// CLI share one network namespace where only loopback is up.
class ClaudeCodeThroughTheProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLTAP_REQUIRE_NETNS();
    auto cache = testing_support::install_peers();
    ASSERT_TRUE(cache.ok()) << cache.error().message;
    cache_ = cache.value();
    home_ = std::make_unique<testing_support::AgentHome>(cache_);
    fs::create_directories(home_->path() / "work");
    ns_ = lab_.add_namespace();
    upstream_ =
        std::make_unique<ChatUpstream>(lab_.exec_args(ns_, {}), home_->path() / "upstream.jsonl",
                                       fixture("model_proxy/claude"), 5, 1);
    ASSERT_NE(upstream_->port(), 0);
    inside_ = std::make_unique<testing_support::NetnsThread>(ns_);
    ASSERT_TRUE(inside_->entered());
    auto directory = chat_provider_directory(home_->path(), upstream_->port(), clock_);
    const ProxyStatus status = inside_->run([&] {
      // The client's worker opens the upstream sockets, so it too starts in the namespace.
      auto client = std::make_shared<http::HttpClient>();
      ModelProxyOptions options;
      options.router_factory = [client](std::shared_ptr<ProviderDirectory> store,
                                        std::optional<shell::EventSink> sink) {
        return proxy_router(std::move(store), std::move(sink), ProxyRouterOptions{nullptr, client});
      };
      proxy_ = std::make_unique<ModelProxy>(directory, std::move(options));
      return proxy_->start_model_proxy(true, 0);
    });
    ASSERT_TRUE(status.running) << status.error.value_or("");
    proxy_port_ = *status.port;
  }

  // `claude -p --output-format json OPTIONS -- PROMPT` with its provider at `base`; the parsed
  // result object (null when it printed none).
  Value run_claude(const std::vector<std::string>& options, const std::string& prompt,
                   const std::string& base,
                   const std::map<std::string, std::string>& extra_environment = {}) {
    platform::ProcessSpec spec;
    spec.program = (cache_ / "agents/bin/claude").string();
    spec.args = {"-p", "--output-format", "json"};
    spec.args.insert(spec.args.end(), options.begin(), options.end());
    spec.args.push_back("--");
    spec.args.push_back(prompt);
    spec.working_folder = (home_->path() / "work").string();
    spec.environment = std::map<std::string, std::string>{
        {"PATH", (cache_ / "node22/bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
        {"HOME", home_->path().string()},
        {"ANTHROPIC_BASE_URL", base},
        {"ANTHROPIC_API_KEY", kClaudeAgentKey},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
    };
    spec.environment->insert(extra_environment.begin(), extra_environment.end());
    testing_support::NamespaceLauncher launcher("/run/netns/" + ns_, std::chrono::seconds(150));
    auto out = platform::run_and_capture(launcher, spec, std::chrono::seconds(160));
    EXPECT_TRUE(out.ok());
    if (!out.ok()) {
      return Value();
    }
    last_output_ = out->standard_output + "\nstderr: " + out->standard_error;
    EXPECT_FALSE(out->timed_out) << last_output_;
    auto result = json::parse_value(util::trim(out->standard_output));
    return result.ok() ? result.value() : Value();
  }

  std::string proxy_base() const {
    return "http://127.0.0.1:" + std::to_string(proxy_port_) + "/claude";
  }

  // The translated requests that carry `scenario`, each checked as every translated request, its
  // system text without the billing line.
  std::vector<Value> provider_requests(const std::string& scenario) {
    const auto seen = upstream_->requests_with(scenario);
    for (const Value& request : seen) {
      expect_translated_request(request, kClaudeAgentKey);
      const Value& messages = request["body"]["messages"];
      EXPECT_EQ(messages[0]["role"], "system");
      EXPECT_EQ(json::write_compact(messages).find(kBillingLine), std::string::npos);
      EXPECT_EQ(request["body"]["stream"], true);
      EXPECT_EQ(request["body"]["stream_options"], (Value{{"include_usage", true}}));
    }
    return seen;
  }

  testing_support::NetnsLab lab_;
  std::string ns_;
  fs::path cache_;
  fakes::FakeClock clock_;
  std::unique_ptr<testing_support::AgentHome> home_;
  std::unique_ptr<ChatUpstream> upstream_;
  std::unique_ptr<testing_support::NetnsThread> inside_;
  std::unique_ptr<ModelProxy> proxy_;
  std::uint16_t proxy_port_ = 0;
  std::string last_output_;
};

// A plain prompt: the CLI's streamed request reaches the fake translated, and the CLI prints the
// fake's scripted text as its result, with the provider's stop reason and token counts.
TEST_F(ClaudeCodeThroughTheProxy, PrintsTheProvidersScriptedText) {
  const Value result = run_claude({}, "Answer me. scenario:claude_text", proxy_base());
  ASSERT_TRUE(result.is_object()) << last_output_;
  EXPECT_EQ(result.value("is_error", true), false) << last_output_;
  EXPECT_EQ(result.value("result", ""), "QT-SCRIPTED answer: forty-two") << last_output_;
  // The counts come from the provider's trailing usage-only chunk.
  EXPECT_EQ(result.value("stop_reason", ""), "end_turn");
  EXPECT_EQ(result["usage"].value("input_tokens", -1), 120) << last_output_;
  EXPECT_EQ(result["usage"].value("output_tokens", -1), 9) << last_output_;
  const auto seen = provider_requests("scenario:claude_text");
  ASSERT_FALSE(seen.empty());
}

// The CLI asked straight (the fake refuses it) shows what the proxy receives from it: a billing
// line in front of its system text and a wish for compressed answers. Through the proxy neither
// reaches the provider (checked on every translated request).
TEST_F(ClaudeCodeThroughTheProxy, DirectRequestsCarryABillingLineAndAcceptEncoding) {
  const std::string direct = "http://127.0.0.1:" + std::to_string(upstream_->port()) + "/direct";
  (void)run_claude({}, "Answer me. scenario:direct", direct);
  const auto probes = upstream_->requests_with("scenario:direct");
  ASSERT_FALSE(probes.empty()) << last_output_;
  // Claude Code retries the refusal once or more; every try carries both.
  for (const auto& probe : probes) {
    EXPECT_EQ(probe["path"], "/direct/v1/messages?beta=true");
    EXPECT_EQ(probe["headers"].value("x-api-key", ""), kClaudeAgentKey);
    EXPECT_NE(probe["headers"].value("accept-encoding", "").find("gzip"), std::string::npos)
        << json::write_compact(probe["headers"]);
    const Value& system = probe["body"]["system"];
    ASSERT_TRUE(system.is_array() && !system.empty()) << json::write_compact(system);
    EXPECT_TRUE(system[0].value("text", "").starts_with(kBillingLine)) << system[0];
  }
}

// A tool round trip: the fake asks for Bash `echo hi` (the call split across chunks), the CLI
// runs it and sends the output back as a "tool" message answering that call, and prints the
// fake's closing text.
TEST_F(ClaudeCodeThroughTheProxy, RunsAToolCallAndSendsItsResultBack) {
  const Value result = run_claude({"--allowedTools", "Bash(echo hi)"},
                                  "Print hi with the shell. scenario:claude_tool", proxy_base());
  ASSERT_TRUE(result.is_object()) << last_output_;
  EXPECT_EQ(result.value("result", ""), "QT-TOOL-DONE the command printed hi") << last_output_;
  const auto seen = provider_requests("scenario:claude_tool");
  ASSERT_EQ(seen.size(), 2u);
  const Value& messages = seen[1]["body"]["messages"];
  ASSERT_GE(messages.size(), 2u);
  const Value& call = messages[messages.size() - 2];
  EXPECT_EQ(call["role"], "assistant");
  EXPECT_EQ(call["content"], "Running it.");
  EXPECT_EQ(json::write_compact(call["tool_calls"]),
            json::write_compact(
                Value::array({{{"function",
                                {{"arguments", R"({"command":"echo hi","description":"Print hi"})"},
                                 {"name", "Bash"}}},
                               {"id", "call_qt_bash"},
                               {"type", "function"}}})));
  const Value& answer = messages.back();
  EXPECT_EQ(answer["role"], "tool");
  EXPECT_EQ(answer["tool_call_id"], "call_qt_bash");
  EXPECT_EQ(answer["content"], "hi");
}

// A reasoning model (DeepSeek style): the provider's reasoning_content reaches the CLI as a
// thinking block, and when the CLI answers the tool call that followed it, the thinking goes back
// to the provider as the call's reasoning_content, as such providers require.
TEST_F(ClaudeCodeThroughTheProxy, EchoesReasoningWithTheToolCallItLedTo) {
  const Value result = run_claude({"--allowedTools", "Bash(echo hi)"},
                                  "Print hi with the shell. scenario:claude_reason", proxy_base(),
                                  {{"ANTHROPIC_MODEL", "deepseek-reasoner"}});
  ASSERT_TRUE(result.is_object()) << last_output_;
  EXPECT_EQ(result.value("result", ""), "QT-REASONED it printed hi") << last_output_;
  const auto seen = provider_requests("scenario:claude_reason");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["body"]["model"], "deepseek-reasoner");
  const Value& messages = seen[1]["body"]["messages"];
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(
      json::write_compact(messages[messages.size() - 2]),
      json::write_compact(Value{
          {"content", nullptr},
          {"reasoning_content", "The user wants hi. I will run echo."},
          {"role", "assistant"},
          {"tool_calls",
           Value::array({{{"function",
                           {{"arguments", R"({"command":"echo hi","description":"Print hi"})"},
                            {"name", "Bash"}}},
                          {"id", "call_qt_think"},
                          {"type", "function"}}})}}));
  EXPECT_EQ(json::write_compact(messages.back()),
            json::write_compact(
                Value{{"content", "hi"}, {"role", "tool"}, {"tool_call_id", "call_qt_think"}}));
}

}  // namespace
}  // namespace quilltap::proxy
