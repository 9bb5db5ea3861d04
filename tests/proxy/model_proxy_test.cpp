/*
 * Tests the model proxy on two levels: its pure functions through tables of inputs and expected
 * results, then the whole router over loopback sockets. In the second part a request travels from
 * the test through the proxy's server to a fake upstream, which records what it received and picks
 * its answer from the path, so a provider's base URL decides how that provider behaves. Tests then
 * compare the client's answer, the upstream's record, the breaker counts, the directory's current
 * ids and the emitted events. The fixture shares its directory, breakers and clock with the
 * running proxy, so edits made between requests apply to the next one and breaker counts carry
 * over within a test.
 */
#include "proxy/model_proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "fakes/fake_monotonic_clock.hpp"
#include "fakes/fake_provider_directory.hpp"
#include "http/content_decoding.hpp"
#include "http/listener.hpp"
#include "http/replies.hpp"
#include "support/compress.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"
#include "util/text.hpp"

namespace quilltap::proxy {
namespace {

namespace asio = boost::asio;
using testing_support::http_request;
using testing_support::raw_request;
using testing_support::TestConnection;
using testing_support::TestServer;
using testing_support::wait_until;

using fakes::FakeMonotonic;

// ---- Pure tables ------------------------------------------------------------------------------

TEST(ModelProxyPrefixes, AgentAndStrippedPath) {
  // The agent prefix matches as bare text, with no slash or end needed after it: "/pizza" gives
  // agent "pi" and leaves "zza" without a leading slash. "/gemini" is stripped but names no agent,
  // and a path that is nothing but a prefix becomes "/".
  struct Row {
    std::string_view path, agent, stripped;
  };
  const Row rows[] = {
      {"/codex", "codex", "/"},
      {"/pizza", "pi", "zza"},
      {"/claudeX/v1", "claude-code", "X/v1"},
      {"/claude/v1/messages", "claude-code", "/v1/messages"},
      {"/opencode/v1", "opencode", "/v1"},
      {"/gemini/v1/models", "", "/v1/models"},
      {"/v1/messages", "", "/v1/messages"},
      {"/", "", "/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(agent_for_path(row.path), row.agent);
    EXPECT_EQ(strip_agent_prefix(row.path), row.stripped);
  }
}

TEST(ModelProxyUrls, ChatCompletionsAndJoin) {
  // The suffix depends on how the base ends once a trailing slash is ignored: "/v1" gets
  // "/chat/completions", a base already ending in "/chat/completions" is kept, and other bases get
  // "/v1/chat/completions", so "/v4" becomes "/v4/v1/chat/completions".
  EXPECT_EQ(chat_completions_url("https://a/v1"), "https://a/v1/chat/completions");
  EXPECT_EQ(chat_completions_url("https://a/v1/"), "https://a/v1/chat/completions");
  EXPECT_EQ(chat_completions_url("https://a/x/chat/completions/"), "https://a/x/chat/completions");
  EXPECT_EQ(chat_completions_url("https://a/v4"), "https://a/v4/v1/chat/completions");
  // The function works on plain text and does not look for a query, so "?k=v" counts as part of
  // the base. Callers with a query must split it off first, which the upstream_url_text rows below
  // expect.
  EXPECT_EQ(chat_completions_url("https://a?k=v"), "https://a?k=v/v1/chat/completions");
  EXPECT_EQ(join_upstream_url("https://a//", "/"), "https://a/");
  EXPECT_EQ(join_upstream_url("https://a/", "X/v1"), "https://a/X/v1");
  EXPECT_EQ(join_upstream_url("https://a", "/v1/models"), "https://a/v1/models");
}

TEST(ModelProxyUrls, UpstreamUrlParse) {
  // Each pair is an input and its normalised form. Scheme and host are lowercased, a missing path
  // becomes "/", the default port 443 goes, "/v1/../v2" resolves to "/v2" and the fragment is
  // dropped, while an empty query keeps its "?".
  const std::pair<const char*, const char*> good[] = {
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1"},
      {"https://api.example.com", "https://api.example.com/"},
      {"HTTP://a/b?x", "http://a/b?x"},
      {"http://[::1]:1/x", "http://[::1]:1/x"},
      {"http://u:p@host:65535/", "http://u:p@host:65535/"},
      {" https://Api.Example.com:443/v1/../v2?#frag", "https://api.example.com/v2?"},
  };
  for (const auto& [in, out] : good) {
    auto url = upstream_request_url(in);
    ASSERT_TRUE(url.ok()) << in;
    EXPECT_EQ(*url, out);
  }
  // These fail for different reasons: no scheme, no host, a space in the host, a port one above
  // 65535, a port with a letter in it, a scheme other than http or https, and an unclosed IPv6
  // bracket.
  for (const char* bad : {"not a url", "/v1/messages", "http://", "http://bad host/x",
                          "http://a:65536/", "http://a:1x/", "ftp://a/b", "http://[::1/"}) {
    EXPECT_FALSE(upstream_request_url(bad).ok()) << bad;
  }
}

TEST(ModelProxyUrls, QueriesAreJoinedWithTheProvidersFirst) {
  // With full set, the base is the whole URL and path is ignored; with translated set, the path
  // comes from the chat completions rule instead of the request. A query of nullopt means the
  // request had no "?", which differs from an empty one: the second row keeps a bare "?" and the
  // third has none.
  struct Row {
    std::string_view base;
    bool full, translated;
    std::string_view path;
    std::optional<std::string_view> query;
    std::string_view url;
  };
  const Row rows[] = {
      {"https://h/v1", false, false, "/v1/messages", "beta=true",
       "https://h/v1/v1/messages?beta=true"},
      {"https://h", false, false, "/v1/messages", "", "https://h/v1/messages?"},
      {"https://h", false, false, "/v1/messages", std::nullopt, "https://h/v1/messages"},
      // A full URL with a query of its own: one "?", the provider's parameters first.
      {"https://h/full?api-version=2024-10-21", true, false, "/v1/messages", "beta=true",
       "https://h/full?api-version=2024-10-21&beta=true"},
      {"https://h/full?api-version=2024-10-21", true, false, "/v1/messages", std::nullopt,
       "https://h/full?api-version=2024-10-21"},
      {"https://h/full?api-version=2024-10-21", true, false, "/v1/messages", "",
       "https://h/full?api-version=2024-10-21"},
      // A parameter the provider sets is not sent twice; empty ones are dropped.
      {"https://h/full?api-version=1&x", true, false, "/",
       "api-version=2&beta=true&&x=1&api-version", "https://h/full?api-version=1&x&beta=true"},
      {"https://h/full?", true, false, "/", "beta=true", "https://h/full?beta=true"},
      {"https://h/full?a=1&", true, false, "/", "b=2", "https://h/full?a=1&b=2"},
      // A base with a query keeps it behind the path the proxy adds; a fragment is dropped.
      {"https://h/v1?key=k", false, false, "/models", "limit=5",
       "https://h/v1/models?key=k&limit=5"},
      {"https://h/v1?api-version=3", false, true, "/v1/messages", "beta=true",
       "https://h/v1/chat/completions?api-version=3&beta=true"},
      {"https://h/v1#frag", false, false, "/models", "a=1", "https://h/v1/models?a=1"},
      {"https://r.example/openai/deployments/d/chat/completions?api-version=1", true, true,
       "/v1/messages", "beta=true",
       "https://r.example/openai/deployments/d/chat/completions?api-version=1&beta=true"},
  };
  // The trace names both base and query because several rows share a base and would look alike in
  // a failure message.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.base) + " " + std::string(row.query.value_or("(none)")));
    EXPECT_EQ(upstream_url_text(row.base, row.full, row.translated, row.path, row.query), row.url);
  }
  // Parameters are matched by name, not by value: b=3 is dropped since the first query already
  // sets b, and c=4 is appended.
  EXPECT_EQ(join_query("a=1&b=2", "b=3&c=4"), "a=1&b=2&c=4");
}

TEST(ModelProxyHeaders, DroppedLastValueWinsAndCredentials) {
  // Connection-level headers, Host, Content-Length and the agent's three credential headers must
  // all vanish, whatever their case. Sixteen go in and two names remain, because Accept and accept
  // are the same header.
  std::vector<http::Header> in = {{"TE", "x"},
                                  {"Host", "h"},
                                  {"Upgrade", "x"},
                                  {"Trailers", "x"},
                                  {"Connection", "x"},
                                  {"Keep-Alive", "x"},
                                  {"Transfer-Encoding", "x"},
                                  {"Content-Length", "1"},
                                  {"Proxy-Authenticate", "x"},
                                  {"Proxy-Authorization", "x"},
                                  {"Authorization", "agent"},
                                  {"X-Api-Key", "agent"},
                                  {"X-Goog-Api-Key", "agent"},
                                  {"Accept", "one"},
                                  {"X-Trace", "t"},
                                  {"accept", "two"}};
  auto out = upstream_request_headers(in);
  ASSERT_EQ(out.size(), 2u);
  // Names come out in lowercase, which lets later code compare them directly, and the last of the
  // repeated values, "two", is the one kept.
  EXPECT_EQ(out[0].name, "accept");
  EXPECT_EQ(out[0].value, "two");
  EXPECT_EQ(out[1].name, "x-trace");

  // An empty optional means the header must be absent, which is not the same as present with an
  // empty value. The version flag follows the API format alone: a bearer key for an Anthropic
  // provider still brings anthropic-version.
  struct Row {
    ProxyAuthStyle style;
    ProxyApiFormat format;
    std::string key;
    std::optional<std::string> authorization, x_api_key;
    bool version;
  };
  // kAuto chooses x-api-key for Anthropic and a bearer token for the OpenAI formats. An empty key
  // still gives "Bearer ", but a key with a control character, such as a newline or 0x7f, gives no
  // credential header at all, while the version header is unaffected.
  const Row rows[] = {
      {ProxyAuthStyle::kBearer, ProxyApiFormat::kAnthropic, "k", "Bearer k", {}, true},
      {ProxyAuthStyle::kXApiKey, ProxyApiFormat::kOpenaiChat, "k", {}, "k", false},
      {ProxyAuthStyle::kAuto, ProxyApiFormat::kAnthropic, "k", {}, "k", true},
      {ProxyAuthStyle::kAuto, ProxyApiFormat::kOpenaiChat, "k", "Bearer k", {}, false},
      {ProxyAuthStyle::kAuto, ProxyApiFormat::kOpenaiResponses, "", "Bearer ", {}, false},
      {ProxyAuthStyle::kAuto, ProxyApiFormat::kOpenaiChat, "k\n", {}, {}, false},
      {ProxyAuthStyle::kXApiKey, ProxyApiFormat::kAnthropic, "k\x7f", {}, {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    ProxyProvider p;
    p.auth_style = row.style;
    p.api_format = row.format;
    p.api_key = row.key;
    // The old authorization value is planted so that the rows expecting none prove it is removed,
    // not merely left unset.
    std::vector<http::Header> h = {{"authorization", "old"}};
    upstream_auth_headers(h, p);
    std::optional<std::string> auth, xkey;
    // Counted rather than stored, since a stored last value would hide a duplicate header.
    int versions = 0;
    for (const auto& x : h) {
      if (x.name == "authorization") auth = x.value;
      if (x.name == "x-api-key") xkey = x.value;
      if (x.name == "anthropic-version") {
        ++versions;
        EXPECT_EQ(x.value, "2023-06-01");
      }
    }
    EXPECT_EQ(auth, row.authorization);
    EXPECT_EQ(xkey, row.x_api_key);
    EXPECT_EQ(versions, row.version ? 1 : 0);
  }
  // The agent's own anthropic-version is kept and not doubled.
  ProxyProvider anthropic;
  std::vector<http::Header> h = {{"anthropic-version", "2099-01-01"}};
  upstream_auth_headers(h, anthropic);
  // The one added header is the provider's credential; a second anthropic-version would make
  // three.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].value, "2099-01-01");
}

TEST(ModelProxyAnswers, ErrorForm) {
  // The error text is compared as a whole string, so the key order and the fixed type
  // "quilltap_proxy" are part of what clients may rely on. The content type is expected to be the
  // first header.
  auto r = proxy_error(503, "m");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, R"({"error":{"message":"m","type":"quilltap_proxy"}})");
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers[0].value, "application/json");
}

TEST(ModelProxyGuard, LoopbackHostsAndOrigins) {
  // The host must equal one of three names, ignoring case, with an optional numeric port after it.
  for (const char* ok :
       {"127.0.0.1", "127.0.0.1:15721", "localhost", "LOCALHOST:1", "[::1]", "[::1]:8"}) {
    EXPECT_TRUE(is_loopback_host(ok)) << ok;
  }
  // Near misses: a loopback name used as a prefix of another domain, a trailing dot, another
  // address in the 127 range, a port that is not a number, and a colon with no port behind it.
  for (const char* bad : {"", "evil.com", "127.0.0.1.evil.com", "localhost.", "127.0.0.2",
                          "localhost:abc", "[::1]x", "127.0.0.1:"}) {
    EXPECT_FALSE(is_loopback_host(bad)) << bad;
  }
  EXPECT_TRUE(is_loopback_origin("http://localhost:3000"));
  EXPECT_TRUE(is_loopback_origin("https://127.0.0.1"));
  EXPECT_FALSE(is_loopback_origin("http://evil.com"));
  // Browsers send the literal text "null" for an origin they will not name, such as a sandboxed
  // frame, so it has to be refused like a foreign one.
  EXPECT_FALSE(is_loopback_origin("null"));
}

// ---- Against fake upstreams -------------------------------------------------------------------

struct Seen {
  // One request as the upstream received it, after the proxy's changes. The target still holds the
  // query, and header names keep the case they arrived in.
  std::string method, target, body;
  std::vector<http::Header> headers;
  // Finds the first header of that name. The stored name is lowercased but the argument is not, so
  // callers must pass lowercase. The pointer leads into this object's headers and lasts no longer
  // than they do; nullptr means the header was not sent.
  const std::string* header(std::string_view name) const {
    for (const auto& h : headers) {
      if (util::ascii_lower(h.name) == name) return &h.value;
    }
    return nullptr;
  }
};

// Streams "data: one\n\n", waits for the gate, then "data: two\n\n".
class GatedStream final : public http::ChunkSource {
 public:
  // The gate is a shared future, so several streams can wait on the same release.
  GatedStream(std::shared_future<void> gate, std::shared_ptr<std::atomic<bool>> gone)
      : gate_(std::move(gate)), gone_(std::move(gone)) {}
  // Each call yields one chunk and the step counter picks which: the first at once, the second
  // after the gate opens, then nullopt to end the stream.
  asio::awaitable<std::optional<std::string>> next() override {
    ++step_;
    if (step_ == 1) co_return std::string("data: one\n\n");
    if (step_ == 2) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Polls the gate without blocking and sleeps on a timer for 5 ms between looks. A plain
      // wait() on the future would block the thread that runs this coroutine, and with it the
      // sending of the first chunk.
      while (gate_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return std::string("data: two\n\n");
    }
    co_return std::nullopt;
  }
  void on_disconnect() override { *gone_ = true; }

 private:
  std::shared_future<void> gate_;
  std::shared_ptr<std::atomic<bool>> gone_;
  int step_ = 0;
};

// The whole answer says "hello" and the streamed one below says "hi", so a test can tell from the
// text which of the two forms was translated.
constexpr std::string_view kCompletionJson =
    R"({"id":"c1","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})";
// An OpenAI chat stream in three events: a content delta, an empty delta that carries the finish
// reason, and the "[DONE]" marker that ends such streams.
constexpr std::string_view kCompletionStream =
    "data: "
    "{\"id\":\"c1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n"
    "data: "
    "{\"id\":\"c1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":"
    "\"stop\"}]}\n\n"
    "data: [DONE]\n\n";

// Builds a completion compressed with the named coding, without looking at what the request said
// it accepts. That lets a test see what the proxy does with an answer it asked not to have
// compressed.
http::Response compressed_answer(std::string_view coding, const std::string& body) {
  // A plain text search that needs the compact spelling: "stream": true with a space would be
  // taken as not streamed.
  const bool stream = body.find("\"stream\":true") != std::string::npos;
  const std::string plain(stream ? kCompletionStream : kCompletionJson);
  http::Response r;
  r.status = 200;
  using testing_support::Coding;
  // HTTP's "deflate" is the zlib format, hence kZlib. The last branch also takes "zstd", so that
  // answer holds gzip bytes under a zstd label; this is enough for the test, which expects a
  // refusal that names the coding.
  r.body = coding == "br"        ? testing_support::compress(Coding::kBrotli, plain)
           : coding == "deflate" ? testing_support::compress(Coding::kZlib, plain)
                                 : testing_support::compress(Coding::kGzip, plain);
  r.headers = {{"content-type", stream ? "text/event-stream" : "application/json"},
               {"content-encoding", std::string(coding)},
               {"x-request-id", "rid"}};
  return r;
}

// Plays a provider with two rules: a thinking block must have a signature, and with thinking
// enabled the last assistant message must begin with a thinking block. Breaking either gives a
// 400, so a test that gets 200 knows the proxy sent an acceptable body.
http::Response strict_anthropic_answer(const std::string& body) {
  auto request = json::parse_value(body);
  if (!request.ok()) {
    return http::json_text_reply(400, R"({"error":"not json"})");
  }
  // Points into the parsed request, which stays unchanged until the function returns. It is still
  // null after the loop if there was no assistant message, and then the second rule does not
  // apply.
  const json::Value* last_assistant = nullptr;
  for (const json::Value& message : (*request)["messages"]) {
    if (message.value("role", "") == "assistant") {
      last_assistant = &message;
    }
    // Content may also be a plain string, which cannot hold blocks, so such messages skip the
    // signature check. The message was already noted above as the last assistant one, so the
    // second rule still sees it.
    if (!message.contains("content") || !message["content"].is_array()) {
      continue;
    }
    for (const json::Value& block : message["content"]) {
      // The default value makes a missing signature count the same as an empty one.
      if (block.value("type", "") == "thinking" && block.value("signature", "").empty()) {
        return http::json_text_reply(400, R"({"error":"thinking block without signature"})");
      }
    }
  }
  // Only the type "enabled" turns the second rule on; a "disabled" setting that is present does
  // not.
  const bool thinking =
      request->contains("thinking") && (*request)["thinking"].value("type", "") == "enabled";
  if (thinking && last_assistant != nullptr) {
    const json::Value& content = (*last_assistant)["content"];
    // The order of the tests matters: the first element is read only once the content is known to
    // be a non-empty array.
    if (!content.is_array() || content.empty() || content[0].value("type", "") != "thinking") {
      return http::json_text_reply(
          400, R"({"error":"last assistant message must start with thinking"})");
    }
  }
  return http::json_text_reply(200, R"({"type":"message","content":[]})");
}

// A provider made of one server whose behaviour is chosen by path. What the test and the handler
// share sits in State behind a shared pointer, so the handler needs no pointer back to this
// object.
class FakeUpstream {
 public:
  FakeUpstream() : server_(handler()) {}
  std::uint16_t port() const { return server_.port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // Returns a copy taken under the lock, so a test can go through it while further requests are
  // being recorded. A second call is needed to see later requests.
  std::vector<Seen> seen() {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
  }
  // Opens the gate for all streams of this upstream. A promise can be set once, so a second call
  // would throw.
  void release() { state_->gate.set_value(); }
  bool gone() const { return state_->gone->load(); }

 private:
  // The mutex guards seen, which the handler fills while the test thread reads it.
  struct State {
    std::mutex mutex;
    std::vector<Seen> seen;
    std::promise<void> gate;
    // Must stay below gate, because members are initialised in the order they are declared and
    // this one is made from it. get_future() may be called once per promise, so the result is
    // turned into a shared future that can be copied.
    std::shared_future<void> gate_future = gate.get_future().share();
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  };

  // Tries the paths from special to general. Prefix routes such as "/gzip/" come before the test
  // for "/chat/completions", because "/gzip/v1/chat/completions" fits both and would otherwise be
  // answered uncompressed.
  http::Handler handler() {
    // The lambda takes a copy of the shared pointer, so a handler that is still running keeps the
    // state alive by itself.
    auto state = state_;
    return [state](http::Request& request) -> asio::awaitable<http::Response> {
      auto body = co_await request.read_body(kProxyBodyLimit);
      // A body that cannot be read is recorded as "?", so the request still counts and does not
      // look like one with an empty body.
      Seen seen{request.method, request.target, body.ok() ? *body : "?", request.headers};
      {
        // The request is recorded before an answer is chosen, so once the client has its reply the
        // entry is already there and the counts can be checked without waiting.
        std::lock_guard lock(state->mutex);
        state->seen.push_back(seen);
      }
      const std::string path(request.path());
      // "/status/NNN...": a provider's own failure, with its retry-after and error body.
      if (path.starts_with("/status/")) {
        // "/status/" is 8 characters long, so the three after it are the code: "/status/500/big"
        // gives 500.
        const unsigned status = static_cast<unsigned>(std::stoul(path.substr(8, 3)));
        // The "/big" body of 100 KiB is longer than the 64 KiB that the failover test expects to
        // get back, so the cut can be seen.
        http::Response r = http::json_text_reply(
            status, path.ends_with("/big")
                        ? std::string(100 * 1024, 'x')
                        : R"({"error":")" + std::to_string(status) + R"( from upstream"})");
        r.headers.push_back({"retry-after", "7"});
        co_return r;
      }
      // "/strict/...": an Anthropic provider that refuses thinking blocks without a signature,
      // and, with thinking on, a last assistant turn that does not hold one.
      if (path.starts_with("/strict/")) {
        co_return strict_anthropic_answer(seen.body);
      }
      // "/gzip/...", "/deflate/", "/br/", "/zstd/": compresses its answer whatever was asked.
      for (const std::string_view coding : {"gzip", "deflate", "br", "zstd"}) {
        // Slashes on both sides make this match a whole path segment, not just a path that starts
        // with the same letters.
        if (path.starts_with("/" + std::string(coding) + "/")) {
          co_return compressed_answer(coding, seen.body);
        }
      }
      if (path.ends_with("/chat/completions")) {
        if (seen.body.find("\"stream\":true") != std::string::npos) {
          http::Response r =
              http::text_reply(200,
                               "data: "
                               "{\"id\":\"c1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":"
                               "{\"content\":\"hi\"}}]}\n\n"
                               "data: "
                               "{\"id\":\"c1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":"
                               "{},\"finish_reason\":\"stop\"}]}\n\n"
                               "data: [DONE]\n\n");
          // The assignment replaces the headers that text_reply set, so there is a single content
          // type. Its charset is there on purpose: a test checks that it does not show up in a
          // translated stream.
          r.headers = {{"content-type", "text/event-stream; charset=utf-8"}};
          co_return r;
        }
        co_return http::json_text_reply(
            200,
            R"({"id":"c1","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})");
      }
      if (path == "/notjson/chat/completions" || path.ends_with("/notjson")) {
        co_return http::text_reply(200, "nope");
      }
      if (path.ends_with("/limited")) {
        co_return http::json_text_reply(429, R"({"error":"slow down"})");
      }
      if (path.ends_with("/sse")) {
        http::Response r;
        r.headers = {{"content-type", "text/event-stream"}};
        // The stream waits on the gate that release() opens, so the test decides when the second
        // event is sent.
        r.stream = std::make_shared<GatedStream>(state->gate_future, state->gone);
        co_return r;
      }
      // The fallback for ordinary paths. A 201 with this body is easy to tell from the proxy's own
      // answers, so tests take it as proof that a provider was reached and its reply passed
      // through. The repeated set-cookie checks that headers are not merged or lost.
      http::Response r = http::text_reply(201, "upstream-body");
      r.headers.push_back({"set-cookie", "a=1"});
      r.headers.push_back({"set-cookie", "b=2"});
      r.headers.push_back({"x-request-id", "rid"});
      co_return r;
    };
  }

  // Declared before server_, whose initialiser calls handler() and copies this pointer; in the
  // other order the handler would be made from a pointer not yet set.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  TestServer server_;
};

// Gets a port where connections are refused. Port 0 lets the system pick a free one, its number is
// read, and the acceptor closes on return, so nothing listens there. Tests use it for a provider
// that cannot be reached, as opposed to one that answers with an error.
std::uint16_t closed_port() {
  asio::io_context io;
  const std::uint16_t any[] = {0};
  auto acceptor = http::bind_first_free(io.get_executor(), "127.0.0.1", any);
  return acceptor->local_endpoint().port();  // closed when the acceptor goes
}

// Name and key are derived from the id, so the credential the upstream saw tells which provider
// was used: "key-b" means b. With the default Anthropic format the key is looked for in x-api-key,
// with the OpenAI formats in authorization.
ProxyProvider provider(std::string id, std::string base,
                       ProxyApiFormat format = ProxyApiFormat::kAnthropic) {
  ProxyProvider p;
  p.id = id;
  p.name = "name-" + id;
  p.base_url = std::move(base);
  p.api_key = "key-" + id;
  p.api_format = format;
  return p;
}

// Runs the proxy on its own server beside one fake upstream. Members are destroyed in reverse
// order, so proxy_ must stay last: it has to stop before the upstream, the event list and its
// mutex go away, since the sink uses the latter two through this.
class ModelProxyRouterTest : public ::testing::Test {
 protected:
  // The state is filled in completely before the server is created, because requests can arrive
  // from then on. Afterwards the fixture keeps it as a pointer to const.
  ModelProxyRouterTest() {
    auto state = std::make_shared<ProxyState>();
    // The proxy holds the same directory object as the test, so setting providers or the current
    // id changes what the next request sees.
    state->store = store_;
    // The breakers run on the fake clock, so a test can pass their 30 second wait by advancing it
    // instead of sleeping.
    state->breakers = std::make_shared<BreakerMap>(clock_);
    // Events are kept as compact JSON text, which lets tests compare a whole payload with one
    // string. The lock is needed because the sink is called while the proxy serves a request, away
    // from the test's thread.
    state->sink = [this](std::string_view name, const json::Value& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(std::string(name), json::write_compact(payload));
    };
    state->client = std::make_shared<http::HttpClient>();
    state_ = state;
    proxy_ = std::make_unique<TestServer>(proxy_router_for(state));
  }

  // Sends one request to the proxy, not to the upstream, and waits for the answer. The result is
  // an optional, so it has to be checked before it is used.
  std::optional<testing_support::ClientResponse> request(
      std::string_view method, std::string_view target,
      const std::vector<std::pair<std::string, std::string>>& headers = {},
      std::string_view body = {}) {
    return http_request(proxy_->port(), raw_request(method, target, headers, body));
  }

  // Copies under the lock, for the same reason that the sink takes it.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  // Stands before state_ so that it outlives the fixture's hold on the breakers, which read it.
  FakeMonotonic clock_;
  std::shared_ptr<fakes::FakeProviderDirectory> store_ =
      std::make_shared<fakes::FakeProviderDirectory>();
  std::shared_ptr<const ProxyState> state_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  FakeUpstream upstream_;
  std::unique_ptr<TestServer> proxy_;
};

TEST_F(ModelProxyRouterTest, HealthStatusAndMethods) {
  auto health = request("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(health->body, R"({"current":null,"service":"quilltap-model-proxy","status":"ok"})");
  store_->providers = {provider("a", upstream_.base())};
  store_->current_by_agent["pi"] = "a";
  EXPECT_EQ(request("GET", "/status")->body, health->body);  // per-agent never shown
  store_->current_id = "a";
  EXPECT_EQ(request("GET", "/status")->body,
            R"({"current":"name-a","service":"quilltap-model-proxy","status":"ok"})");
  // An id that matches no provider must read as null, just like no id at all.
  store_->current_id = "deleted";
  EXPECT_EQ(request("GET", "/health")->body, health->body);

  {
    // A HEAD reply has no body even if its headers give a length, so a client waiting for one
    // could hang. Reading the first 12 bytes raw is enough for "HTTP/1.1 200".
    TestConnection conn(proxy_->port());
    ASSERT_TRUE(conn.send(raw_request("HEAD", "/health")));
    const std::string head = conn.read_bytes(12, std::chrono::seconds(5));
    EXPECT_EQ(head, "HTTP/1.1 200");
  }
  // The path exists but not for POST, so the answer is 405 and the request does not fall through
  // to the providers.
  EXPECT_EQ(request("POST", "/health")->status, 405u);
  // /health/ is the catch-all's: no agent, and the global current id names nobody.
  auto slash = request("GET", "/health/");
  EXPECT_EQ(slash->status, 503u);
  // None of the requests above may reach the provider, although one was configured for most of
  // them.
  EXPECT_TRUE(upstream_.seen().empty());
}

TEST_F(ModelProxyRouterTest, RefusesForeignHostsAndOrigins) {
  // Written by hand to control the Host header. The port is no help: a foreign name is refused
  // whatever port follows it.
  auto raw = std::string("GET /health HTTP/1.1\r\nHost: evil.example:15721\r\n\r\n");
  auto foreign = http_request(proxy_->port(), raw);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403u);
  // The Host is acceptable here, so the 403 comes from the Origin alone; each check refuses by
  // itself.
  auto origin = request("GET", "/health", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(origin->status, 403u);
  EXPECT_EQ(request("GET", "/health", {{"Origin", "http://localhost:5173"}})->status, 200u);
}

TEST_F(ModelProxyRouterTest, NoProviderAnswers503) {
  auto r = request("POST", "/claude/v1/messages", {}, "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503u);
  // The three escaped bytes are a dash in UTF-8. A hex escape takes in all hex digits that follow
  // it, so the space before "add" also ends the escape.
  EXPECT_EQ(r->body,
            "{\"error\":{\"message\":\"no active model provider config \xE2\x80\x94 add one and "
            "set it current\",\"type\":\"quilltap_proxy\"}}");
}

TEST_F(ModelProxyRouterTest, PassThroughUrlHeadersAndAnswer) {
  // The base ends in a slash and the stripped path starts with one, so the target checked below
  // also shows that the two are joined without doubling it.
  auto p = provider("a", upstream_.base() + "/");
  store_->providers = {p};
  store_->current_by_agent["claude-code"] = "a";
  // The agent sends credentials in all three header forms and Accept twice in different case, to
  // check that the header rules tested above are applied to real requests.
  auto r = request("POST", "/claude/v1/messages?beta=true",
                   {{"Authorization", "Bearer agent"},
                    {"x-api-key", "agent"},
                    {"x-goog-api-key", "agent"},
                    {"Accept", "a1"},
                    {"accept", "a2"}},
                   "raw body bytes");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201u);
  EXPECT_EQ(r->body, "upstream-body");
  EXPECT_EQ(r->headers["x-request-id"], "rid");
  auto seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/messages?beta=true");
  // The body is not JSON on purpose: on this path it must be forwarded unchanged and not refused.
  EXPECT_EQ(seen[0].body, "raw body bytes");
  // The agent's own key was "agent", so "key-a" proves that it was replaced, and the two checks
  // after it that the other credential forms did not get through.
  ASSERT_TRUE(seen[0].header("x-api-key"));
  EXPECT_EQ(*seen[0].header("x-api-key"), "key-a");
  EXPECT_EQ(seen[0].header("authorization"), nullptr);
  EXPECT_EQ(seen[0].header("x-goog-api-key"), nullptr);
  EXPECT_EQ(*seen[0].header("anthropic-version"), "2023-06-01");
  int accepts = 0;
  for (const auto& h : seen[0].headers) {
    if (util::ascii_lower(h.name) == "accept") {
      ++accepts;
      EXPECT_EQ(h.value, "a2");
    }
  }
  EXPECT_EQ(accepts, 1);
  EXPECT_TRUE(events().empty());  // the current provider answered
  // Serving from the provider that is already current must not write to the directory again.
  EXPECT_EQ(store_->writes, 0);

  // An extension method, an empty query kept, isFullUrl with its own query.
  store_->providers[0].is_full_url = true;
  store_->providers[0].base_url = upstream_.base() + "/full?x=1";
  // The directory object is edited in place, so the same running proxy picks up the full URL for
  // this request.
  ASSERT_TRUE(request("PURGE", "/claude/anything?", {}, ""));
  seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "PURGE");
  // With a full URL the path "/anything" is ignored, and the agent's empty query adds nothing to
  // the provider's x=1, not even a trailing "&".
  EXPECT_EQ(seen[1].target, "/full?x=1");
}

TEST_F(ModelProxyRouterTest, TwoSetCookiesReachTheAgent) {
  store_->providers = {provider("a", upstream_.base())};
  store_->current_id = "a";
  // Read as raw text, because response headers looked up by name would show one set-cookie and
  // hide whether the other arrived.
  TestConnection conn(proxy_->port());
  ASSERT_TRUE(conn.send(raw_request("GET", "/v1/models")));
  const std::string raw = conn.read_bytes(400, std::chrono::seconds(5));
  const auto first = raw.find("set-cookie: a=1");
  EXPECT_NE(first, std::string::npos) << raw;
  EXPECT_NE(raw.find("set-cookie: b=2"), std::string::npos) << raw;
}

TEST_F(ModelProxyRouterTest, PassThroughStreamsIncrementally) {
  store_->providers = {provider("a", upstream_.base())};
  store_->current_id = "a";
  TestConnection conn(proxy_->port());
  ASSERT_TRUE(conn.send(raw_request("GET", "/sse")));
  // The upstream holds its second event back, so the first arrived on its own.
  std::string got;
  // Reads byte by byte with a short timeout, so the loop ends as soon as the event is complete.
  // Asking for a larger block would wait for data that the closed gate holds back.
  ASSERT_TRUE(wait_until(
      [&] {
        got += conn.read_bytes(1, std::chrono::milliseconds(50));
        return got.find("data: one\n\n") != std::string::npos;
      },
      "the first event"));
  // This check must come before release(). It shows that the proxy passed on the first event while
  // the upstream's answer was still unfinished; a proxy that buffers would have failed the wait
  // above.
  EXPECT_EQ(got.find("data: two"), std::string::npos);
  upstream_.release();
  ASSERT_TRUE(wait_until(
      [&] {
        got += conn.read_bytes(1, std::chrono::milliseconds(50));
        return got.find("data: two\n\n") != std::string::npos;
      },
      "the second event"));
}

TEST_F(ModelProxyRouterTest, TranslatedJsonStreamAndFailoverToB) {
  store_->failover_enabled = true;
  // Nothing listens at a's address, so the connection fails and the walk goes on to b without the
  // upstream recording anything for a.
  auto bad = provider("a", "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1",
                      ProxyApiFormat::kOpenaiChat);
  auto good = provider("b", upstream_.base() + "/v1", ProxyApiFormat::kOpenaiChat);
  good.model = "forced-model";
  store_->providers = {bad, good};
  store_->current_id = "a";
  const std::string body =
      R"({"model":"claude","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})";
  // The agent asks for gzip, but the upstream must see "identity": the proxy has to read this
  // answer in order to translate it.
  auto r = request("POST", "/claude/v1/messages", {{"Accept-Encoding", "gzip"}}, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->headers["content-type"], "application/json");
  auto parsed = json::parse_value(r->body);
  ASSERT_TRUE(parsed.ok()) << r->body;
  // The upstream answered in the OpenAI form, so the Anthropic type and the text at content[0]
  // show that the body was translated back.
  EXPECT_EQ((*parsed)["type"], "message");
  EXPECT_EQ((*parsed)["content"][0]["text"], "hello");
  auto seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(*seen[0].header("authorization"), "Bearer key-b");
  ASSERT_TRUE(seen[0].header("accept-encoding"));
  EXPECT_EQ(*seen[0].header("accept-encoding"), "identity");
  // The agent speaks the Anthropic format but the provider does not, so the version header must
  // not be sent along.
  EXPECT_EQ(seen[0].header("anthropic-version"), nullptr);
  auto sent = json::parse_value(seen[0].body);
  ASSERT_TRUE(sent.ok());
  // The provider's model replaces "claude" in the translated body as well.
  EXPECT_EQ((*sent)["model"], "forced-model");
  // B became current for the agent, with one event.
  EXPECT_EQ(store_->current_by_agent["claude-code"], "b");
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "model-provider-switched");
  EXPECT_EQ(
      ev[0].second,
      R"({"agentId":"claude-code","providerId":"b","providerName":"name-b","source":"failover"})");
  EXPECT_EQ(state_->breakers->failures("a"), 1u);

  // Streamed: translated events, a single content-type.
  const std::string streamed =
      R"({"model":"claude","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  // A raw connection lets the test stop at message_stop, without depending on how or when the
  // proxy ends the stream.
  TestConnection conn(proxy_->port());
  ASSERT_TRUE(conn.send(raw_request("POST", "/claude/v1/messages", {}, streamed)));
  std::string all;
  ASSERT_TRUE(wait_until(
      [&] {
        all += conn.read_bytes(1, std::chrono::milliseconds(50));
        return all.find("message_stop") != std::string::npos;
      },
      "the translated stream"));
  EXPECT_NE(all.find("content-type: text/event-stream\r\n"), std::string::npos) << all;
  // The upstream's content type had a charset, so its absence shows that the proxy wrote its own
  // header and did not forward the provider's beside it.
  EXPECT_EQ(all.find("charset"), std::string::npos);
  EXPECT_NE(all.find("event: message_start"), std::string::npos);
  EXPECT_NE(all.find("\"text\":\"hi\""), std::string::npos);

  // A token count is answered here: no billed completion, no failover, no breaker change.
  auto count = request("POST", "/claude/v1/messages/count_tokens", {}, body);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->status, 404u);
  EXPECT_EQ(
      count->body,
      R"({"error":{"message":"count_tokens is not supported by openai_chat providers","type":"not_found_error"},"type":"error"})");
  // Two requests are the JSON call and the stream; the token count has added none.
  EXPECT_EQ(upstream_.seen().size(), 2u);
  EXPECT_EQ(state_->breakers->failures("a"), 1u);  // B, current since, served the stream alone
}

// The steps share one set of breakers, so most use fresh provider ids to start from zero failures.
// Serving also changes the current id, but an id missing from the next list has no effect and the
// walk then follows list order.
TEST_F(ModelProxyRouterTest, FailoverTable) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  store_->failover_enabled = true;
  const std::string anthropic_body = R"({"messages":[]})";

  // A 502 then a 502: the second is answered, each counts one failure.
  store_->providers = {provider("a", dead), provider("b", dead)};
  auto r = request("GET", "/v1/models");
  EXPECT_EQ(r->status, 502u);
  EXPECT_NE(r->body.find("upstream request failed: "), std::string::npos);
  EXPECT_EQ(state_->breakers->failures("a"), 1u);
  EXPECT_EQ(state_->breakers->failures("b"), 1u);

  // A 400 (bad Anthropic body) stops the walk.
  store_->providers = {provider("c", upstream_.base(), ProxyApiFormat::kOpenaiChat),
                       provider("d", upstream_.base())};
  r = request("POST", "/v1/messages", {}, "{not json");
  EXPECT_EQ(r->status, 400u);
  EXPECT_NE(r->body.find("invalid anthropic body: "), std::string::npos);
  EXPECT_TRUE(upstream_.seen().empty());
  EXPECT_EQ(state_->breakers->failures("c"), 1u);

  // A 4xx other than 429 is an answer: passed on, no failover, breaker reset, made current
  // globally.
  auto refused = provider("e", upstream_.base() + "/status/401", ProxyApiFormat::kOpenaiChat);
  // Uses the URL exactly as written; otherwise the proxy would add "/chat/completions" to the
  // status path.
  refused.is_full_url = true;
  store_->providers = {refused, provider("f", upstream_.base())};
  // One failure is planted first, since a count of 0 afterwards would otherwise not tell a reset
  // from a breaker that was never touched.
  state_->breakers->record("e", false);
  r = request("POST", "/v1/messages", {}, anthropic_body);
  EXPECT_EQ(r->status, 401u);
  // The provider's error body comes back as it was, although successful answers of this format are
  // translated.
  EXPECT_EQ(r->body, R"({"error":"401 from upstream"})");
  EXPECT_EQ(upstream_.seen().size(), 1u);
  EXPECT_EQ(state_->breakers->failures("e"), 0u);
  // The path names no agent, so the global id is changed and the event carries an empty agentId.
  EXPECT_EQ(store_->current_id, "e");
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().back().second,
            R"({"agentId":"","providerId":"e","providerName":"name-e","source":"failover"})");

  // A 200 that is not JSON: 502 transform failed, then the next candidate answers.
  auto notjson = provider("g", upstream_.base() + "/notjson", ProxyApiFormat::kOpenaiChat);
  notjson.is_full_url = true;
  // h cannot be reached, so the final answer is h's connection error and g's own message is
  // hidden. The count for g shows that it was tried, and the next step runs g alone to see its
  // message.
  store_->providers = {notjson, provider("h", dead)};
  r = request("POST", "/v1/messages", {}, anthropic_body);
  EXPECT_EQ(r->status, 502u);
  EXPECT_NE(r->body.find("upstream request failed"), std::string::npos) << r->body;
  EXPECT_EQ(state_->breakers->failures("g"), 1u);
  store_->providers = {notjson};
  r = request("POST", "/v1/messages", {}, anthropic_body);
  EXPECT_NE(r->body.find("transform response failed: openai response has no choices"),
            std::string::npos);

  // An unparsable base URL fails over like any 502.
  store_->providers = {provider("i", "http://bad host"), provider("j", upstream_.base())};
  r = request("GET", "/v1/x");
  EXPECT_EQ(r->status, 201u);
  EXPECT_EQ(state_->breakers->failures("i"), 1u);

  // Three failures open a breaker: skipped at 29 s, tried at 30 s, a success closes it.
  store_->providers = {provider("k", dead), provider("l", upstream_.base())};
  // Failures are recorded directly, which opens the breaker without three requests that would also
  // change the current provider.
  state_->breakers->record("k", false);
  state_->breakers->record("k", false);
  state_->breakers->record("k", false);
  const auto before = upstream_.seen().size();
  clock_.advance(std::chrono::seconds(29));
  r = request("GET", "/v1/x");
  EXPECT_EQ(r->status, 201u);
  // A skipped provider keeps its count, so 3 means not tried, where 4 would mean tried and failed
  // again.
  EXPECT_EQ(state_->breakers->failures("k"), 3u);  // not tried
  // Brings the total to exactly 30 seconds, the first moment at which k may be tried again.
  clock_.advance(std::chrono::seconds(1));
  store_->current_id = "k";  // else l, current since it served, would go first
  r = request("GET", "/v1/x");
  EXPECT_EQ(state_->breakers->failures("k"), 4u);  // tried, failed, re-opened
  // l served both requests: at 29 seconds because k was skipped, at 30 because k was tried and
  // failed.
  EXPECT_EQ(upstream_.seen().size(), before + 2);

  // A fails with 502 and B is open: A's error. Every candidate open: 503 exhausted.
  store_->providers = {provider("m", dead), provider("k", dead)};
  r = request("GET", "/v1/x");
  EXPECT_EQ(r->status, 502u);
  for (const char* id : {"n", "o", "p"}) {
    for (int i = 0; i < 3; ++i) state_->breakers->record(id, false);
  }
  store_->providers = {provider("n", dead), provider("o", dead), provider("p", dead)};
  r = request("GET", "/v1/x");
  EXPECT_EQ(r->status, 503u);
  EXPECT_NE(r->body.find("all model provider configs failed (failover exhausted)"),
            std::string::npos);

  // One candidate: failures answered as they are, breakers untouched.
  store_->failover_enabled = false;
  store_->providers = {provider("s", dead)};
  store_->current_id = "s";
  // Four failures, one more than would open a breaker, and the fourth is still answered by the
  // provider's own error instead of being skipped.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(request("GET", "/v1/x")->status, 502u);
  }
  EXPECT_EQ(state_->breakers->failures("s"), 0u);
}

// Codex sends only the Responses API: for /codex/ the providers that cannot serve it are passed
// over unseen (no request, no breaker change, no place among the three tried); other agents
// still reach them.
TEST_F(ModelProxyRouterTest, CodexPassesOverProvidersThatCannotServeTheResponsesApi) {
  store_->failover_enabled = true;
  // Three unsuitable providers stand before c. If passing over them used up the three allowed
  // attempts, c would never be reached.
  store_->providers = {provider("a", upstream_.base()),
                       provider("b", upstream_.base(), ProxyApiFormat::kOpenaiChat),
                       provider("x", upstream_.base()),
                       provider("c", upstream_.base(), ProxyApiFormat::kOpenaiResponses)};
  // The current provider is itself unsuitable for Codex, so being current does not exempt it from
  // the format check.
  store_->current_id = "a";
  auto r = request("POST", "/codex/v1/responses", {}, R"({"model":"m","input":"hi"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201u) << r->body;
  auto seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/responses");
  ASSERT_NE(seen[0].header("authorization"), nullptr);
  // The key shows that c served; the upstream is the same for all four, so the target alone could
  // not tell them apart.
  EXPECT_EQ(*seen[0].header("authorization"), "Bearer key-c");
  for (const char* id : {"a", "b", "x", "c"}) {
    EXPECT_EQ(state_->breakers->failures(id), 0u) << id;
  }

  // The same providers answer the other agents.
  r = request("POST", "/claude/v1/messages", {}, R"({"messages":[]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201u);
  seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(*seen[1].header("x-api-key"), "key-a");

  // Failover off and Codex's provider cannot serve it: nothing is sent.
  store_->failover_enabled = false;
  // b takes the chat format only, so this ends like having no provider: a 503, and the upstream
  // count stays at 2.
  store_->current_by_agent["codex"] = "b";
  r = request("POST", "/codex/v1/responses", {}, R"({"model":"m","input":"hi"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503u);
  EXPECT_EQ(upstream_.seen().size(), 2u);
}

TEST_F(ModelProxyRouterTest, TheProviderMadeCurrentIsTriedFirst) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  store_->failover_enabled = true;
  // The current one, b, sits in the middle, so neither plain list order nor reversed order could
  // pass this test by luck.
  store_->providers = {provider("a", upstream_.base()), provider("b", upstream_.base()),
                       provider("c", upstream_.base())};
  store_->current_by_agent["claude-code"] = "b";
  // The current one serves: nobody else is asked, nothing is written or sent.
  auto r = request("POST", "/claude/v1/messages", {}, "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201u);
  auto seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen[0].header("x-api-key"), "key-b");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(store_->writes, 0);

  // It fails: the others follow in list order, and the one that serves becomes current.
  store_->providers[1].base_url = dead;
  r = request("POST", "/claude/v1/messages", {}, "{}");
  EXPECT_EQ(r->status, 201u);
  seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 2u);
  // With b failing, the walk starts again from the top of the list, so a is asked and not c, which
  // comes after b.
  EXPECT_EQ(*seen[1].header("x-api-key"), "key-a");
  EXPECT_EQ(state_->breakers->failures("b"), 1u);
  EXPECT_EQ(store_->current_by_agent["claude-code"], "a");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(
      events()[0].second,
      R"({"agentId":"claude-code","providerId":"a","providerName":"name-a","source":"failover"})");

  // The last one in the list made current globally serves a request without an agent.
  store_->current_id = "c";
  r = request("GET", "/v1/models");
  EXPECT_EQ(r->status, 201u);
  EXPECT_EQ(*upstream_.seen().back().header("x-api-key"), "key-c");
  // c was already current when it served, so no second event is sent.
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ModelProxyRouterTest, ProviderFailureAnswersFailOverAndTheLastOneIsAnswered) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  store_->failover_enabled = true;
  // Makes a provider that answers with a fixed status. The full URL keeps the request's path off
  // the end, so the upstream sees just "/status/503", plus the optional tail.
  const auto status_provider = [&](std::string id, unsigned status, std::string tail = "") {
    auto p = provider(std::move(id), upstream_.base() + "/status/" + std::to_string(status) + tail);
    p.is_full_url = true;
    return p;
  };
  // Each of these counts as the provider failing: the next one serves.
  for (const unsigned status : {429u, 500u, 502u, 503u, 504u, 529u}) {
    SCOPED_TRACE(status);
    // A separate id for each status gives each its own breaker, so the count of 1 below belongs to
    // this round alone.
    const std::string id = "x" + std::to_string(status);
    store_->providers = {status_provider(id, status), provider("ok", upstream_.base())};
    store_->current_id = id;
    const auto before = upstream_.seen().size();
    auto r = request("POST", "/v1/messages", {}, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201u);
    EXPECT_EQ(r->body, "upstream-body");
    // Two requests arrived: the failing provider's and the one that was served.
    EXPECT_EQ(upstream_.seen().size(), before + 2);
    EXPECT_EQ(state_->breakers->failures(id), 1u);
    EXPECT_EQ(store_->current_id, "ok");
  }
  // Other client-side errors go straight back.
  for (const unsigned status : {400u, 401u, 403u, 404u, 409u, 422u}) {
    SCOPED_TRACE(status);
    const std::string id = "y" + std::to_string(status);
    store_->providers = {status_provider(id, status), provider("ok", upstream_.base())};
    store_->current_id = id;
    const auto before = upstream_.seen().size();
    auto r = request("POST", "/v1/messages", {}, "{}");
    EXPECT_EQ(r->status, status);
    // One request only: the error was returned and "ok" was never asked. The breaker stays at 0,
    // since such an answer says the request was bad, not the provider.
    EXPECT_EQ(upstream_.seen().size(), before + 1);
    EXPECT_EQ(state_->breakers->failures(id), 0u);
  }

  // Every candidate failed: the last provider answer, with its retry-after and body, also when
  // a later candidate could not be reached at all.
  store_->providers = {status_provider("p503", 503), status_provider("p429", 429),
                       provider("gone", dead)};
  store_->current_id.reset();
  auto r = request("POST", "/v1/messages", {}, "{}");
  EXPECT_EQ(r->status, 429u);
  EXPECT_EQ(r->headers["retry-after"], "7");
  EXPECT_EQ(r->body, R"({"error":"429 from upstream"})");
  EXPECT_EQ(state_->breakers->failures("p503"), 1u);
  EXPECT_EQ(state_->breakers->failures("p429"), 1u);
  EXPECT_EQ(state_->breakers->failures("gone"), 1u);
  // A long failed body comes within the bound.
  store_->providers = {status_provider("long", 500, "/big"), status_provider("p502", 502)};
  // Makes p502 go first although it is second in the list, so "long" is the last to answer and its
  // 500 is returned.
  store_->current_id = "p502";
  r = request("POST", "/v1/messages", {}, "{}");
  EXPECT_EQ(r->status, 500u);
  // The upstream sent 100 KiB and 64 KiB, or 65536 bytes, come back: a failed answer held during
  // the walk is cut at that size.
  EXPECT_EQ(r->body, std::string(64 * 1024, 'x'));

  // A single provider's answer passes as it is, breaker untouched.
  store_->failover_enabled = false;
  store_->providers = {status_provider("only", 503)};
  store_->current_id = "only";
  r = request("POST", "/v1/messages", {}, "{}");
  EXPECT_EQ(r->status, 503u);
  EXPECT_EQ(r->headers["retry-after"], "7");
  EXPECT_EQ(state_->breakers->failures("only"), 0u);
}

TEST_F(ModelProxyRouterTest, OnlyProvidersTriedCountTowardTheCap) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  store_->failover_enabled = true;
  for (const char* id : {"n", "o", "p"}) {
    // Three failures open each breaker, and the clock is never advanced, so these stay skipped for
    // the whole test.
    for (int i = 0; i < 3; ++i) state_->breakers->record(id, false);
  }
  // Three skipped: the fourth serves.
  store_->providers = {provider("n", dead), provider("o", dead), provider("p", dead),
                       provider("q", upstream_.base())};
  auto r = request("GET", "/v1/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201u);
  EXPECT_EQ(*upstream_.seen().back().header("x-api-key"), "key-q");
  // Three tried and failed: the fifth is not reached.
  store_->providers = {provider("n", dead), provider("r", dead), provider("s", dead),
                       provider("t", dead), provider("u", upstream_.base())};
  const auto before = upstream_.seen().size();
  r = request("GET", "/v1/x");
  EXPECT_EQ(r->status, 502u);
  EXPECT_EQ(upstream_.seen().size(), before);
  EXPECT_EQ(state_->breakers->failures("t"), 1u);
  EXPECT_EQ(state_->breakers->failures("u"), 0u);
}

TEST_F(ModelProxyRouterTest, ProviderModelReplacesTheRequestsOnEveryFormat) {
  // The body is what the agent sends and sent is what the provider must receive, compared byte for
  // byte.
  struct Row {
    ProxyApiFormat format;
    std::string target;
    std::optional<std::string> model;
    std::string body, sent;
  };
  // The space after the comma and the nested "model" are deliberate. They show that the value is
  // replaced in place and only at the top level; parsing and writing the JSON again would lose the
  // space.
  const std::string agent = R"({"model":"claude-sonnet-4-5", "input":[{"model":"keep"}]})";
  const Row rows[] = {
      {ProxyApiFormat::kAnthropic, "/claude/v1/messages", "glm-4.6", agent,
       R"({"model":"glm-4.6", "input":[{"model":"keep"}]})"},
      {ProxyApiFormat::kOpenaiResponses, "/codex/v1/responses", "gpt-5", agent,
       R"({"model":"gpt-5", "input":[{"model":"keep"}]})"},
      {ProxyApiFormat::kOpenaiChat, "/opencode/v1/chat/completions", "qwen\"3", agent,
       R"({"model":"qwen\"3", "input":[{"model":"keep"}]})"},
      // No model of its own, or not a JSON object: the agent's bytes.
      {ProxyApiFormat::kAnthropic, "/claude/v1/messages", "", agent, agent},
      {ProxyApiFormat::kAnthropic, "/claude/v1/messages", std::nullopt, agent, agent},
      {ProxyApiFormat::kAnthropic, "/claude/v1/messages", "m", "raw body bytes", "raw body bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target + " " + row.model.value_or("(none)"));
    auto p = provider("a", upstream_.base(), row.format);
    p.model = row.model;
    store_->providers = {p};
    store_->current_id = "a";
    const auto before = upstream_.seen().size();
    ASSERT_TRUE(request("POST", row.target, {}, row.body));
    // Checked before back() is used, so a request that never arrived cannot be mistaken for the
    // previous row's.
    ASSERT_EQ(upstream_.seen().size(), before + 1);
    EXPECT_EQ(upstream_.seen().back().body, row.sent);
  }
}

TEST_F(ModelProxyRouterTest, ThinkingWithoutSignatureNeverReachesAnAnthropicProvider) {
  store_->providers = {provider("a", upstream_.base() + "/strict")};
  store_->current_id = "a";
  // The signature is passed as JSON text with its own quotes, so the caller writes either an empty
  // string or a value. The assistant turn holds a thinking block followed by a tool call, and the
  // next user turn answers that call.
  const auto body = [](const std::string& signature) {
    return R"({"model":"claude-sonnet-4-5","max_tokens":2048,)"
           R"("thinking":{"type":"enabled","budget_tokens":1024},"messages":[)"
           R"({"role":"user","content":"run it"},)"
           R"({"role":"assistant","content":[{"type":"thinking","thinking":"plan","signature":)" +
           signature +
           R"(},{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls"}}]},)"
           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a"}]}]})";
  };
  // Made by translation: the block goes, and with it thinking, which the last assistant turn no
  // longer opens.
  auto r = request("POST", "/claude/v1/messages?beta=true", {}, body(R"("")"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u) << r->body;
  auto sent = json::parse_value(upstream_.seen().back().body);
  ASSERT_TRUE(sent.ok());
  // Removing the block leaves tool_use first in the last assistant turn, which the strict upstream
  // refuses while thinking is enabled, so the setting has to go too.
  EXPECT_FALSE(sent->contains("thinking"));
  // The tool call survives. Its keys are in alphabetical order because write_compact writes the
  // parsed value here, so this compares content and not the bytes that were sent.
  EXPECT_EQ(json::write_compact((*sent)["messages"][1]["content"]),
            R"([{"id":"toolu_1","input":{"command":"ls"},"name":"Bash","type":"tool_use"}])");
  // The result must still name toolu_1, the call that was kept.
  EXPECT_EQ((*sent)["messages"][2]["content"][0]["tool_use_id"], "toolu_1");

  // A signed block passes byte for byte.
  const std::string signed_body = body(R"("EqQBCkYIARgCKkD")");
  r = request("POST", "/claude/v1/messages", {}, signed_body);
  EXPECT_EQ(r->status, 200u) << r->body;
  // With nothing to remove, the body must not be rewritten at all; comparing the raw text would
  // reveal even a change in key order.
  EXPECT_EQ(upstream_.seen().back().body, signed_body);

  // A thinking-only turn goes whole; thinking that is off stays as the agent set it.
  const std::string only =
      R"({"model":"m","thinking":{"type":"disabled"},"messages":[{"role":"user","content":"a"},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":""}]},)"
      R"({"role":"user","content":"b"}]})";
  r = request("POST", "/claude/v1/messages", {}, only);
  EXPECT_EQ(r->status, 200u) << r->body;
  sent = json::parse_value(upstream_.seen().back().body);
  ASSERT_TRUE(sent.ok());
  // Three messages went in. The assistant turn would have been left with no content, so it is
  // dropped whole and two user turns remain.
  EXPECT_EQ((*sent)["messages"].size(), 2u);
  EXPECT_EQ((*sent)["thinking"]["type"], "disabled");
}

TEST_F(ModelProxyRouterTest, CompressedAnswersToTranslatedRequestsAreDecodedOrRefused) {
  const std::string whole =
      R"({"model":"claude","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})";
  const std::string streamed =
      R"({"model":"claude","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  // The coding is part of the base URL, which leads to the upstream route that compresses with it,
  // so one test body covers all three.
  for (const std::string coding : {"gzip", "deflate", "br"}) {
    SCOPED_TRACE(coding);
    store_->providers = {
        provider("a", upstream_.base() + "/" + coding + "/v1", ProxyApiFormat::kOpenaiChat)};
    store_->current_id = "a";
    auto r = request("POST", "/claude/v1/messages", {{"Accept-Encoding", "gzip, br"}}, whole);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u) << r->body;
    // The client gets plain JSON, so the upstream's content-encoding must be gone; leaving it
    // would make the client try to decompress text.
    EXPECT_EQ(r->headers.count("content-encoding"), 0u);
    EXPECT_EQ(r->headers["x-request-id"], "rid");
    auto parsed = json::parse_value(r->body);
    ASSERT_TRUE(parsed.ok()) << r->body;
    EXPECT_EQ((*parsed)["content"][0]["text"], "hello");
    // The length must be that of the translated body, not of the compressed one that the upstream
    // sent.
    EXPECT_EQ(r->headers["content-length"], std::to_string(r->body.size()));
    ASSERT_TRUE(upstream_.seen().back().header("accept-encoding"));
    EXPECT_EQ(*upstream_.seen().back().header("accept-encoding"), "identity");

    // The same provider again, now streamed: the events have to be decompressed before they can be
    // split up and translated.
    TestConnection conn(proxy_->port());
    ASSERT_TRUE(conn.send(raw_request("POST", "/claude/v1/messages", {}, streamed)));
    std::string all;
    ASSERT_TRUE(wait_until(
        [&] {
          all += conn.read_bytes(1, std::chrono::milliseconds(50));
          return all.find("message_stop") != std::string::npos;
        },
        "the decoded, translated stream"));
    // Searches the whole raw answer in lowercase, so the header would be found in whatever case it
    // was written.
    EXPECT_EQ(util::ascii_lower(all).find("content-encoding"), std::string::npos) << all;
    EXPECT_NE(all.find("\"text\":\"hi\""), std::string::npos) << all;
  }

  // A coding the proxy cannot undo: a clear 502, and the next provider is tried.
  store_->failover_enabled = true;
  store_->providers = {provider("z", upstream_.base() + "/zstd/v1", ProxyApiFormat::kOpenaiChat),
                       provider("g", upstream_.base() + "/gzip/v1", ProxyApiFormat::kOpenaiChat)};
  store_->current_id = "z";
  auto r = request("POST", "/claude/v1/messages", {}, whole);
  EXPECT_EQ(r->status, 200u) << r->body;
  // An answer that cannot be decoded counts as a failure of the provider, although its status was
  // 200.
  EXPECT_EQ(state_->breakers->failures("z"), 1u);
  store_->failover_enabled = false;
  // The failover above made g the agent's current provider, so z has to be set again. With
  // failover off z is the only one asked and its error becomes visible.
  store_->current_by_agent["claude-code"] = "z";
  r = request("POST", "/claude/v1/messages", {}, whole);
  EXPECT_EQ(r->status, 502u);
  EXPECT_EQ(
      r->body,
      R"({"error":{"message":"upstream answer cannot be read: unsupported content-encoding zstd","type":"quilltap_proxy"}})");
  EXPECT_EQ(r->headers.count("content-encoding"), 0u);
}

TEST_F(ModelProxyRouterTest, BodyLimit) {
  store_->providers = {provider("a", upstream_.base())};
  store_->current_id = "a";
  // Only the headers are sent, with a length one byte over the limit. The 413 must therefore come
  // from the declared length; waiting for the body first would never finish.
  const std::string over = "POST /v1/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(kProxyBodyLimit + 1) + "\r\n\r\n";
  auto r = http_request(proxy_->port(), over);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413u);
  EXPECT_TRUE(upstream_.seen().empty());
}

}  // namespace
}  // namespace quilltap::proxy
