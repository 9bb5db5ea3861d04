/*
 * Drives the LAN HTTP layer the way a client does, over real sockets. LanApiTest wires a router
 * around own_handlers, fills the remaining handler slots with echo handlers and serves it from a
 * TestServer; each test then sends requests and reads the replies. A request passes the Host
 * check, then routing, then authentication, then body reading, and the tests pin that order by
 * which refusal comes back and by what it left in the shared PairingStore. The clock stands still,
 * so one timestamp serves throughout while each fully authenticated request needs a fresh nonce.
 * The tests of is_allowed_host and bind_lan_api need no fixture.
 */
#include "lan/http_server.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "fakes/fake_clock.hpp"
#include "http/json_record_body.hpp"
#include "http/replies.hpp"
#include "records/lan_requests.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace quilltap::lan::http_server {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using testing_support::ClientResponse;
using testing_support::raw_request;
using testing_support::TestConnection;

// Must agree with kNow below, which is the same instant cut to whole seconds: 1'700'000'000'250 ms
// is 1700000000 s and 250 ms.
constexpr std::int64_t kNowMs = 1'700'000'000'250;
const std::string kNow = "1700000000";
// Sixty-four characters with unlike halves, so a token that came back cut short or with its halves
// swapped would not compare equal.
const std::string kToken = std::string(32, 'a') + std::string(32, 'b');

// Stand-ins for routes other modules serve: they show which route ran and what it read.
template <class Body>
http::Handler body_echo(std::string name) {
  // The name is captured by value because the handler runs after body_echo has returned. The
  // coroutine reads it through the closure, so the stored handler has to outlive the request it is
  // serving.
  return [name](Request& request) -> asio::awaitable<Response> {
    // Reading the body is the handler's own step, so a request refused by routing or
    // authentication does not get this far.
    auto body = co_await http::read_json_body<Body>(request, http::kLanBodyLimit);
    if (!body.value) {
      // The refusal goes out unchanged, which lets the tests compare the status and text that
      // read_json_body itself chose.
      co_return std::move(body.refusal);
    }
    // Writes the parsed value back, not the bytes received, so defaults become visible: the array
    // ["hi","c1"] is echoed as an object whose agentId is null.
    co_return http::text_reply(200, name + " " + json::write_compact(*body.value));
  };
}

http::Handler param_echo(std::string name) {
  return [name](Request& request) -> asio::awaitable<Response> {
    std::string text = name;
    // A route without parameters answers with the bare name, such as "status"; one with a
    // parameter adds it decoded, such as "models agent_id=models".
    for (const auto& [k, v] : request.params) {
      text += " " + k + "=" + v;
    }
    co_return http::text_reply(200, text);
  };
}

class LanApiTest : public ::testing::Test {
 protected:
  // The store, the state and the handlers are built first and the server last, so no request can
  // arrive before the router is complete.
  LanApiTest() {
    pairing = std::make_shared<pairing_store::PairingStore>(kToken, clock);
    auto state = std::make_shared<LanApiState>();
    state->pairing = pairing;
    state->device_id = "qt_win_12345678";
    state->device_name = [] { return std::string("desk"); };
    // Captures the fixture itself, so the fixture must outlive the server that may call this. The
    // lock is needed because the call comes from a request being served, not from the test body.
    state->events = [this](std::string_view name, const json::Value& payload) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(std::string(name), json::write_compact(payload));
    };
    // The pairing route keeps the real handler from own_handlers, since none of the assignments
    // below takes its place. That is why the pairing tests see real codes, tokens and events.
    LanHandlers handlers = own_handlers(state);
    handlers["handle_get_status"] = param_echo("status");
    handlers["handle_list_agents"] = param_echo("agents");
    handlers["handle_get_agent_models"] = param_echo("models");
    handlers["handle_start_session"] = param_echo("session-start");
    handlers["handle_post_message"] = body_echo<records::MessageBody>("message");
    // Written out instead of using body_echo because the reply has to show both the path parameter
    // and the body's action.
    handlers["handle_decide_approval"] = [](Request& request) -> asio::awaitable<Response> {
      auto body = co_await http::read_json_body<records::ApprovalDecisionBody>(request,
                                                                               http::kLanBodyLimit);
      if (!body.value) {
        co_return std::move(body.refusal);
      }
      // The id is dereferenced without a check, so this handler may only be bound to a route that
      // has an `id` parameter.
      co_return http::text_reply(200, "decide " + *request.param("id") + " " + body.value->action);
    };
    handlers["handle_set_default_model"] = body_echo<records::SetModelBody>("set-model");
    handlers["handle_patch_conversation"] = body_echo<records::PatchConversationBody>("patch");
    handlers["handle_get_conversation"] = param_echo("conversation");
    // The handlers are moved into the router, which is const from then on; a handler added to the
    // map after this point would not be served.
    auto router = std::make_shared<const http::Router>(api_router(state, std::move(handlers)));
    server = std::make_unique<testing_support::TestServer>(lan_api_handler(router));
  }

  // Adds no authentication by itself: what a test leaves out of the headers is really absent. The
  // result is empty when no response could be read, so tests assert on it before looking inside.
  std::optional<ClientResponse> send(const std::string& method, const std::string& target,
                                     std::vector<std::pair<std::string, std::string>> headers = {},
                                     const std::string& body = {}) {
    return testing_support::http_request(server->port(),
                                         raw_request(method, target, headers, body));
  }

  // Builds the headers of a fully authenticated request. The nonce is the caller's to choose and
  // must not repeat within a test, unless the test wants the "replayed nonce" refusal.
  std::vector<std::pair<std::string, std::string>> full(
      const std::string& nonce, const std::string& content_type = "application/json") {
    std::vector<std::pair<std::string, std::string>> h = {{"Authorization", "Bearer " + kToken},
                                                          {"X-QuillTap-Timestamp", kNow},
                                                          {"X-QuillTap-Nonce", nonce}};
    // An empty content type leaves the header out altogether, which is a different case from
    // sending it with an empty value.
    if (!content_type.empty()) {
      h.emplace_back("Content-Type", content_type);
    }
    return h;
  }

  // Declared ahead of the store and the server, so it is destroyed after both of them.
  fakes::FakeClock clock{kNowMs};
  pairing_store::PairingStoreHandle pairing;
  std::mutex events_mutex;
  std::vector<std::pair<std::string, std::string>> events;
  // Declared last and therefore destroyed first: the server is gone before the events, the mutex
  // and the store that its handlers use.
  std::unique_ptr<testing_support::TestServer> server;
};

// No request here carries credentials. Known paths with a wrong method give 405 and unknown paths
// 404, while the 401 for /api/agents shows where authentication would have stepped in. /api/status
// answers 200 without a token.
TEST_F(LanApiTest, RoutingRefusalsComeBeforeAuthentication) {
  // The expected 404 bodies fix how a path is matched and reported: case and a trailing slash
  // count, and the query is dropped, so "/api/nope?x=1" is reported as "/api/nope".
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"DELETE", "/api/status", 405, ""},
      {"OPTIONS", "/api/status", 405, ""},
      {"OPTIONS", "/api/pair", 405, ""},
      {"HEAD", "/api/status", 405, ""},
      {"PUT", "/api/conversations/conv_1", 405, ""},
      {"GET", "/api/nope?x=1", 404,
       R"({"error":"no such endpoint: GET /api/nope","success":false})"},
      {"GET", "/api/status/", 404,
       R"({"error":"no such endpoint: GET /api/status/","success":false})"},
      {"POST", "/api/Status", 404,
       R"({"error":"no such endpoint: POST /api/Status","success":false})"},
      // Not yet served by any module: answered as unknown.
      {"GET", "/api/folders", 404,
       R"({"error":"no such endpoint: GET /api/folders","success":false})"},
      {"GET", "/api/status?x=1", 200, "status"},
      {"GET", "/api/agents", 401, R"({"error":"missing bearer token","success":false})"},
  };
  for (const auto& c : cases) {
    auto reply = send(c.method, c.target);
    ASSERT_TRUE(reply) << c.method << " " << c.target;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
    // A reply to HEAD has no body by definition, so only its status is compared.
    if (c.method != "HEAD") {
      EXPECT_EQ(reply->body, c.body) << c.method << " " << c.target;
    }
    if (c.status == 404 || c.status == 401) {
      EXPECT_EQ(reply->headers["content-type"], "application/json");
    }
  }
  // Nothing in the table may leave a trace in the replay memory, neither the refusals nor the open
  // status route.
  EXPECT_EQ(pairing->with_state([](auto& s) { return s.nonces.size(); }), 0u);
}

// A path is split into segments before it is decoded, and decoding touches percent escapes only.
TEST_F(LanApiTest, ParametersBacktrackAndDecode) {
  const std::vector<std::pair<std::string, std::string>> bearer = {
      {"authorization", "Bearer " + kToken}};
  // The second "models" of the path is a literal and the first one a parameter value. As
  // /api/agents/models/default is a route too, the router may enter the literal "models" branch,
  // fail on the last segment and has to come back to the parameter.
  auto models = send("GET", "/api/agents/models/models", bearer);
  ASSERT_TRUE(models);
  EXPECT_EQ(models->body, "models agent_id=models");
  // %2F becomes a slash inside the value without starting a new segment, %20 becomes a space, and
  // the plus sign stays a plus because this is a path and not form data.
  auto decoded = send("GET", "/api/conversations/a%2Fb+c%20d", bearer);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->body, "conversation id=a/b+c d");
  // The byte 0xFF cannot occur in UTF-8, so the decoded value is refused with 400 in plain text
  // that names the parameter.
  auto bad = send("GET", "/api/conversations/%FF", bearer);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400u);
  EXPECT_NE(bad->body.find("`id`"), std::string::npos);
  EXPECT_EQ(bad->headers["content-type"], "text/plain; charset=utf-8");
  // %65 is the letter e, so the approval handler receives the id "mode".
  auto mode = send("POST", "/api/approvals/mod%65", full("n-mode"), R"({"action":"deny"})");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->body, "decide mode deny");
}

// Three stages refuse with different statuses: 415 for the content type, 400 for text that is not
// acceptable JSON, and 422 for JSON that does not fit the target type.
TEST_F(LanApiTest, JsonBodyRefusalsInOrder) {
  // Some borders are easy to move by accident. The content type is matched without regard to case
  // and a "+json" suffix passes, but "application/jsonx" does not. An array is read by position:
  // two elements fill text and conversationId, four are one too many and give 400, while an empty
  // one gives 422. Unknown fields are skipped, repeated ones are refused, and 200 nested arrays
  // exceed the accepted depth.
  struct Case {
    std::string target;
    std::string content_type;
    std::string body;
    unsigned status;
    std::string text_start;
  } cases[] = {
      {"/api/message", "", R"({"text":"hi"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/api/message", "text/plain; charset=utf-8", R"({"text":"hi"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/api/message", "application/jsonx", R"({"text":"hi"})", 415, "Expected"},
      {"/api/message", "Application/JSON; charset=utf-8",
       R"({"text":"hi","extra":[1,{"a":2}],"agentId":null})", 200,
       R"(message {"text":"hi","conversationId":null,"agentId":null})"},
      {"/api/message", "application/vnd.api+json", R"(["hi","c1"])", 200,
       R"(message {"text":"hi","conversationId":"c1","agentId":null})"},
      {"/api/message", "application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"/api/message", "application/json", "{", 400, "Failed to parse the request body as JSON: "},
      {"/api/message", "application/json", R"({"text":"hi"} {})", 400,
       "Failed to parse the request body as JSON: "},
      {"/api/message", "application/json", R"(["a","b","c","d"])", 400,
       "Failed to parse the request body as JSON: "},
      {"/api/message", "application/json",
       "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", 400,
       "Failed to parse the request body as JSON: "},
      {"/api/message", "application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"/api/message", "application/json", R"({"text":"a","text":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"/api/message", "application/json", R"({"text":null})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"/api/message", "application/json", R"("hello")", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"/api/agents/models/default", "application/json", "[]", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"/api/conversations/c1", "application/json", R"({"archived":"true"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  // Gives each case its own nonce. The first case, refused with 415, spends "body-0", which the
  // replay check after the loop relies on.
  int n = 0;
  for (const auto& c : cases) {
    // The conversation route takes a body with PATCH; a POST there would test the method check
    // instead of the body.
    const std::string method = c.target == "/api/conversations/c1" ? "PATCH" : "POST";
    auto reply =
        send(method, c.target, full("body-" + std::to_string(n++), c.content_type), c.body);
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->status, c.status) << c.content_type << " " << c.body << " -> " << reply->body;
    // Only the start is compared, because the parser's own details follow the fixed prefix.
    EXPECT_EQ(reply->body.substr(0, c.text_start.size()), c.text_start)
        << c.body << " -> " << reply->body;
  }
  // Every refused body had passed authentication: its nonce is spent.
  auto replay = send("POST", "/api/message", full("body-0"), R"({"text":"hi"})");
  // The replay has a valid content type and body, so the nonce is the one thing left to refuse.
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->body, R"({"error":"replayed nonce","success":false})");
  // Details name what failed.
  auto missing = send("POST", "/api/message", full("detail-1"), "{}");
  EXPECT_NE(missing->body.find("missing field `text`"), std::string::npos) << missing->body;
  auto repeated = send("POST", "/api/message", full("detail-2"), R"({"text":"a","text":"b"})");
  EXPECT_NE(repeated->body.find("duplicate field `text`"), std::string::npos) << repeated->body;
  auto short_array = send("POST", "/api/agents/models/default", full("detail-3"), "[]");
  // An array shorter than the type is reported with the number of elements the type expects.
  EXPECT_NE(short_array->body.find("struct SetModelBody with 3 elements"), std::string::npos)
      << short_array->body;
}

// The 5000 control bytes are no JSON and are labelled text/plain, yet the reply is 200: content
// type and body are judged by read_json_body, which this handler does not call. The second request
// has neither body nor content type.
TEST_F(LanApiTest, RoutesWithoutABodyIgnoreIt) {
  auto reply =
      send("POST", "/api/session/start", full("s-1", "text/plain"), std::string(5000, '\x01'));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, "session-start");
  auto empty = send("POST", "/api/session/start", full("s-2", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200u);
}

// Uses curl because it sends "Expect: 100-continue" ahead of a body this large, so the server has
// to deal with that handshake as well as with the length.
TEST_F(LanApiTest, OversizedBodyIs413ThroughCurlWithExpect) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the curl command-line tool through a POSIX shell";
#endif
  testing_support::TempDir dir;
  // The JSON around the text takes 11 bytes, 9 before it and 2 after it. So 2'097'142 letters make
  // 2'097'153 bytes, one more than 2 MiB.
  const std::string body = "{\"text\":\"" + std::string(2'097'153 - 11, 'x') + "\"}";
  ASSERT_EQ(body.size(), 2'097'153u);
  testing_support::write_text(dir / "body.json", body);
  // The reply body goes to a file and -w prints the status, so the command's standard output is
  // just the three digits.
  std::string cmd = "curl -sS -o '" + (dir / "out").string() + "' -w '%{http_code}' --max-time 20";
  for (const auto& [name, value] : full("big-1")) {
    cmd += " -H '" + name + ": " + value + "'";
  }
  // The --data-binary option sends the file byte for byte and makes the request a POST, so no
  // method has to be given.
  cmd += " --data-binary @'" + (dir / "body.json").string() +
         "' http://127.0.0.1:" + std::to_string(server->port()) + "/api/message";
  const auto result = testing_support::run_command(cmd);
  EXPECT_EQ(result.out, "413");
  EXPECT_EQ(testing_support::read_text(dir / "out"),
            "Failed to buffer the request body: length limit exceeded");

  // One byte less is read in full.
  const std::string fits = "{\"text\":\"" + std::string(2'097'152 - 11, 'x') + "\"}";
  testing_support::write_text(dir / "body.json", fits);
  // The second run needs a new nonce, or it would be refused as a replay before its body is read.
  cmd.replace(cmd.find("big-1"), 5, "big-2");
  EXPECT_EQ(testing_support::run_command(cmd).out, "200");
}

// Walks through the life of a pairing code: refused before one exists, accepted once, refused when
// used again. The token from the reply is then used for a real request. The pairing requests carry
// no authentication, since a device has no token until it is paired.
TEST_F(LanApiTest, PairThenAuthenticateThenReplayIsRefused) {
  // Before any code is revealed every code is refused.
  auto early =
      send("POST", "/api/pair", {{"content-type", "application/json"}}, R"({"code":"000000"})");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 401u);
  EXPECT_EQ(early->body, R"({"error":"invalid or expired pairing code","success":false})");

  // From here on a live code exists, so the refusals below concern the shape of the request and
  // not the lack of a code.
  const std::string code = pairing_store::current_or_new_pairing_code(*pairing);
  // A code that is missing or blank gives 400 with a hint, while one of the wrong type is stopped
  // earlier by the body reader with 422. An empty expected reply means that the text is not
  // compared.
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;
  } refusals[] = {
      {"{}", 400, R"({"error":"expected JSON body {\"code\": \"123456\"}","success":false})"},
      {R"({"code":"   "})", 400,
       R"({"error":"expected JSON body {\"code\": \"123456\"}","success":false})"},
      {R"({"deviceName":"phone"})", 400,
       R"({"error":"expected JSON body {\"code\": \"123456\"}","success":false})"},
      {R"({"code":null})", 422, ""},
      {R"({"code":123456})", 422, ""},
  };
  for (const auto& c : refusals) {
    auto reply = send("POST", "/api/pair", {{"content-type", "application/json"}}, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(reply->body, c.reply);
    }
  }
  EXPECT_TRUE(events.empty());

  // The code is sent with a space on either side and still matches, so it is trimmed first.
  // "phone" is the caller's name; the reply carries the server's own, "desk".
  auto paired = send("POST", "/api/pair", {{"content-type", "application/json"}},
                     "{\"code\":\" " + code + " \",\"deviceName\":\"phone\"}");
  ASSERT_TRUE(paired);
  ASSERT_EQ(paired->status, 200u);
  EXPECT_EQ(paired->body,
            R"({"deviceId":"qt_win_12345678","deviceName":"desk","success":true,"token":")" +
                kToken + "\"}");
  {
    std::lock_guard lock(events_mutex);
    ASSERT_EQ(events.size(), 1u);
    // The event carries an empty object, so listeners learn that a device was paired but not which
    // one.
    EXPECT_EQ(events[0], std::make_pair(std::string("device-paired"), std::string("{}")));
  }
  auto again = send("POST", "/api/pair", {{"content-type", "application/json"}},
                    "{\"code\":\"" + code + "\"}");
  // The same code fails the second time: a successful pairing uses it up.
  EXPECT_EQ(again->status, 401u);

  const auto token = json::parse_value(paired->body).value()["token"].get<std::string>();
  // The scheme is written in lower case here and as "Bearer" in full(); both must be accepted.
  auto agents = send("GET", "/api/agents", {{"authorization", "bearer " + token}});
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->body, "agents");

  TestConnection keep(server->port());
  // One request is sent twice in a single write, so both copies have the same nonce and are
  // answered in order on one connection. The first spends the nonce with 200 and the second gets
  // 401.
  const std::string post = raw_request("POST", "/api/session/start", full("same"));
  ASSERT_TRUE(keep.send(post + post));
  auto first = keep.read_response();
  auto second = keep.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(second->status, 401u);
  EXPECT_EQ(second->body, R"({"error":"replayed nonce","success":false})");
}

// The decision rests on the text of the Host value alone; the table holds no case that would need
// a name lookup.
TEST(LanHost, IpLiteralsLocalhostAndLocalNamesPass) {
  const std::pair<std::string_view, bool> cases[] = {
      {"192.0.2.10", true},
      {"192.0.2.10:8787", true},
      {"127.0.0.1", true},
      {"0.0.0.0:80", true},
      {"[::1]", true},
      {"[::1]:8787", true},
      {"[2001:db8::a:b]:65535", true},
      {"[::ffff:192.0.2.10]", true},
      {"localhost", true},
      {"LocalHost:8787", true},
      {"desk.local", true},
      {"desk.local.", true},
      {"Desk-7.LOCAL.:8787", true},
      {"a.b.local", true},
      {"evil.example", false},
      {"evil.example:8787", false},
      {"192.0.2.10.nip.io", false},
      {"localhost.evil.example", false},
      {"evil.localhost", false},
      {"desk.local.evil.example", false},
      {"desk.localx", false},
      {"local", false},
      {".local", false},
      {"desk..local", false},
      {"desk/.local", false},
      {"a b.local", false},
      {"user@desk.local", false},
      {"", false},
      {":8787", false},
      {"192.0.2.10:", false},
      {"192.0.2.10:65536", false},
      {"192.0.2.10:80x", false},
      {"192.0.2.256", false},
      {"01.2.3.4", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"0x7f.0.0.1", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[evil.example]", false},
      {"[fe80::1%25eth0]", false},
  };
  for (const auto& [host, allowed] : cases) {
    EXPECT_EQ(is_allowed_host(host), allowed) << host;
  }
}

// The refusal must come before routing, so even the unknown path /api/nope gives 421 and not 404.
TEST_F(LanApiTest, AForeignHostIsRefused421BeforeAnyRoute) {
  const std::string code = pairing_store::current_or_new_pairing_code(*pairing);
  // Picks a code that is sure to differ from the live one, whatever that happens to be, so a
  // request that passes the Host check ends in 401 and uses nothing up.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  // The heads are written out raw so that a case can leave Host out or send it twice; both count
  // as foreign, even when the first of two values would pass alone.
  struct Case {
    std::string head;  // the request line and headers up to the blank line
    unsigned status;
  } cases[] = {
      {"POST /api/pair HTTP/1.1\r\nHost: rebound.example:8787\r\n", 421},
      {"GET /api/status HTTP/1.1\r\nHost: rebound.example\r\n", 421},
      {"GET /api/nope HTTP/1.1\r\nHost: rebound.example\r\n", 421},
      {"POST /api/pair HTTP/1.1\r\n", 421},
      {"POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebound.example\r\n", 421},
      {"POST /api/pair HTTP/1.1\r\nHost: desk.local.\r\n", 401},
      {"POST /api/pair HTTP/1.1\r\nHost: [::1]:8787\r\n", 401},
      {"GET /api/status HTTP/1.1\r\nHost: localhost:8787\r\n", 200},
  };
  const std::string body = "{\"code\":\"" + wrong + "\"}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    TestConnection connection(server->port());
    const bool post = c.head.starts_with("POST");
    // Content-Length has to match the shared body exactly. A GET gets just the blank line that
    // ends its headers.
    ASSERT_TRUE(
        connection.send(c.head + (post ? "Content-Type: application/json\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body
                                       : "\r\n")));
    auto reply = connection.read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 421) {
      EXPECT_EQ(reply->body, R"({"error":"misdirected request","success":false})");
    }
  }
  // Only the two pairs that passed the Host check reached the code.
  EXPECT_EQ(pairing->with_state([](auto& s) { return s.failed_redemptions; }), 2);
  // Two wrong guesses do not retire the code. The three posts refused with 421 left no mark on the
  // count above.
  EXPECT_EQ(pairing_store::valid_pairing_code(*pairing), code);
}

// Port 0 asks the system for a free port, which gives the test one port it knows to be taken
// without fixing a number.
TEST(LanApiBind, FallsBackToTheNextPortAndNamesTheRangeOnFailure) {
  http::Runtime rt(1, 1);
  const std::uint16_t any[] = {0};
  // This acceptor must stay alive to the end of the test, since it is what keeps the port busy.
  auto taken = http::bind_first_free(rt.executor(), "127.0.0.1", any);
  ASSERT_TRUE(taken.ok());
  const std::uint16_t busy = taken->local_endpoint().port();
  const std::uint16_t ports[] = {busy, 0};
  auto next = bind_lan_api(rt.executor(), ports, "127.0.0.1");
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next->local_endpoint().port(), busy);
  // With every candidate taken, the error names the first and the last port of the list, here the
  // same number twice.
  const std::uint16_t only[] = {busy, busy};
  auto none = bind_lan_api(rt.executor(), only, "127.0.0.1");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "Failed to bind HTTP server on ports " + std::to_string(busy) +
                                      "-" + std::to_string(busy));
}

}  // namespace
}  // namespace quilltap::lan::http_server
