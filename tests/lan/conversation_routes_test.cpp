// The conversation routes over a real loopback server and a real conversation store.
#include "lan/conversation_routes.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/api_state_fixture.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "platform/utf8_path.hpp"
#include "records/conversation.hpp"
#include "support/json_text.hpp"
#include "support/lan_client.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace quilltap::lan::conversation_routes {
namespace {

namespace fs = std::filesystem;
using message_pipeline::SubmitOutcome;
using message_pipeline::SubmitRefusal;
using records::Conversation;
using testing_support::body_value;
using testing_support::ClientResponse;

// One call of the submit step, with the arguments as the route passed them.
struct SubmitCall {
  std::string text;
  std::optional<std::string> conversation_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> source;
};

// Serves the conversation routes on a loopback server over the fixture's stores. What happens to a
// first message is up to the member submit, which a test may replace between requests; each call
// is recorded before it is passed on.
class ConversationRoutes : public ::testing::Test {
 protected:
  ConversationRoutes() {
    // Two agents have a program and two have none. The latter are still known ids, so a
    // conversation can be created for pi, while an id that is not in this list is refused.
    f.state.agents.set({
        {"opencode", "OpenCode", "/opt/bin/opencode", "1.0", true, true},
        {"claude-code", "Claude Code", std::nullopt, std::nullopt, false, false},
        {"codex", "Codex CLI", "/opt/bin/codex", "0.1", true, true},
        {"pi", "pi", std::nullopt, std::nullopt, false, false},
    });
    // The handlers keep this lambda as long as the server lives. It reads the member submit at the
    // time of the call, so an assignment made after the server has started applies to the next
    // request.
    SubmitMessage recorded_submit = [this](const ApiState& state, const std::string& text,
                                           const std::optional<std::string>& conversation_id,
                                           const std::optional<std::string>& agent_id,
                                           const std::optional<std::string>& source) {
      {
        // The lock is let go before submit runs, so a slow submission does not block a test that
        // reads the calls.
        std::lock_guard lock(calls_mutex);
        calls.push_back({text, conversation_id, agent_id, source});
      }
      return submit(state, text, conversation_id, agent_id, source);
    };
    auto lan = std::make_shared<http_server::LanApiState>();
    // The server uses the same pairing object whose token the client gets below. With a different
    // one the client's requests would be refused with 401.
    lan->pairing = f.state.pairing;
    lan->device_id = f.state.device.device_id;
    auto router = std::make_shared<const http::Router>(
        http_server::api_router(lan, conversation_handlers(f.state, std::move(recorded_submit))));
    server = std::make_unique<testing_support::TestServer>(http::router_handler(router));
    client = std::make_unique<testing_support::LanClient>(server->port(), f.state.pairing->token(),
                                                          "1700000000");
    // This folder exists, so it can be set as a working folder; "gone" next to it is not created
    // here.
    fs::create_directories(dir / "site");
  }
  // The handlers refer to this fixture, so the server is destroyed while submit, calls and the
  // stores are still there.
  ~ConversationRoutes() override { server.reset(); }

  // Goes through the route and not the store, so the first conversation created also becomes the
  // active one and each creation raises its event. Tests that compare events clear the recorder
  // afterwards.
  std::string create(const std::string& body = "{}") {
    auto reply = client->call("POST", "/api/conversations", body);
    EXPECT_EQ(reply.status, 200u) << body << " -> " << reply.body;
    return body_value(reply)["conversation"].value("id", std::string());
  }
  // The function returns a value, so it cannot use an ASSERT macro. An unknown id records a
  // failure and gives an empty conversation, which lets the test go on.
  Conversation stored(const std::string& id) {
    auto found = f.state.conversations->find_conversation(id);
    EXPECT_TRUE(found.has_value()) << id;
    return found.value_or(Conversation{});
  }
  // Returns a copy made under the lock, so the caller can look at it while requests are still
  // being handled.
  std::vector<SubmitCall> submit_calls() {
    std::lock_guard lock(calls_mutex);
    return calls;
  }
  ClientResponse patch(const std::string& id, const std::string& body) {
    return client->call("PATCH", "/api/conversations/" + id, body);
  }

  fakes::ApiStateFixture f;
  testing_support::TempDir dir;
  // The default refuses with status 500, so a test that reaches the submit step without setting
  // its own sees that number in submitStatus.
  SubmitMessage submit = [](auto&&...) -> message_pipeline::SubmitOutcome {
    return message_pipeline::SubmitRefusal{500, 0, {}};
  };
  // Guards calls, which the request handlers fill and the tests read.
  std::mutex calls_mutex;
  std::vector<SubmitCall> calls;
  std::unique_ptr<testing_support::TestServer> server;
  std::unique_ptr<testing_support::LanClient> client;
};

// Keeps the order of the reply, so the tests can check how the list is sorted as well as what is
// in it.
std::vector<std::string> listed_ids(const ClientResponse& reply) {
  std::vector<std::string> ids;
  // The body is kept in a variable because the loop walks a part of it. Taken straight from the
  // call, the temporary could be gone before the first step.
  const json::Value body = body_value(reply);
  for (const auto& summary : body["conversations"]) {
    ids.push_back(summary["id"].get<std::string>());
  }
  return ids;
}

// The store's errors answer with the same status whether the route holds the kind or the
// store's Error; any other error is the server's.
TEST(ConversationErrorReplies, OneStatusPerKind) {
  using conversations::conversation_store::ConversationErrorKind;
  // A missing conversation is 404, a bad folder value is 400, and a request that clashes with the
  // present state of the conversation is 409.
  const std::pair<ConversationErrorKind, unsigned> cases[] = {
      {ConversationErrorKind::kNotFound, 404},       {ConversationErrorKind::kArchived, 409},
      {ConversationErrorKind::kNotArchived, 409},    {ConversationErrorKind::kWorkdirMissing, 409},
      {ConversationErrorKind::kInvalidWorkdir, 400},
  };
  for (const auto& [kind, status] : cases) {
    const conversations::conversation_store::ConversationError error{kind, "/gone"};
    const RouteReply by_kind = conversation_error_reply(error);
    const RouteReply by_code =
        conversation_error_reply(conversations::conversation_store::conversation_error(error));
    EXPECT_EQ(by_kind.status, status);
    EXPECT_EQ(by_code.status, status);
    EXPECT_EQ(json::write_compact(by_kind.body), json::write_compact(by_code.body));
    EXPECT_EQ(by_kind.body["error"],
              conversations::conversation_store::conversation_error_text(error));
  }
  const RouteReply unsaved =
      conversation_error_reply(make_error("save_failed", "could not save: x"));
  EXPECT_EQ(unsaved.status, 500u);
  EXPECT_EQ(json::write_compact(unsaved.body), R"({"error":"could not save: x","success":false})");
}

TEST_F(ConversationRoutes, ListIncludesArchivedOnlyForExactFlags) {
  const auto a = create();
  // Each conversation gets its own creation time, a second apart, which fixes the order in the
  // list.
  f.clock.advance(std::chrono::seconds(1));
  const auto b = create();
  f.clock.advance(std::chrono::seconds(1));
  const auto archived = create();
  ASSERT_TRUE(f.state.conversations->update_conversation_meta(archived, {}, true, {}).ok());
  ASSERT_TRUE(f.state.conversations->update_conversation_meta(a, {}, {}, true).ok());

  const std::vector<std::string> open = {a, b};
  // The first conversation is the oldest but was pinned, so it leads. The others follow newest
  // first, which puts the archived one, created last, ahead of b.
  const std::vector<std::string> all = {a, archived, b};
  // Only the values true, 1 and yes turn the flag on, in exactly this spelling. Any other value
  // counts as off and is not an error: "%20true" decodes to a leading space and the word, and
  // gives the open ones.
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"", open},
      {"?includeArchived=true", all},
      {"?includeArchived=1", all},
      {"?includeArchived=yes", all},
      {"?other=x&includeArchived=yes", all},
      {"?includeArchived=TRUE", open},
      {"?includeArchived=on", open},
      {"?includeArchived=false", open},
      {"?includeArchived=", open},
      {"?includeArchived", open},
      {"?includeArchived=%20true", open},
      {"?includearchived=true", open},
  };
  for (const auto& c : cases) {
    auto reply = client->get("/api/conversations" + c.query);
    EXPECT_EQ(reply.status, 200u) << c.query;
    EXPECT_EQ(listed_ids(reply), c.ids) << c.query;
    EXPECT_TRUE(body_value(reply)["success"].get<bool>()) << c.query;
  }
  // The same field given twice is the one query here that is refused. The answer is plain text and
  // not the usual JSON error.
  auto twice = client->get("/api/conversations?includeArchived=1&includeArchived=1");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `includeArchived`");
  EXPECT_EQ(client->send("GET", "/api/conversations", {}, "").status, 401u);
}

TEST_F(ConversationRoutes, CreateBodies) {
  // A blank agent id gives opencode, but one that is not blank must match exactly, so " codex" is
  // unknown. The folder and the mode are trimmed first; a mode that is then still unknown is
  // stored as null. A folder need not exist at this point, and a title in the body is ignored.
  struct Case {
    std::string body;
    unsigned status;
    std::string error;  // the whole reply when refused
    std::string agent;
    json::Value title, workdir, mode;
  } cases[] = {
      {"{}", 200, "", "opencode", nullptr, nullptr, nullptr},
      {R"({"agentId":null,"workdir":null,"approvalMode":null,"firstMessage":null})", 200, "",
       "opencode", nullptr, nullptr, nullptr},
      {R"({"agentId":" \t "})", 200, "", "opencode", nullptr, nullptr, nullptr},
      {R"({"agentId":"pi"})", 200, "", "pi", nullptr, nullptr, nullptr},
      {R"({"agentId":" codex"})", 400, R"({"error":"unknown agent:  codex","success":false})", "",
       nullptr, nullptr, nullptr},
      {R"({"agentId":"Codex"})", 400, R"({"error":"unknown agent: Codex","success":false})", "",
       nullptr, nullptr, nullptr},
      {R"({"agentId":"codex","title":"Named","workdir":"  /no/such/folder ","approvalMode":" askAll "})",
       200, "", "codex", nullptr, "/no/such/folder", "askAll"},
      {R"({"workdir":"   ","approvalMode":"ASKALL","firstMessage":" \n "})", 200, "", "opencode",
       nullptr, nullptr, nullptr},
  };
  std::vector<std::string> created;
  for (const auto& c : cases) {
    auto reply = client->call("POST", "/api/conversations", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " -> " << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(reply.body, c.error);
      continue;
    }
    const auto value = body_value(reply);
    std::vector<std::string> keys;
    for (const auto& [key, unused] : value.items()) {
      keys.push_back(key);
    }
    // Without a first message to submit, the reply has no submitStatus or other key about a
    // submission.
    EXPECT_EQ(keys, (std::vector<std::string>{"conversation", "success"})) << c.body;
    const auto& conversation = value["conversation"];
    EXPECT_EQ(conversation["agentId"], c.agent) << c.body;
    EXPECT_EQ(conversation["title"], c.title) << c.body;
    EXPECT_EQ(conversation["workdirOverride"], c.workdir) << c.body;
    EXPECT_EQ(conversation["approvalMode"], c.mode) << c.body;
    EXPECT_EQ(conversation["messages"], json::Value::array()) << c.body;
    EXPECT_EQ(conversation["archived"], false);
    created.push_back(conversation["id"].get<std::string>());
    EXPECT_EQ(stored(created.back()).agent_id, c.agent);
  }
  // The rows that were refused must not have left a conversation behind.
  EXPECT_EQ(f.state.conversations->list_conversation_summaries(true).size(), created.size());
  // Only the first became active, silently; each creation was announced.
  EXPECT_EQ(f.state.active_conversation_id.get(), created.front());
  std::vector<fakes::RecordingEvents::Event> expected;
  for (const auto& id : created) {
    expected.push_back({"conversations-changed", R"({"id":")" + id + R"("})"});
  }
  EXPECT_EQ(f.recorded.events(), expected);
  // One row sends a first message of white space only, which must not reach the submit step.
  EXPECT_TRUE(submit_calls().empty());
}

TEST_F(ConversationRoutes, CreateWithoutABodyIsRefusedByTheReader) {
  // Without a content type the request is refused with 415.
  auto bare = client->send("POST", "/api/conversations", client->full(), "");
  EXPECT_EQ(bare.status, 415u);
  EXPECT_EQ(bare.body, "Expected request with `Content-Type: application/json`");
  // With the content type in place the empty body gets as far as the JSON reader and fails there
  // with 400. Valid JSON with a wrong type in a field is a third case, 422.
  auto headers = client->full();
  headers.emplace_back("Content-Type", "application/json");
  auto empty = client->send("POST", "/api/conversations", headers, "");
  EXPECT_EQ(empty.status, 400u);
  // Only the beginning is compared, as what follows comes from the parser.
  EXPECT_EQ(empty.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << empty.body;
  auto wrong_type = client->call("POST", "/api/conversations", R"({"agentId":5})");
  EXPECT_EQ(wrong_type.status, 422u);
  // The bearer headers alone are not enough to be let in.
  EXPECT_EQ(client->send("POST", "/api/conversations", client->bearer(), "{}").status, 401u);
  EXPECT_TRUE(f.state.conversations->list_conversation_summaries(true).empty());
  EXPECT_TRUE(f.recorded.events().empty());
}

TEST_F(ConversationRoutes, FirstMessageHeldAcceptedOrRefused) {
  std::ostringstream log_text;
  // Collects the warnings of this one target, so the line about the refused submission can be
  // checked near the end.
  auto log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  log::init(log::Filter::parse("quilltap_lib::services::conversation_api=warn"), log_sink);

  // Held by the conversation's own mode while the global one is safe.
  auto held = body_value(client->call("POST", "/api/conversations",
                                      R"({"approvalMode":"askAll","firstMessage":"hello"})"));
  // A held message still counts as accepted, with 200. The caller can tell it apart by its status,
  // the approval object and the missing command id.
  EXPECT_EQ(held["submitStatus"], 200);
  EXPECT_EQ(held["status"], "pending_approval");
  EXPECT_FALSE(held.contains("commandId"));
  EXPECT_EQ(held["approval"]["text"], "hello");
  EXPECT_EQ(json::write_compact(held["approval"]["reasons"]),
            R"([{"code":"ask_all","detail":""}])");
  EXPECT_EQ(held["approval"]["id"].get<std::string>().rfind("apv_", 0), 0u);
  // The text waits in the approval and is not yet a message of the conversation.
  EXPECT_EQ(held["conversation"]["messages"], json::Value::array());
  const auto pending = f.state.approvals->list_pending_approvals();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].conversation_id, held["conversation"]["id"].get<std::string>());

  // The global mode applies when the conversation has none.
  EXPECT_TRUE(
      f.state.approvals->change_approval_mode(conversations::approval_gate::ApprovalMode::kAskAll));
  auto held_globally =
      body_value(client->call("POST", "/api/conversations", R"({"firstMessage":"hi"})"));
  EXPECT_EQ(held_globally["status"], "pending_approval");
  // Both prompts were stopped by the gate, one by its conversation's mode and one by the global
  // mode, so neither reached the pipeline.
  EXPECT_TRUE(submit_calls().empty());

  // The conversation's auto passes the untrimmed text to the pipeline.
  submit = [](const ApiState&, const std::string&, const std::optional<std::string>& id,
              const std::optional<std::string>&,
              const std::optional<std::string>&) -> message_pipeline::SubmitOutcome {
    records::ApiReply reply;
    reply.session_id = id;
    reply.status = "queued";
    reply.command_id = "cmd_0000beef";
    return reply;
  };
  auto accepted = client->call("POST", "/api/conversations",
                               R"({"approvalMode":"auto","firstMessage":" run it "})");
  const auto accepted_value = body_value(accepted);
  const auto accepted_id = accepted_value["conversation"]["id"].get<std::string>();
  // Keys come sorted, so commandId opens the body and success closes it. Only the two ends are
  // compared, because the part between them holds generated ids.
  EXPECT_EQ(accepted.body.rfind(R"({"commandId":"cmd_0000beef","conversation":{)", 0), 0u)
      << accepted.body;
  EXPECT_NE(accepted.body.find(R"(},"status":"queued","submitStatus":200,"success":true})"),
            std::string::npos)
      << accepted.body;
  ASSERT_EQ(submit_calls().size(), 1u);
  EXPECT_EQ(submit_calls()[0].text, " run it ");
  EXPECT_EQ(submit_calls()[0].conversation_id, accepted_id);
  // No agent is passed along, since the call names a conversation that already has one. The source
  // is "ios" although the body says nothing about it.
  EXPECT_EQ(submit_calls()[0].agent_id, std::nullopt);
  EXPECT_EQ(submit_calls()[0].source, "ios");

  // A refusal keeps the conversation and reports the status.
  submit = [](auto&&...) -> message_pipeline::SubmitOutcome {
    return message_pipeline::SubmitRefusal{409, 0, {}};
  };
  auto refused =
      client->call("POST", "/api/conversations", R"({"approvalMode":"auto","firstMessage":"go"})");
  // The request itself succeeded because the conversation was created. The refused message shows
  // only in submitStatus, with no status, command id or approval beside it.
  EXPECT_EQ(refused.status, 200u);
  const auto refused_value = body_value(refused);
  EXPECT_EQ(refused_value["submitStatus"], 409);
  EXPECT_FALSE(refused_value.contains("status"));
  EXPECT_FALSE(refused_value.contains("commandId"));
  EXPECT_FALSE(refused_value.contains("approval"));
  EXPECT_TRUE(refused_value["conversation"].is_object());
  log_sink->flush();
  EXPECT_NE(log_text.str().find("first message submit failed (HTTP 409)"), std::string::npos)
      << log_text.str();
  // Standard error again before the stream goes with this test.
  log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // Two conversations with held messages, one with an accepted and one with a refused message; a
  // refusal does not undo the creation.
  EXPECT_EQ(f.state.conversations->list_conversation_summaries(true).size(), 4u);
}

TEST_F(ConversationRoutes, DeleteOnlyAfterArchiving) {
  const auto id = create();
  f.recorded.clear();
  // The conversation is still open, so the store refuses with 409 and nothing is announced.
  auto early = client->call("DELETE", "/api/conversations/" + id);
  EXPECT_EQ(early.status, 409u);
  EXPECT_EQ(early.body,
            R"({"error":"conversation must be archived before deletion","success":false})");
  EXPECT_TRUE(f.recorded.events().empty());
  ASSERT_EQ(patch(id, R"({"archived":true})").status, 200u);
  // Archived conversations are still readable.
  EXPECT_EQ(client->get("/api/conversations/" + id).status, 200u);
  // This conversation was the active one, so archiving it recorded events of its own. They are
  // dropped to leave only those of the deletion.
  f.recorded.clear();
  auto removed = client->call("DELETE", "/api/conversations/" + id);
  EXPECT_EQ(removed.status, 200u);
  EXPECT_EQ(removed.body, R"({"success":true})");
  EXPECT_EQ(f.recorded.events(), (std::vector<fakes::RecordingEvents::Event>{
                                     {"conversations-changed", R"({"id":")" + id + R"("})"}}));
  // Each conversation has its own file, named after its id, and the deletion must take it from
  // disk too.
  EXPECT_FALSE(fs::exists(f.state.conversations->folder() / (id + ".json")));
  auto again = client->call("DELETE", "/api/conversations/" + id);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, R"({"error":"conversation not found","success":false})");
  EXPECT_EQ(client->get("/api/conversations/" + id).status, 404u);
}

TEST_F(ConversationRoutes, ActivateTwiceRaisesTheEventTwice) {
  const auto first = create();
  const auto second = create();
  // The first conversation created became active by itself, so activating the second is a real
  // change in the first round of the loop.
  ASSERT_EQ(f.state.active_conversation_id.get(), first);
  f.recorded.clear();
  // In the second round the conversation is already active. There is no shortcut for that: the
  // reply is the same and the event is raised again.
  for (int round = 0; round < 2; ++round) {
    auto reply = client->call("POST", "/api/conversations/" + second + "/activate");
    EXPECT_EQ(reply.status, 200u);
    const auto value = body_value(reply);
    EXPECT_EQ(value["conversation"]["id"], second);
    // Activation answers with the full conversation, messages included, and not with the summary
    // that a PATCH returns.
    EXPECT_TRUE(value["conversation"].contains("messages"));
    EXPECT_EQ(f.state.active_conversation_id.get(), second);
  }
  // The event carries the id as a bare JSON string, hence the quotes inside the text, while
  // conversations-changed carries an object.
  const fakes::RecordingEvents::Event event{"active-conversation-changed", "\"" + second + "\""};
  EXPECT_EQ(f.recorded.events(), (std::vector<fakes::RecordingEvents::Event>{event, event}));

  ASSERT_TRUE(f.state.conversations->update_conversation_meta(first, {}, true, {}).ok());
  f.recorded.clear();
  auto archived = client->call("POST", "/api/conversations/" + first + "/activate");
  EXPECT_EQ(archived.status, 409u);
  EXPECT_EQ(archived.body,
            R"({"error":"conversation is archived — restore it first","success":false})");
  auto unknown = client->call("POST", "/api/conversations/conv_nothere/activate");
  EXPECT_EQ(unknown.status, 404u);
  // Neither the archived nor the unknown conversation may replace the active one.
  EXPECT_EQ(f.state.active_conversation_id.get(), second);
  EXPECT_TRUE(f.recorded.events().empty());
}

// Replaces each id of the conversation in `text` by a fixed name.
std::string with_fixed_ids(std::string text, const Conversation& conversation) {
  // Ids are generated anew on each run, so they are exchanged for fixed ones before the text is
  // compared. Messages are numbered by position from one, which makes the first msg_00000001.
  std::vector<std::pair<std::string, std::string>> names = {{conversation.id, "conv_00000001"}};
  for (std::size_t i = 0; i < conversation.messages.size(); ++i) {
    names.emplace_back(conversation.messages[i].id, "msg_0000000" + std::to_string(i + 1));
  }
  for (const auto& [from, to] : names) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

TEST_F(ConversationRoutes, RepliesListKeysInByteOrder) {
  const auto id = create(R"({"agentId":"codex","workdir":"/srv/app","approvalMode":"safe"})");
  auto& store = *f.state.conversations;
  ASSERT_TRUE(
      store.append_conversation_message(id, "user", "Fix \"the\" build", "ios", "cmd_1234abcd"));
  // The second message is stored 1500 ms after the first, which is why the summary below has
  // updatedAtMs 1700000001500 against createdAtMs 1700000000000.
  f.clock.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(
      store.append_conversation_message(id, "assistant", "Done.\nÜberall ✓", {}, "cmd_1234abcd"));
  store.set_latest_command_id(id, "cmd_1234abcd");
  ASSERT_TRUE(store.update_conversation_model(id, "gpt-5", {}).ok());
  // Taken after the last change, because the ids of both messages are needed for the replacement.
  const auto conversation = stored(id);

  auto reply = client->get("/api/conversations/" + id);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  std::string golden = testing_support::read_text(
      testing_support::fixture("conversation_routes/get-conversation.json"));
  // A text file usually ends in a newline and the reply does not, so trailing ones are removed
  // before the comparison.
  while (!golden.empty() && golden.back() == '\n') {
    golden.pop_back();
  }
  EXPECT_EQ(with_fixed_ids(reply.body, conversation), golden);

  // The summaries of the list and of an update are the same object without messages.
  const std::string summary =
      R"({"agentId":"codex","approvalMode":"safe","archived":false,"createdAtMs":1700000000000,)"
      R"("id":"conv_00000001","isPinned":false,"latestCommandId":"cmd_1234abcd","messageCount":2,)"
      R"("modelOverride":"gpt-5","modelProviderOverride":null,"title":"Fix \"the\" build",)"
      R"("titleSource":"auto","updatedAtMs":1700000001500,"workdirOverride":"/srv/app"})";
  EXPECT_EQ(with_fixed_ids(client->get("/api/conversations").body, conversation),
            R"({"conversations":[)" + summary + R"(],"success":true})");
  EXPECT_EQ(with_fixed_ids(patch(id, "{}").body, conversation),
            R"({"conversation":)" + summary + R"(,"success":true})");
  EXPECT_EQ(client->get("/api/conversations/conv_unknown1").body,
            R"({"error":"conversation not found","success":false})");
}

// PATCH: one case per row, each on a fresh conversation of opencode with model m1 from
// provider p1 and no working folder.
TEST_F(ConversationRoutes, PatchBodies) {
  using testing_support::json_quoted;
  // The folder "site" exists from the start. "gone" does not, and exists only for a moment while a
  // row is being set up.
  const std::string site = platform::path_to_utf8(dir / "site");
  const std::string gone = platform::path_to_utf8(dir / "gone");
  auto& store = *f.state.conversations;
  // Makes a setup step that gives a conversation a latest command in the wanted state. For
  // "unknown", the conversation names an id that the table does not have, which must not block
  // archiving.
  auto with_command = [&](std::string status) {
    // The status is captured by value because the step runs in the loop further down, long after
    // with_command has returned.
    return [&, status](const std::string& id) {
      // Cuts off the five characters of "conv_" and puts "cmd_" before the rest: conv_1234abcd
      // gives cmd_1234abcd. Each row thus has a command id of its own.
      const std::string command = "cmd_" + id.substr(5);
      f.state.commands->insert_queued(command, id);
      if (status == "working") {
        f.state.commands->mark_command_working(command);
      } else if (status == "completed") {
        f.state.commands->mark_command_completed(command, "ok", 1.0);
      }
      store.set_latest_command_id(id, status == "unknown" ? "cmd_notinmap" : command);
    };
  };
  // Makes a setup step that leaves a conversation with a folder that no longer exists. An update
  // only takes a folder that is there, so it is created, set and then removed.
  auto with_gone_folder = [&](bool archived) {
    return [&, archived](const std::string& id) {
      fs::create_directories(gone);
      ASSERT_TRUE(store.update_conversation_workdir(id, gone).ok());
      fs::remove(gone);
      ASSERT_TRUE(store.update_conversation_meta(id, {}, archived, {}).ok());
    };
  };
  struct Case {
    std::string name;
    // Empty when a row needs nothing more than the fresh conversation and its m1 and p1 overrides.
    std::function<void(const std::string&)> setup;
    // Bodies with one bad field also carry good ones, to show that a request is applied whole or
    // not at all. In the row with the agent "ghost", the valid folder, mode, model and title must
    // all be left out.
    std::string body;
    unsigned status;
    // Restoring is judged by the folder already stored. The row that sends archived false together
    // with a valid new folder is therefore still refused with 409.
    std::string error;                           // refused: the error text
    // Side effects are listed too. A new agent clears model and provider, and the model is applied
    // after the agent even if it comes first in the body, so m2 stays. A blank model clears both,
    // and a provider without a model is ignored.
    std::map<std::string, json::Value> changed;  // accepted: summary keys that differ
  } cases[] = {
      {"empty body", {}, "{}", 200, "", {}},
      {"nulls",
       {},
       R"({"title":null,"archived":null,"pinned":null,"workdir":null,"agentId":null,"approvalMode":null,"modelId":null,"modelProviderId":null})",
       200,
       "",
       {}},
      {"title trimmed",
       {},
       R"({"title":"  Name  "})",
       200,
       "",
       {{"title", "Name"}, {"titleSource", "manual"}}},
      {"blank title", {}, R"({"title":" \t"})", 200, "", {}},
      {"pinned", {}, R"({"pinned":true})", 200, "", {{"isPinned", true}}},
      {"archive while queued",
       with_command("queued"),
       R"({"archived":true,"title":"T"})",
       409,
       "conversation has a command in flight — wait for it to finish",
       {}},
      {"archive while working",
       with_command("working"),
       R"({"archived":true})",
       409,
       "conversation has a command in flight — wait for it to finish",
       {}},
      {"archive after completion",
       with_command("completed"),
       R"({"archived":true})",
       200,
       "",
       {{"archived", true}}},
      {"archive with an unknown command",
       with_command("unknown"),
       R"({"archived":true})",
       200,
       "",
       {{"archived", true}}},
      {"restore with the folder gone",
       with_gone_folder(true),
       R"({"archived":false,"workdir":)" + json_quoted(site) + "}",
       409,
       "workdir no longer exists: " + gone + " — change the working folder before restoring",
       {}},
      {"unarchived with the folder gone",
       with_gone_folder(false),
       R"({"archived":false})",
       409,
       "workdir no longer exists: " + gone + " — change the working folder before restoring",
       {}},
      {"missing folder",
       {},
       R"({"workdir":" /no/such ","title":"T"})",
       400,
       "workdir does not exist or is not a directory: /no/such",
       {}},
      {"valid folder, unknown agent",
       {},
       R"({"workdir":)" + json_quoted(site) +
           R"(,"approvalMode":"auto","modelId":"m2","title":"T","agentId":" ghost "})",
       400,
       "unknown agent: ghost",
       {}},
      {"folder set",
       {},
       R"({"workdir":)" + json_quoted(" " + site + " ") + "}",
       200,
       "",
       {{"workdirOverride", site}}},
      {"folder cleared",
       with_gone_folder(false),
       R"({"workdir":"  "})",
       200,
       "",
       {{"workdirOverride", nullptr}}},
      {"agent clears the overrides",
       {},
       R"({"agentId":" codex "})",
       200,
       "",
       {{"agentId", "codex"}, {"modelOverride", nullptr}, {"modelProviderOverride", nullptr}}},
      {"agent then model",
       {},
       R"({"modelId":"m2","agentId":"codex"})",
       200,
       "",
       {{"agentId", "codex"}, {"modelOverride", "m2"}, {"modelProviderOverride", nullptr}}},
      {"blank agent ignored", {}, R"({"agentId":"  "})", 200, "", {}},
      {"model and provider",
       {},
       R"({"modelId":" m3 ","modelProviderId":"p3"})",
       200,
       "",
       {{"modelOverride", "m3"}, {"modelProviderOverride", "p3"}}},
      {"provider alone", {}, R"({"modelProviderId":"p9"})", 200, "", {}},
      {"blank model",
       {},
       R"({"modelId":" ","modelProviderId":"p9"})",
       200,
       "",
       {{"modelOverride", nullptr}, {"modelProviderOverride", nullptr}}},
      {"mode set", {}, R"({"approvalMode":" auto "})", 200, "", {{"approvalMode", "auto"}}},
      {"mode cleared",
       [&](const std::string& id) {
         // A mode is stored first so that its removal can be seen. "Auto" is not a known mode
         // because of its capital, and an unknown mode clears the stored one without an error.
         ASSERT_TRUE(store.update_conversation_approval_mode(id, "safe").ok());
       },
       R"({"approvalMode":"Auto"})",
       200,
       "",
       {{"approvalMode", nullptr}}},
  };
  for (const auto& c : cases) {
    const std::string id = create();
    // Every row starts with both overrides set, so a row can show that they were cleared, replaced
    // or left alone.
    ASSERT_TRUE(store.update_conversation_model(id, "m1", "p1").ok());
    if (c.setup) {
      c.setup(id);
    }
    // Taken after the setup, so that only what the request changes is counted.
    const Conversation before = stored(id);
    f.recorded.clear();
    auto reply = patch(id, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    const Conversation after = stored(id);
    if (c.status != 200) {
      EXPECT_EQ(reply.body, R"({"error":)" + json_quoted(c.error) + R"(,"success":false})")
          << c.name;
      // The whole conversation is compared, which also catches a change in a field that the
      // summary does not show.
      EXPECT_EQ(after, before) << c.name << ": a refused request changed the conversation";
      EXPECT_TRUE(f.recorded.events().empty()) << c.name;
      continue;
    }
    // The expected summary is the old one with only the listed keys replaced, so any other change
    // fails the row. The clock is not moved in this test, so updatedAtMs needs no entry.
    json::Value expected =
        records::conversation_summary_value(records::conversation_summary(before));
    for (const auto& [key, value] : c.changed) {
      expected[key] = value;
    }
    const auto value = body_value(reply);
    EXPECT_EQ(value["conversation"], expected) << c.name;
    EXPECT_EQ(value["conversation"],
              records::conversation_summary_value(records::conversation_summary(after)))
        << c.name << ": the reply shows what was stored";
    // One event is raised even when the body changes nothing. Only the first row's conversation is
    // active and that row does not archive it, so the archiving rows add no event about the active
    // conversation.
    EXPECT_EQ(f.recorded.events(), (std::vector<fakes::RecordingEvents::Event>{
                                       {"conversations-changed", R"({"id":")" + id + R"("})"}}))
        << c.name;
  }
  EXPECT_EQ(patch("conv_unknown1", R"({"title":"x"})").body,
            R"({"error":"conversation not found","success":false})");
}

TEST_F(ConversationRoutes, RestoreSucceedsOnceTheFolderIsChanged) {
  using testing_support::json_quoted;
  const std::string gone = platform::path_to_utf8(dir / "gone");
  // Creation accepts a folder that is not there, which is a simple way to get a conversation that
  // cannot be restored.
  const auto id = create(R"({"workdir":)" + json_quoted(gone) + "}");
  ASSERT_EQ(patch(id, R"({"archived":true})").status, 200u);
  EXPECT_EQ(patch(id, R"({"archived":false})").status, 409u);
  // The empty text clears the folder, and this is allowed while the conversation is archived. It
  // has to be a request of its own, since a folder sent along with the restore is not considered.
  ASSERT_EQ(patch(id, R"({"workdir":""})").status, 200u);
  auto restored = patch(id, R"({"archived":false})");
  EXPECT_EQ(restored.status, 200u);
  EXPECT_EQ(body_value(restored)["conversation"]["archived"], false);
}

TEST_F(ConversationRoutes, ArchivingTheActiveConversationClearsIt) {
  // Being the first one created, this conversation is the active one.
  const auto active = create();
  const auto other = create();
  f.recorded.clear();
  ASSERT_EQ(patch(other, R"({"archived":true})").status, 200u);
  // Archiving a conversation that is not active leaves the active one alone and raises a single
  // event.
  EXPECT_EQ(f.state.active_conversation_id.get(), active);
  EXPECT_EQ(f.recorded.names(), (std::vector<std::string>{"conversations-changed"}));

  f.recorded.clear();
  ASSERT_EQ(patch(active, R"({"archived":true})").status, 200u);
  EXPECT_EQ(f.state.active_conversation_id.get(), std::nullopt);
  // The order matters here: listeners hear first that no conversation is active, with null as
  // payload, and then which conversation changed.
  EXPECT_EQ(f.recorded.events(), (std::vector<fakes::RecordingEvents::Event>{
                                     {"active-conversation-changed", "null"},
                                     {"conversations-changed", R"({"id":")" + active + R"("})"}}));
}

TEST_F(ConversationRoutes, PinnedConversationsLeadTheList) {
  const auto oldest = create();
  // The steps of a second make the order by time certain; without them the three would be equally
  // old.
  f.clock.advance(std::chrono::seconds(1));
  const auto middle = create();
  f.clock.advance(std::chrono::seconds(1));
  const auto newest = create();
  EXPECT_EQ(listed_ids(client->get("/api/conversations")),
            (std::vector<std::string>{newest, middle, oldest}));
  // Pinning moves only this conversation to the front. The other two keep their order, newest
  // first.
  ASSERT_EQ(patch(oldest, R"({"pinned":true})").status, 200u);
  EXPECT_EQ(listed_ids(client->get("/api/conversations")),
            (std::vector<std::string>{oldest, newest, middle}));
  // Once unpinned, the conversation goes back to its place by age at the end.
  ASSERT_EQ(patch(oldest, R"({"pinned":false})").status, 200u);
  EXPECT_EQ(listed_ids(client->get("/api/conversations")),
            (std::vector<std::string>{newest, middle, oldest}));
}

}  // namespace
}  // namespace quilltap::lan::conversation_routes

namespace quilltap::lan::conversation_routes {
namespace {

// The first message through the real pipeline and run worker, with a fake agent that waits
// until the test lets it finish.
TEST_F(ConversationRoutes, FirstMessageRunsAndGuardsArchivingWhileInFlight) {
  // The agent runs until this file appears, which holds the command in flight for the checks in
  // between. Its wait is limited, so it ends even if the test never writes the file: the shell
  // version makes 400 pauses of 0.05 seconds, about 20 seconds.
  const fs::path release = dir / "release";
  const std::string release_text = platform::path_to_utf8(release);
  // cmd.exe has no sleep: its wait is a count of checks.
  const fs::path agent = testing_support::write_program(
      dir / "bin/opencode",
      "i=0; while [ ! -e '" + release_text +
          "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; echo finished\n",
      {"set /a i=0", ":wait", "if exist \"" + release_text + "\" goto done", "set /a i+=1",
       "if %i% lss 12000 goto wait", ":done", "echo finished"});
  // Replaces the fixture's list, whose opencode path is only made up, with the program just
  // written.
  f.state.agents.set({{"opencode", "OpenCode", platform::path_to_utf8(agent), "1.0", true, true}});
  // From here on the recorder passes first messages to the real pipeline in place of the refusing
  // default.
  submit = message_pipeline::process_message;

  auto reply = client->call("POST", "/api/conversations",
                            R"({"approvalMode":"auto","workdir":)" +
                                testing_support::json_quoted_path(dir / "site") +
                                R"(,"firstMessage":"build it"})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto value = body_value(reply);
  const std::string command = value.value("commandId", std::string());
  EXPECT_EQ(command.rfind("cmd_", 0), 0u) << reply.body;
  EXPECT_EQ(value["status"], "queued");
  EXPECT_EQ(value["submitStatus"], 200);
  const auto& conversation = value["conversation"];
  const std::string id = conversation["id"].get<std::string>();
  // The conversation in the reply is read after the submission, so it already has the command id
  // and the user's message.
  EXPECT_EQ(conversation["latestCommandId"], command);
  ASSERT_EQ(conversation["messages"].size(), 1u);
  EXPECT_EQ(conversation["messages"][0]["role"], "user");
  EXPECT_EQ(conversation["messages"][0]["text"], "build it");
  EXPECT_EQ(conversation["messages"][0]["source"], "ios");

  const Conversation before = stored(id);
  auto refused = patch(id, R"({"archived":true,"title":"Later"})");
  // The command has not ended, so archiving is refused. The title in the same body must not be
  // applied either, which the next line checks.
  EXPECT_EQ(refused.status, 409u) << refused.body;
  EXPECT_EQ(stored(id).title, before.title);

  // The agent only tests whether the file exists, so it can be empty.
  testing_support::write_text(release, "");
  EXPECT_TRUE(testing_support::wait_until(
      [&] {
        // Waits for either ending. A run that failed stops the wait at once and is then reported
        // by the status check below, not by a timeout.
        const auto status = f.state.commands->find(command);
        return status && (status->status == "completed" || status->status == "failed");
      },
      "the run to end"));
  EXPECT_EQ(f.state.commands->find(command)->status, "completed");
  // The same request that was refused before now goes through, because the conversation's latest
  // command has completed.
  auto archived = patch(id, R"({"archived":true})");
  EXPECT_EQ(archived.status, 200u) << archived.body;
}

}  // namespace
}  // namespace quilltap::lan::conversation_routes
