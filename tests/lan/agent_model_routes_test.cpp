// The models, default-model and working-folder routes over a real loopback server, with the
// fixture configurations of the four agents in a temporary home folder.
#include "lan/agent_model_routes.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <memory>
#include <sstream>

#include "fakes/agent_config_home.hpp"
#include "fakes/api_state_fixture.hpp"
#include "fakes/home_folder_system.hpp"
#include "http/runtime.hpp"
#include "log/log.hpp"
#include "platform/utf8_path.hpp"
#include "support/json_text.hpp"
#include "support/lan_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace quilltap::lan::agent_model_routes {
namespace {

namespace fs = std::filesystem;
using testing_support::json_quoted;

// The stamp of a pinned fixture file. libstdc++ on Windows sets a write time to the whole second
// (through _wutime64), so there the pinned nanoseconds are not kept.
std::string pinned_stamp(const fs::path& file) {
#ifdef _WIN32
  // Integer division drops the fraction before the multiplication restores the scale:
  // 1'500'000'123 ns becomes 1 and then 1'000'000'000 ns.
  constexpr long long kSecond = 1'000'000'000LL;
  // A stamp is the write time in nanoseconds, a colon and the file size in bytes, so the expected
  // text has to be built from the file as it lies on disk.
  return std::to_string(fakes::kFixtureWriteNanos / kSecond * kSecond) + ":" +
         std::to_string(fs::file_size(file));
#else
  return fakes::fixture_stamp(file);
#endif
}
using testing_support::body_value;

// Each test gets its own copy of the agents' configuration files and its own server. The handlers
// work on the same f.state the tests hold, so a test can set a preference directly and see it in a
// reply, or send a request and read the result from the store.
class AgentModelRoutes : public ::testing::Test {
 protected:
  AgentModelRoutes() {
    // The temp folder may be reached through a symbolic link. Resolving it first lets paths built
    // from home be compared as plain text with the folder path the workdir route answers.
    const fs::path root = fs::canonical(f.dir.path()) / "machine";
    folders = fakes::copy_agent_config_fixture(root);
    home = *folders.home;
    system = fakes::home_folder_system(home);
    // The browser is built on *system, so system has to be set first. As the earlier member it is
    // also destroyed later.
    browser = std::make_shared<folder_browser::FolderBrowser>(*system);
    auto lan = std::make_shared<http_server::LanApiState>();
    lan->pairing = f.state.pairing;
    lan->device_id = f.state.device.device_id;
    auto router = std::make_shared<const http::Router>(http_server::api_router(
        lan,
        agent_model_handlers(f.state, AgentModelRouteContext{
                                          folders, browser, pool.blocking_pool().get_executor()})));
    server = std::make_unique<testing_support::TestServer>(http::router_handler(router));
    // The client needs the port of a running server, and its token comes from the same pairing
    // object that was given to the API state above; a token from another pairing would not fit.
    client = std::make_unique<testing_support::LanClient>(server->port(), f.state.pairing->token(),
                                                          "1700000000");
    log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
    // The filter names the common parent of http_server and folder_api, because the tests look for
    // info lines of both.
    log::init(log::Filter::parse("quilltap_lib::services=info"), log_sink);
  }
  ~AgentModelRoutes() override {
    // The blocking pool's threads hold the server's executor until their tasks are torn down:
    // they go before the server does.
    pool.stop();
    // Left to the members' own order, the server would go before the pool, since it is declared
    // after it. That is why both are ended by hand here.
    server.reset();
    // The sink writes into log_text, a member of this fixture. The global logger has to let go of
    // it before the members are destroyed, or a later log line would write to a dead stream.
    log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }

  // Only for files below home. The second opencode file lies under the appdata folder, so its
  // stamp is taken with pinned_stamp directly.
  std::string stamp(const char* relative) { return pinned_stamp(home / relative); }

  fakes::ApiStateFixture f;
  http::Runtime pool{1, 2};
  providers::agent_config::ConfigFolders folders;
  fs::path home;
  std::unique_ptr<platform::FolderSystem> system;
  std::shared_ptr<folder_browser::FolderBrowser> browser;
  std::unique_ptr<testing_support::TestServer> server;
  std::unique_ptr<testing_support::LanClient> client;
  // Declared before log_sink, which keeps a reference to it, so the stream is destroyed after the
  // fixture's hold on the sink.
  std::ostringstream log_text;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink;
};

TEST_F(AgentModelRoutes, ModelsOfTheFourAgentsAsSortedKeyJson) {
  // The provider "x" is none of the configured ones. The expected reply still marks glm-4 as the
  // default, so the mark follows the model id alone.
  EXPECT_TRUE(f.state.model_prefs->set_preferred_model("claude-code", std::string("glm-4"),
                                                       std::string("x")));
  struct Case {
    const char* agent;
    std::string body;
  };
  // Whole bodies are compared, so key order and left-out keys count: a provider without a base URL
  // has no baseURL key. An agent with two configuration files has both stamps in configVersion,
  // joined by "|". For pi, k2 is active under both providers that list it. The x delimiter is
  // needed where the text itself holds a parenthesis followed by a quote, which would end a plain
  // raw string.
  const Case cases[] = {
      {"opencode",
       R"({"activeModelId":"m","agentId":"opencode","configVersion":")" +
           stamp(".config/opencode/opencode.json") + "|" +
           pinned_stamp(*folders.appdata / "opencode/opencode.json") +
           R"(","preferredModelId":null,"preferredProviderId":null,"providers":[)"
           R"({"id":"alpha","models":[{"available":true,"id":"m","isActive":false,)"
           R"("isDefault":false,"name":"M"}],"name":"alpha"},{"id":"beta","models":[],)"
           R"("name":"beta"},{"baseURL":"https://z.example/v1","id":"zeta","models":[)"
           R"({"available":true,"id":"a","isActive":false,"isDefault":false,"name":"a"},)"
           R"({"available":true,"id":"b","isActive":false,"isDefault":false,"name":"B model"}],)"
           R"("name":"Zeta"}]})"},
      {"claude-code",
       R"({"activeModelId":"glm-4","agentId":"claude-code","configVersion":")" +
           stamp(".claude/settings.json") +
           R"(","preferredModelId":"glm-4","preferredProviderId":"x","providers":[)"
           R"({"baseURL":"https://proxy.example","id":"claude-proxy","models":[)"
           R"({"available":true,"id":"glm-4","isActive":true,"isDefault":true,"name":"GLM 4"},)"
           R"({"available":true,"id":"glm-air","isActive":false,"isDefault":false,)"
           R"x("name":"glm-air"}],"name":"Claude Proxy (https://proxy.example)"}]})x"},
      {"codex",
       R"({"activeModelId":"gpt-5","agentId":"codex","configVersion":")" +
           stamp(".codex/config.toml") +
           R"(","preferredModelId":null,"preferredProviderId":null,"providers":[)"
           R"({"baseURL":"https://api.deepseek.com/v1","id":"deepseek","models":[)"
           R"({"available":true,"id":"gpt-5","isActive":true,"isDefault":false,"name":"gpt-5"}],)"
           R"("name":"DeepSeek"}]})"},
      {"pi",
       R"({"activeModelId":"k2","agentId":"pi","configVersion":")" +
           stamp(".pi/agent/settings.json") + "|" + stamp(".pi/agent/models.json") +
           R"(","preferredModelId":null,"preferredProviderId":null,"providers":[)"
           R"({"id":"aaa","models":[{"available":true,"id":"k2","isActive":true,)"
           R"("isDefault":false,"name":"k2"}],"name":"aaa"},)"
           R"({"baseURL":"https://api.moonshot.cn/anthropic","id":"kimi","models":[)"
           R"({"available":true,"id":"k1","isActive":false,"isDefault":false,"name":"k1"},)"
           R"({"available":true,"id":"k2","isActive":true,"isDefault":false,"name":"Kimi K2"}],)"
           R"("name":"kimi"}]})"},
  };
  for (const auto& c : cases) {
    const auto reply = client->get(std::string("/api/agents/") + c.agent + "/models");
    EXPECT_EQ(reply.status, 200u) << c.agent;
    EXPECT_EQ(reply.body, c.body) << c.agent;
  }
  // The id in the path has to match exactly: other case, a shortened name and an encoded leading
  // space all give 404.
  for (const char* wrong : {"Codex", "claude", "%20pi"}) {
    const auto reply = client->get(std::string("/api/agents/") + wrong + "/models");
    EXPECT_EQ(reply.status, 404u) << wrong;
    EXPECT_EQ(reply.body, R"({"error":"unknown agent","success":false})") << wrong;
  }
  // A known agent, but no headers at all: the request is refused before any models are listed.
  EXPECT_EQ(client->send("GET", "/api/agents/pi/models", {}, "").status, 401u);
}

TEST_F(AgentModelRoutes, MissingFilesAnswerEmptyWithDashes) {
  fs::remove_all(home / ".codex");
  fs::remove_all(home / ".pi");
  const auto codex = body_value(client->get("/api/agents/codex/models"));
  EXPECT_EQ(codex["providers"], json::Value::array());
  EXPECT_EQ(codex["activeModelId"], nullptr);
  // A missing file puts "-" in the place of its stamp. Codex has one file and gives "-", pi has
  // two and gives "-|-".
  EXPECT_EQ(codex["configVersion"], "-");
  EXPECT_EQ(body_value(client->get("/api/agents/pi/models"))["configVersion"], "-|-");
}

TEST_F(AgentModelRoutes, DefaultModelStoresTheIdAsSent) {
  struct Case {
    const char* body;
    unsigned status;
    const char* reply;
  };
  // The cases share one store and run in order. A blank agentId is refused, yet " codex " is kept
  // with its spaces. An empty modelId is accepted as it is, a missing one is answered as null, and
  // a missing agentId is a 422.
  const Case cases[] = {
      {R"({"agentId":"   ","modelId":"m"})", 400,
       R"({"error":"expected JSON body {\"agentId\": \"...\", \"modelId\": \"...\"}",)"
       R"("success":false})"},
      {R"({"agentId":" codex ","modelId":"m","providerId":"p"})", 200,
       R"({"agentId":" codex ","modelId":"m","success":true})"},
      {R"({"agentId":"pi","modelId":"","providerId":"p"})", 200,
       R"({"agentId":"pi","modelId":"","success":true})"},
      {R"({"agentId":"pi","providerId":"p"})", 200,
       R"({"agentId":"pi","modelId":null,"success":true})"},
      {R"({"modelId":"m"})", 422, nullptr},
  };
  for (const auto& c : cases) {
    const auto reply = client->call("POST", "/api/agents/models/default", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    // A null reply means that only the status is checked.
    if (c.reply != nullptr) {
      EXPECT_EQ(reply.body, c.reply) << c.body;
    }
  }
  EXPECT_EQ(f.state.model_prefs->preferred_model(" codex "), "m");
  EXPECT_EQ(f.state.model_prefs->preferred_provider(" codex "), "p");
  // The last pi request carried providerId "p" but no modelId, and no provider is left stored:
  // without a model the provider is not kept.
  EXPECT_EQ(f.state.model_prefs->preferred_provider("pi"), std::nullopt);
  EXPECT_NE(
      log_text.str().find(
          R"(quilltap_lib::services::http_server] Default model for ' codex ' set to Some("m") )"
          R"((provider Some("p")))"),
      std::string::npos)
      << log_text.str();
  // The stored default shows in the models reply of that agent.
  EXPECT_TRUE(
      f.state.model_prefs->set_preferred_model("codex", std::string("gpt-5"), std::nullopt));
  // The earlier " codex " entry is a different key from "codex", so it is the direct call above
  // that makes gpt-5 the default here.
  const auto models = body_value(client->get("/api/agents/codex/models"));
  EXPECT_EQ(models["providers"][0]["models"][0]["isDefault"], true);
}

TEST_F(AgentModelRoutes, WorkdirRouteTrimsChecksAndStoresTheDisplayPath) {
  const fs::path project = home / "project";
  fs::create_directories(project);
  testing_support::write_text(home / "file.txt", "x");
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;
  };
  // Only the last case stores anything. A known agent can still be refused, as opencode is even
  // with a null path. The JSON text \\\\srv\\share decodes to \\srv\share, a network path. In the
  // last case the outer spaces, the "project/../project" detour and the final slash all vanish
  // from the answer. json_quoted is needed because Windows paths hold backslashes, which JSON must
  // escape.
  const Case cases[] = {
      {R"({"agentId":"  ","path":null})", 400,
       R"({"error":"expected JSON body {\"agentId\": \"...\", \"path\": \"...\" | null}",)"
       R"("success":false})"},
      {R"({"agentId":"Codex","path":null})", 404, R"({"error":"unknown agent","success":false})"},
      {R"({"agentId":"opencode","path":null})", 400,
       R"({"error":"opencode does not support workdir yet","success":false})"},
      {R"({"agentId":" pi ","path":)" + json_quoted(platform::path_to_utf8(home / "file.txt")) +
           "}",
       400, R"({"error":"path-invalid","success":false})"},
      {R"({"agentId":"pi","path":"\\\\srv\\share"})", 400,
       R"({"error":"unc-not-allowed","success":false})"},
      {R"({"agentId":" pi ","path":)" +
           json_quoted("  " + platform::path_to_utf8(project / ".." / "project") + "/  ") + "}",
       200,
       R"({"agentId":"pi","success":true,"workdir":)" +
           json_quoted(platform::path_to_utf8(project)) + "}"},
  };
  for (const auto& c : cases) {
    const auto reply = client->call("POST", "/api/agents/workdir", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }
  // Stored under the trimmed id "pi" although " pi " was sent, unlike the default-model route,
  // which keeps the spaces.
  EXPECT_EQ(f.state.workdir_prefs->preferred_workdir("pi"), platform::path_to_utf8(project));
  // A blank path and a missing path both clear the folder. The second request finds nothing stored
  // any more and gets the same answer.
  for (const char* clear : {R"({"agentId":"pi","path":"   "})", R"({"agentId":"pi"})"}) {
    const auto reply = client->call("POST", "/api/agents/workdir", clear);
    EXPECT_EQ(reply.body, R"({"agentId":"pi","success":true,"workdir":null})") << clear;
  }
  EXPECT_EQ(f.state.workdir_prefs->preferred_workdir("pi"), std::nullopt);
  const std::string lines = log_text.str();
  EXPECT_NE(lines.find("quilltap_lib::services::folder_api] Workdir for 'pi' set to " +
                       platform::path_to_utf8(project)),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("quilltap_lib::services::folder_api] Workdir for 'pi' cleared"),
            std::string::npos)
      << lines;
  // Neither setting nor clearing a working folder records an event.
  EXPECT_TRUE(f.recorded.events().empty());
}

}  // namespace
}  // namespace quilltap::lan::agent_model_routes
