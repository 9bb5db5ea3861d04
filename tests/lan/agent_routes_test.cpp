// The status, agent and discovery routes over a real loopback server, with real agent detection
// of fake agent programs in a temp folder.
#include "lan/agent_routes.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>

#include "agents/agent_discovery.hpp"
#include "fakes/api_state_fixture.hpp"
#include "http/runtime.hpp"
#include "log/log.hpp"
#include "platform/environment.hpp"
#include "platform/utf8_path.hpp"
#include "support/lan_client.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace quilltap::lan::agent_routes {
namespace {

using agents::agent_discovery::AgentDiscovery;

// Detection is real but sees only the programs a test writes into machine_dir/bin. The tests
// change f.state directly or through requests, and the handlers answer from that same state.
class AgentRoutes : public ::testing::Test {
 protected:
  AgentRoutes() {
    std::filesystem::create_directories(machine_dir / "bin");
    std::filesystem::create_directories(machine_dir / "home");
    // Only the temp folder is searched, so what is installed on this machine plays no part.
    environment.set("PATH", (machine_dir / "bin").string());
    // These values go into the fixture's own map, not into the environment of the test process.
    environment.set("HOME", (machine_dir / "home").string());
    // An npm found through this PATH ends with exit code 1, so it can report no install folder.
    // The script text is given first, then the lines for Windows.
    testing_support::write_program(machine_dir / "bin/npm", "exit 1\n", {"exit /b 1"});
    agents::agent_discovery::Machine machine = agents::agent_discovery::this_machine();
    // Detection keeps a pointer to the member, so environment is declared before discovery and
    // outlives it.
    machine.environment = &environment;
    machine.home = [this]() -> std::optional<std::string> { return environment.get("HOME"); };
    discovery = std::make_unique<AgentDiscovery>(std::move(machine));

    // The context holds the detection call, the executor it should run on and the source of the
    // host name, fixed to "desk-7" so that whole status bodies can be compared.
    AgentRouteContext context{
        [this] {
          detections++;
          // Starting programs blocks, so detection belongs on the blocking pool. A call from any
          // other thread is counted here and checked by the test afterwards.
          if (!pool.blocking_pool().get_executor().running_in_this_thread()) {
            detections_off_pool++;
          }
          return discovery->detect_agents();
        },
        pool.blocking_pool().get_executor(),
        [] { return std::string("desk-7"); },
    };
    auto lan = std::make_shared<http_server::LanApiState>();
    lan->pairing = f.state.pairing;
    lan->device_id = f.state.device.device_id;
    auto router = std::make_shared<const http::Router>(
        http_server::api_router(lan, agent_handlers(f.state, std::move(context))));
    server = std::make_unique<testing_support::TestServer>(http::router_handler(router));
    client = std::make_unique<testing_support::LanClient>(server->port(), f.state.pairing->token(),
                                                          "1700000000");
    log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
    log::init(log::Filter::parse("quilltap_lib::services::http_server=info"), log_sink);
  }
  ~AgentRoutes() override {
    // The blocking pool's threads hold the server's executor until their tasks are torn down:
    // they go before the server does.
    pool.stop();
    server.reset();
    // Standard error again before the stream goes with the fixture.
    log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }

  std::string logged() {
    log_sink->flush();
    return log_text.str();
  }

  fakes::ApiStateFixture f;
  testing_support::TempDir machine_dir;
  platform::MapEnvironment environment;
  std::unique_ptr<AgentDiscovery> discovery;
  // Both counters are raised on a pool thread and read on the test's thread, hence atomic.
  std::atomic<int> detections{0};
  std::atomic<int> detections_off_pool{0};
  http::Runtime pool{1, 2};
  std::unique_ptr<testing_support::TestServer> server;
  std::unique_ptr<testing_support::LanClient> client;
  std::ostringstream log_text;
  std::shared_ptr<spdlog::sinks::sink> log_sink;
};

TEST_F(AgentRoutes, StatusNeedsNoTokenAndFollowsTheActiveConversation) {
  const std::string idle =
      R"({"status":"online","host":"desk-7","defaultAgent":"opencode","session":null})";
  struct Case {
    std::string name;
    testing_support::LanClient::Headers headers;
  } cases[] = {
      {"no token", {}},
      {"wrong token", {{"Authorization", "Bearer wrong"}}},
      {"right token", client->bearer()},
  };
  // The token plays no part: without one, with a wrong one and with the right one the body is the
  // same.
  for (const auto& c : cases) {
    auto reply = client->send("GET", "/api/status", c.headers, "");
    EXPECT_EQ(reply.status, 200u) << c.name;
    EXPECT_EQ(reply.body, idle) << c.name;
    EXPECT_EQ(reply.headers["content-type"], "application/json") << c.name;
  }

  // An active conversation whose agent the (still empty) list does not know: its id as name.
  const auto conversation = f.state.conversations->create_conversation("codex", {}, {}).value();
  f.state.active_conversation_id.set(conversation.id);
  EXPECT_EQ(client->get("/api/status").body,
            R"({"status":"online","host":"desk-7","defaultAgent":"opencode","session":{"id":")" +
                conversation.id + R"(","agent":"codex","agentName":"codex","status":"running"}})");
  // Only the agent list changes here, and the same conversation now shows "Codex CLI": the name is
  // looked up for each reply, not stored with the conversation.
  f.state.agents.set({{"codex", "Codex CLI", std::nullopt, std::nullopt, false, false}});
  EXPECT_NE(client->get("/api/status").body.find(R"("agentName":"Codex CLI")"), std::string::npos);

  // An active id whose conversation is gone.
  f.state.active_conversation_id.set(std::string("conv_gone0000"));
  // An id that leads to no conversation is answered like no id at all, with session null.
  EXPECT_EQ(client->get("/api/status").body, idle);
  EXPECT_TRUE(f.recorded.events().empty());
}

TEST_F(AgentRoutes, AgentListBeforeAndAfterDiscovery) {
  // Nothing is detected by asking for the list. It stays empty until a refresh, while the default
  // agent is already "opencode".
  EXPECT_EQ(client->get("/api/agents").body, R"({"agents":[],"defaultAgent":"opencode"})");
  EXPECT_EQ(client->send("GET", "/api/agents", {}, "").status, 401u);

  // The version is cut out of what the program prints: "2.1.347 (Claude Code)" gives 2.1.347 and
  // "codex-cli 0.177.3" gives 0.177.3.
  testing_support::write_program(machine_dir / "bin/claude", "echo '2.1.347 (Claude Code)'\n",
                                 {"echo 2.1.347 (Claude Code)"});
  const auto codex =
      testing_support::write_program(std::filesystem::path(machine_dir / "bin") / "codex",
                                     "echo 'codex-cli 0.177.3'\n", {"echo codex-cli 0.177.3"});
  EXPECT_TRUE(f.state.workdir_prefs->set_preferred_workdir("claude-code", "/work/site"));
  // The default is set before the refresh, when the list is still empty, so the id is accepted
  // without a matching agent. The refresh then marks codex as active.
  ASSERT_EQ(client->call("POST", "/api/agents/default", R"({"agent":"codex"})").status, 200u);

  // All four agents are listed, installed or not, and a missing one has a null version. The
  // workdir key appears only where a folder is stored, here for claude-code.
  const std::string listed =
      R"({"agents":[)"
      R"({"id":"opencode","name":"OpenCode","installed":false,"active":false,"executable":false,"version":null},)"
      R"({"id":"claude-code","name":"Claude Code","installed":true,"active":false,"executable":true,"version":"2.1.347","workdir":"/work/site"},)"
      R"({"id":"codex","name":"Codex CLI","installed":true,"active":true,"executable":true,"version":"0.177.3"},)"
      R"({"id":"pi","name":"pi","installed":false,"active":false,"executable":false,"version":null}],)"
      R"("defaultAgent":"codex"})";
  auto refreshed = client->call("POST", "/api/discovery/refresh", R"({"ignored":true})");
  EXPECT_EQ(refreshed.status, 200u);
  EXPECT_EQ(refreshed.body, listed);
  EXPECT_EQ(client->get("/api/agents").body, listed);
  // The list request above returned the stored result; only the refresh ran detection.
  EXPECT_EQ(detections.load(), 1);
  EXPECT_EQ(detections_off_pool.load(), 0);
  // The full entries are stored for the agent run.
  const auto agents = f.state.agents.get();
  // An assertion that ends the test, because agents[2] below would read past the end of a shorter
  // list.
  ASSERT_EQ(agents.size(), 4u);
  // The reply only says whether there is an executable; the stored entry holds its path.
  EXPECT_EQ(agents[2].executable, platform::path_to_utf8(codex));
  EXPECT_NE(logged().find("Agent discovery refreshed: 4 agents"), std::string::npos) << logged();

  // Uninstalled since: the default stays and nothing is active; the route needs a nonce.
  std::filesystem::remove(codex);
  EXPECT_EQ(client->send("POST", "/api/discovery/refresh", client->bearer(), "").status, 401u);
  auto again = client->call("POST", "/api/discovery/refresh");
  EXPECT_NE(again.body.find(R"("defaultAgent":"codex")"), std::string::npos);
  // claude is still installed but does not take over: an agent is active only if it is both the
  // default and installed.
  EXPECT_EQ(again.body.find(R"("active":true)"), std::string::npos) << again.body;
  EXPECT_EQ(f.state.default_agent.get(), "codex");
  EXPECT_TRUE(f.recorded.events().empty());
}

TEST_F(AgentRoutes, DefaultAgentIsStoredAsSent) {
  f.state.agents.set({{"opencode", "OpenCode", "/bin/opencode", "1.0", true, true}});
  // The field stored is the default expected after the request. The refused cases expect "nobody",
  // left by the last accepted one, so the order of the cases matters.
  struct Case {
    std::string content_type;
    std::string body;
    unsigned status;
    std::string reply_start;
    std::string stored;
  } cases[] = {
      {"application/json", R"({"agent":""})", 200, R"({"success":true,"defaultAgent":""})", ""},
      {"application/json", R"({"agent":" Codex ","x":1})", 200,
       R"({"success":true,"defaultAgent":" Codex "})", " Codex "},
      {"application/json", R"({"agent":"nobody"})", 200,
       R"({"success":true,"defaultAgent":"nobody"})", "nobody"},
      {"application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: ", "nobody"},
      {"application/json", R"({"agent":7})", 422, "Failed to deserialize", "nobody"},
      {"application/json", "{", 400, "Failed to parse the request body as JSON: ", "nobody"},
      {"text/plain", R"({"agent":"pi"})", 415,
       "Expected request with `Content-Type: application/json`", "nobody"},
  };
  for (const auto& c : cases) {
    // The content type is added by hand because one case sends the wrong one and gets 415 even
    // though its JSON is valid.
    auto headers = client->full();
    headers.emplace_back("Content-Type", c.content_type);
    auto reply = client->send("POST", "/api/agents/default", headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    // Only the start is compared, which leaves the parser's own wording after the colon open.
    EXPECT_EQ(reply.body.substr(0, c.reply_start.size()), c.reply_start) << c.body;
    EXPECT_EQ(f.state.default_agent.get(), c.stored) << c.body;
  }
  // The status shows the default even when no listed agent has that id; the agent list just marks
  // none as active.
  EXPECT_NE(client->get("/api/status").body.find(R"("defaultAgent":"nobody")"), std::string::npos);
  EXPECT_EQ(client->get("/api/agents").body.find(R"("active":true)"), std::string::npos);
  EXPECT_NE(logged().find("Default agent set to: nobody"), std::string::npos) << logged();
  // Back to the installed agent: it is marked again.
  client->call("POST", "/api/agents/default", R"({"agent":"opencode"})");
  EXPECT_NE(client->get("/api/agents").body.find(R"("active":true)"), std::string::npos);
}

TEST_F(AgentRoutes, DefaultAgentLineKeepsClientTextOnOneLine) {
  auto reply = client->call("POST", "/api/agents/default", R"({"agent":" Weird\n\u001b[2J"})");
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(f.state.default_agent.get(), " Weird\n\x1b[2J");  // stored as sent
  const std::string text = logged();
  // The log shows both characters as visible escapes. The two spaces after "to:" are the message's
  // own and the leading one of the name, and the final \n proves that the line ends right after
  // the name.
  EXPECT_NE(text.find("] Default agent set to:  Weird\\n\\u001b[2J\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

}  // namespace
}  // namespace quilltap::lan::agent_routes
