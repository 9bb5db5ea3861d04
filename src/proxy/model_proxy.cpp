/*
 * Takes an agent's HTTP request on a loopback address and sends it to one of the configured model
 * providers, moving on to the next one when a provider fails. The router checks Host and Origin,
 * reads the body and hands over to proxy_catch_all, which orders the candidates and calls
 * forward_upstream for each attempt. An attempt builds URL, headers and body for that one
 * provider, sends them, and passes the answer through or converts it from Chat Completions to
 * Anthropic form. The attempts share one immutable copy of the agent's body, while breakers, store
 * and HTTP client are shared by all requests through ProxyState. Failover works only until an
 * answer is returned to the router; after that a broken stream is just cut.
 */
#include "proxy/model_proxy.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <variant>

#include "http/content_decoding.hpp"
#include "http/replies.hpp"
#include "http/url.hpp"
#include "json/member_scan.hpp"
#include "proxy/model_transform.hpp"
#include "proxy/model_transform_body.hpp"
#include "util/text.hpp"

namespace quilltap::proxy {
namespace {

namespace asio = boost::asio;

struct PrefixRow {
  std::string_view prefix;
  std::string_view agent;
};

// The first matching row wins, which is unambiguous because no prefix here begins with another.
// The last row has an empty agent id: its requests resolve like those without a known prefix, but
// the prefix is still stripped from the path.
constexpr std::array<PrefixRow, 5> kPrefixes{{
    {"/claude", "claude-code"},
    {"/codex", "codex"},
    {"/pi", "pi"},
    {"/opencode", "opencode"},
    {"/gemini", ""},
}};

constexpr std::string_view kNoProvider =
    "no active model provider config \xE2\x80\x94 add one and set it current";
constexpr std::string_view kExhausted = "all model provider configs failed (failover exhausted)";
// Looked up for failures the proxy made itself, such as the 400 for a body that cannot be
// converted; these end the failover. A 400 that came from a provider is a forwarded answer and
// does not reach this list.
constexpr std::array<unsigned, 8> kNonRetry{400, 405, 406, 413, 414, 415, 422, 501};
// Counts attempts really made. A candidate its breaker holds back is skipped without using one up.
constexpr std::size_t kMaxAttempts = 3;
// Provider answers that count against the provider and lead to the next candidate. Any other
// status, a 401 or 404 included, is returned to the agent and recorded as a success.
constexpr std::array<unsigned, 6> kProviderFailure{429, 500, 502, 503, 504, 529};
// How much of a failed provider answer is kept for the agent, and for how long it is read.
constexpr std::size_t kFailedAnswerBodyLimit = 64 * 1024;
constexpr std::chrono::seconds kFailedAnswerReadTime{10};

// Names must be lower case, since in() compares exactly. Host and content-length go because the
// request gets a new target and perhaps a new body, and the last three because the provider's own
// key takes the place of whatever the agent sent.
constexpr std::array<std::string_view, 13> kDroppedRequestHeaders{"te",
                                                                  "host",
                                                                  "upgrade",
                                                                  "trailers",
                                                                  "connection",
                                                                  "keep-alive",
                                                                  "transfer-encoding",
                                                                  "content-length",
                                                                  "proxy-authenticate",
                                                                  "proxy-authorization",
                                                                  "authorization",
                                                                  "x-api-key",
                                                                  "x-goog-api-key"};
// Content-length is among these because the body may be converted, or cut at
// kFailedAnswerBodyLimit, and an old length would then be wrong. Content-encoding stays, as a
// passed-through body keeps its coding.
constexpr std::array<std::string_view, 7> kDroppedResponseHeaders{
    "te", "upgrade", "trailers", "connection", "keep-alive", "transfer-encoding", "content-length"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& names, std::string_view lower) {
  return std::find(names.begin(), names.end(), lower) != names.end();
}

// The part before the question mark, or "/" if that is empty: "/v1/messages?beta=true" gives
// "/v1/messages". The view points into target, which must outlive it.
std::string_view path_of(std::string_view target) {
  const auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  return path.empty() ? std::string_view("/") : path;
}

// Keeps a missing query apart from an empty one: "/x" gives nothing, "/x?" gives an empty view,
// and upstream_url_text then still writes the question mark.
std::optional<std::string_view> query_of(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) {
    return std::nullopt;
  }
  return target.substr(q + 1);
}

// Names in the list are compared as they stand, so they must already be lower case, as
// upstream_request_headers leaves them. Otherwise a second header of the same name would be
// appended.
void set_header(std::vector<http::Header>& headers, std::string_view lower, std::string value) {
  for (auto& h : headers) {
    if (h.name == lower) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::string(lower), std::move(value)});
}

void remove_header(std::vector<http::Header>& headers, std::string_view lower) {
  std::erase_if(headers, [&](const http::Header& h) { return util::ascii_lower(h.name) == lower; });
}

bool has_header(const std::vector<http::Header>& headers, std::string_view lower) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const http::Header& h) { return util::ascii_lower(h.name) == lower; });
}

// ---- Answer bodies --------------------------------------------------------------------------

// The provider's body passed on chunk by chunk; the agent hanging up drops the transfer.
class PassThroughSource final : public http::ChunkSource {
 public:
  explicit PassThroughSource(std::shared_ptr<http::ClientBody> body) : body_(std::move(body)) {}
  // Covers a response that is thrown away before its body was read to the end; without it the
  // transfer from the provider could go on with no reader.
  ~PassThroughSource() override { body_->cancel(); }

  asio::awaitable<std::optional<std::string>> next() override {
    auto piece = co_await body_->next();
    if (!piece.ok()) {
      // The answer ends without its last chunk: the agent sees the cut.
      broken_ = make_error("upstream", "upstream body failed: " + piece.error().message);
      // An empty result also means a normal end, so broken_ has to be set first: broken() is how
      // the reader tells the two apart.
      co_return std::nullopt;
    }
    co_return std::move(*piece);
  }
  std::optional<Error> broken() const override { return broken_; }
  bool try_next(std::optional<std::string>& piece) override {
    auto ready = body_->take_ready();
    if (!ready || !ready->ok()) {
      return false;  // a failure is next()'s to report
    }
    piece = std::move(ready->value());
    return true;
  }
  void on_disconnect() override { body_->cancel(); }

 private:
  std::shared_ptr<http::ClientBody> body_;
  std::optional<Error> broken_;
};

// A failure made by the proxy, with forwarded false. The status decides what follows in
// proxy_catch_all: 502 lets the next candidate try, 400 is in kNonRetry and goes to the agent.
ForwardOutcome failed(unsigned status, std::string_view message) {
  return ForwardOutcome{false, proxy_error(status, message)};
}

// The answer with at most kFailedAnswerBodyLimit bytes of its body read into it, so that it can
// still go to the agent after the next providers were tried. A body that breaks off, is longer
// or slower keeps what came; the transfer is then dropped.
asio::awaitable<http::Response> buffered_failure(http::Response response,
                                                 std::shared_ptr<http::ClientBody> body) {
  // The pass-through source drops the transfer when it goes: it stays until the body is read.
  const std::shared_ptr<http::ChunkSource> source = std::move(response.stream);
  response.stream.reset();
  if (!body) {
    co_return response;
  }
  // One deadline covers the whole read, not each piece. The handler holds its own reference to the
  // body, so the body still exists if the handler runs after this coroutine has finished.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kFailedAnswerReadTime);
  timer.async_wait([body](const boost::system::error_code& ec) {
    if (!ec) {
      body->cancel();
    }
  });
  std::string kept;
  bool whole = false;
  // The limit is tested before each read, so the last piece may overshoot it. With 60000 bytes
  // kept and a piece of 10000, the size becomes 70000, the loop ends with whole still false, the
  // transfer is cancelled and the text is cut to 65536.
  while (kept.size() < kFailedAnswerBodyLimit) {
    auto piece = co_await body->next();
    if (!piece.ok()) {
      break;
    }
    if (!piece->has_value()) {
      whole = true;
      break;
    }
    kept += **piece;
  }
  timer.cancel();
  if (!whole) {
    body->cancel();
  }
  if (kept.size() > kFailedAnswerBodyLimit) {
    kept.resize(kFailedAnswerBodyLimit);
  }
  response.body = std::move(kept);
  co_return response;
}

// Tab and printable ASCII only, which is narrower than is_valid_header_value: bytes from 0x80 up
// are refused here. An empty value passes.
bool is_content_type_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace

// ---- Prefixes, answers, guard -----------------------------------------------------------------

std::string_view agent_for_path(std::string_view path) {
  for (const auto& row : kPrefixes) {
    if (path.starts_with(row.prefix)) {
      return row.agent;
    }
  }
  return "";
}

// Must use the same table as agent_for_path, so that the path sent on fits the agent chosen.
// "/codex/v1/responses" becomes "/v1/responses", "/codex" alone becomes "/", and a path without a
// known prefix is returned unchanged.
std::string strip_agent_prefix(std::string_view path) {
  for (const auto& row : kPrefixes) {
    if (path.starts_with(row.prefix)) {
      auto rest = path.substr(row.prefix.size());
      return rest.empty() ? std::string("/") : std::string(rest);
    }
  }
  return std::string(path);
}

// Codex is limited to Responses providers because the one conversion done here is from Anthropic
// messages to Chat Completions. Every other agent id, the empty one included, accepts any format.
bool serves_agent(std::string_view agent, ProxyApiFormat format) {
  return agent != "codex" || format == ProxyApiFormat::kOpenaiResponses;
}

void drop_unserving_candidates(std::vector<ProxyProvider>& candidates, std::string_view agent) {
  std::erase_if(candidates,
                [&](const ProxyProvider& p) { return !serves_agent(agent, p.api_format); });
}

http::Response json_response(unsigned status, const json::Value& value) {
  return http::json_reply(status, value);
}

// The body has the form {"error":{"message":"...","type":"quilltap_proxy"}}, and the type lets a
// client tell the proxy's own errors from a provider's.
http::Response proxy_error(unsigned status, std::string_view message) {
  json::Value error = json::Value::object();
  error["message"] = std::string(message);
  error["type"] = "quilltap_proxy";
  json::Value body = json::Value::object();
  body["error"] = std::move(error);
  return json_response(status, body);
}

// Compares the whole name, so "localhost.example" is refused although it begins like an accepted
// one. "LOCALHOST:8080" is lowered and split into "localhost" and ":8080". An IPv6 address needs
// its brackets: a bare "::1" splits at its first colon, leaves an empty name and is refused.
bool is_loopback_host(std::string_view host) {
  std::string lower = util::ascii_lower(host);
  std::string_view h = lower;
  std::string_view name;
  std::string_view port;
  if (h.starts_with("[")) {
    const auto close = h.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    name = h.substr(0, close + 1);
    port = h.substr(close + 1);
  } else {
    const auto colon = h.find(':');
    name = h.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : h.substr(colon);
  }
  if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") {
    return false;
  }
  if (port.empty()) {
    return true;
  }
  // The port still has its colon, so sizes 2 to 6 mean one to five digits. "localhost:" has a port
  // of size 1 and is refused.
  if (port.size() < 2 || port.size() > 6 || port[0] != ':') {
    return false;
  }
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_loopback_origin(std::string_view origin) {
  const std::string lower = util::ascii_lower(origin);
  std::string_view rest = lower;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  if (!rest.empty() && rest.back() == '/') {
    rest.remove_suffix(1);
  }
  return is_loopback_host(rest);
}

// Reports status "ok" even when no provider is set; current is then null. No provider is
// contacted, so the answer says nothing about whether one can be reached.
http::Response proxy_health(const ProxyState& state) {
  json::Value body = json::Value::object();
  const auto current = state.store->current_model_provider();
  body["current"] = current ? json::Value(current->name) : json::Value(nullptr);
  body["service"] = std::string(kProxyServiceName);
  body["status"] = "ok";
  return json_response(200, body);
}

bool is_provider_failure_status(unsigned status) {
  return std::find(kProviderFailure.begin(), kProviderFailure.end(), status) !=
         kProviderFailure.end();
}

// ---- Failover ---------------------------------------------------------------------------------

asio::awaitable<http::Response> proxy_catch_all(std::shared_ptr<const ProxyState> state,
                                                std::string method, std::string target,
                                                std::vector<http::Header> headers,
                                                std::string body) {
  const std::string agent(agent_for_path(path_of(target)));
  AgentProviders resolved = state->store->resolve_agent_providers(agent);
  // Must come before the count below: a provider that cannot serve this agent is no alternative,
  // and would otherwise make a lone usable provider look like one of several.
  drop_unserving_candidates(resolved.candidates, agent);
  std::vector<ProxyProvider>& candidates = resolved.candidates;
  if (candidates.empty()) {
    co_return proxy_error(503, kNoProvider);
  }
  // The provider the user chose serves while it can; the list order only says who follows.
  if (resolved.current_id) {
    const auto current =
        std::find_if(candidates.begin(), candidates.end(),
                     [&](const ProxyProvider& p) { return p.id == *resolved.current_id; });
    if (current != candidates.end()) {
      // Moves the chosen provider to the front and keeps the others in order: with A, B, C and C
      // chosen, the order becomes C, A, B. If the chosen one was dropped above, the list stays as
      // it is.
      std::rotate(candidates.begin(), current, current + 1);
    }
  }
  // With one candidate there is nothing to fail over to. Its breaker is neither asked nor updated,
  // and a failing answer such as a 503 is streamed straight to the agent instead of being
  // buffered.
  const bool single = candidates.size() == 1;
  std::size_t tried = 0;
  // The last failure the proxy made itself, and the last failed answer a provider gave; the
  // provider's answer tells the agent more (its status, retry-after and error body).
  std::optional<http::Response> last_error;
  std::optional<http::Response> last_answer;
  const auto shared_body = std::make_shared<const std::string>(std::move(body));
  for (const ProxyProvider& candidate : candidates) {
    if (tried == kMaxAttempts) {
      break;
    }
    if (!single && !state->breakers->allows(candidate.id)) {
      continue;
    }
    ++tried;
    ForwardOutcome outcome =
        co_await forward_upstream(*state, candidate, method, target, headers, shared_body);
    // A forwarded answer may still be a provider failure. It is read into memory before the next
    // attempt, which lets go of the provider's transfer while keeping an answer for the agent in
    // case no other candidate succeeds.
    if (outcome.forwarded && !single && is_provider_failure_status(outcome.response.status)) {
      state->breakers->record(candidate.id, false);
      last_answer =
          co_await buffered_failure(std::move(outcome.response), std::move(outcome.provider_body));
      continue;
    }
    if (outcome.forwarded) {
      if (!single) {
        state->breakers->record(candidate.id, true);
      }
      // Also true when no current provider was set, since an empty optional differs from any id.
      // The provider that answered then becomes the current one, so the next request starts with
      // it.
      if (resolved.current_id != candidate.id) {
        const auto switched = state->store->set_current_provider(agent, candidate.id);
        // The event goes out after the store has accepted the change, so listeners do not hear of
        // a switch that did not happen. If the store refuses, the agent still gets its answer.
        if (switched.ok() && state->sink) {
          json::Value payload = json::Value::object();
          payload["agentId"] = agent;
          payload["providerId"] = candidate.id;
          payload["providerName"] = candidate.name;
          payload["source"] = "failover";
          shell::emit(*state->sink, "model-provider-switched", payload);
        }
      }
      co_return std::move(outcome.response);
    }
    // Set for a refusal that is no fault of the provider, as with token counting. It returns
    // before the breaker is touched, and no other candidate is tried.
    if (outcome.final_answer) {
      co_return std::move(outcome.response);
    }
    if (!single) {
      state->breakers->record(candidate.id, false);
    }
    const unsigned status = outcome.response.status;
    if (std::find(kNonRetry.begin(), kNonRetry.end(), status) != kNonRetry.end()) {
      co_return std::move(outcome.response);
    }
    last_error = std::move(outcome.response);
  }
  // A provider's answer wins even over a later failure of the proxy's own: if the first provider
  // says 429 and the second cannot be reached, the agent gets the 429 with its headers.
  if (last_answer) {
    co_return std::move(*last_answer);
  }
  if (last_error) {
    co_return std::move(*last_error);
  }
  // Every attempt made either returns or leaves one of the two results above, so this point is
  // reached when the breakers held back all candidates and none was tried.
  co_return proxy_error(503, kExhausted);
}

// ---- The router -------------------------------------------------------------------------------

http::Handler proxy_router(std::shared_ptr<ProviderDirectory> store,
                           std::optional<shell::EventSink> sink, ProxyRouterOptions options) {
  const MonotonicClock& clock = options.clock ? *options.clock : steady_monotonic_clock();
  auto state = std::make_shared<ProxyState>();
  state->store = std::move(store);
  state->breakers = std::make_shared<BreakerMap>(clock);
  state->sink = std::move(sink);
  // Without a client in the options the process-wide one is used, so routers built this way share
  // it.
  state->client = options.client ? std::move(options.client) : proxy_http_client();
  return proxy_router_for(std::move(state));
}

// The returned handler checks Host and Origin before the inner router sees the request, so the
// health routes are guarded as well as the forwarding fallback.
http::Handler proxy_router_for(std::shared_ptr<const ProxyState> state) {
  auto router = std::make_shared<http::Router>();
  http::Handler health = [state](http::Request&) -> asio::awaitable<http::Response> {
    co_return proxy_health(*state);
  };
  for (const std::string_view path : {"/health", "/status"}) {
    router->add("GET", path, health);
    router->add("HEAD", path, health);
  }
  router->set_fallback([state](http::Request& request) -> asio::awaitable<http::Response> {
    auto body = co_await request.read_body(kProxyBodyLimit);
    if (!body.ok()) {
      const bool too_large = body.error().code == http::kBodyTooLarge;
      http::Response refusal =
          http::text_reply(too_large ? 413 : 400, too_large ? "Payload Too Large" : "Bad Request");
      // Part of the refused body may still be unread on the connection, where it could be taken
      // for the start of the next request.
      refusal.close = true;
      co_return refusal;
    }
    std::string method = request.method;
    std::string target = request.target;
    std::vector<http::Header> headers = request.headers;
    std::string bytes = std::move(*body);
    // An agent that hangs up while a provider is still thinking drops that request at once.
    auto work = proxy_catch_all(state, std::move(method), std::move(target), std::move(headers),
                                std::move(bytes));
    auto guarded = request.until_hangup(std::move(work));
    co_return co_await std::move(guarded);
  });
  std::shared_ptr<const http::Router> shared = std::move(router);
  return [shared](http::Request& request) -> asio::awaitable<http::Response> {
    // Only the loopback may use the proxy: a page reaching 127.0.0.1 through a rebound DNS
    // name carries its own Host, and a page calling it directly carries its Origin.
    const std::string* host = request.header("host");
    if (host == nullptr || !is_loopback_host(*host)) {
      co_return proxy_error(403, "request refused: host is not a loopback address");
    }
    const std::string* origin = request.header("origin");
    if (origin != nullptr && !is_loopback_origin(*origin)) {
      co_return proxy_error(403, "request refused: origin is not a loopback address");
    }
    co_return co_await shared->handle(request);
  };
}

// ---- Forwarding -------------------------------------------------------------------------------

std::string chat_completions_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') {
    base.remove_suffix(1);
  }
  if (base.ends_with("/chat/completions")) {
    return std::string(base);
  }
  if (base.ends_with("/v1")) {
    return std::string(base) + "/chat/completions";
  }
  return std::string(base) + "/v1/chat/completions";
}

namespace {

// Splits at each ampersand and keeps empty pieces, which join_query skips: "a=1&&b=2" gives "a=1",
// "" and "b=2". The result has at least one element, and its views point into query.
std::vector<std::string_view> query_params(std::string_view query) {
  std::vector<std::string_view> params;
  for (;;) {
    const auto amp = query.find('&');
    params.push_back(query.substr(0, amp));
    if (amp == std::string_view::npos) {
      return params;
    }
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

// The provider's parameters win over the agent's of the same name: "key=1&" with "key=2&x=3" gives
// "key=1&x=3". Names are compared as raw text without percent-decoding. Names the agent repeats
// are all kept, since only the provider's are checked.
std::string join_query(std::string_view provider_query, std::string_view agent_query) {
  std::vector<std::string_view> names;
  for (const std::string_view param : query_params(provider_query)) {
    if (!param.empty()) {
      names.push_back(param.substr(0, param.find('=')));
    }
  }
  std::string out(provider_query);
  while (!out.empty() && out.back() == '&') {
    out.pop_back();
  }
  for (const std::string_view param : query_params(agent_query)) {
    if (param.empty() ||
        std::find(names.begin(), names.end(), param.substr(0, param.find('='))) != names.end()) {
      continue;
    }
    if (!out.empty()) {
      out += '&';
    }
    out += param;
  }
  return out;
}

std::string upstream_url_text(std::string_view base_url, bool is_full_url, bool translated,
                              std::string_view path, std::optional<std::string_view> agent_query) {
  // The provider's own query (and fragment) stay behind whatever path is added.
  std::string_view base = base_url.substr(0, base_url.find('#'));
  std::optional<std::string_view> provider_query;
  if (const auto q = base.find('?'); q != std::string_view::npos) {
    provider_query = base.substr(q + 1);
    base = base.substr(0, q);
  }
  std::string url = is_full_url  ? std::string(base)
                    : translated ? chat_completions_url(base)
                                 : join_upstream_url(base, path);
  if (provider_query && agent_query) {
    url += '?';
    url += join_query(*provider_query, *agent_query);
  } else if (provider_query) {
    url += '?';
    url += *provider_query;
  } else if (agent_query) {
    url += '?';
    url += *agent_query;
  }
  return url;
}

std::string join_upstream_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') {
    base.remove_suffix(1);
  }
  if (!path.empty() && path.front() == '/') {
    return std::string(base) + std::string(path);
  }
  return std::string(base) + "/" + std::string(path);
}

Result<std::string> upstream_request_url(std::string_view url) {
  auto parsed = http::parse_url(url);
  if (!parsed.ok()) {
    return parsed.error();
  }
  return parsed->request_url();
}

// Accepts the characters HTTP allows in a token. The cast to unsigned char is needed because
// isalnum is undefined for negative values, which a plain char above 0x7F may have.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           kTokenExtra.find(c) != std::string_view::npos;
  });
}

// Refuses control characters other than tab, and DEL. Carriage return and line feed are among
// them, so a value cannot end its line and begin another header. Bytes from 0x80 up are allowed.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::vector<http::Header> upstream_request_headers(const std::vector<http::Header>& headers) {
  std::vector<http::Header> out;
  out.reserve(headers.size());
  for (const auto& h : headers) {
    const std::string lower = util::ascii_lower(h.name);
    if (in(kDroppedRequestHeaders, lower)) {
      continue;
    }
    // Stores names in lower case, which the later set_header calls rely on. If the agent repeats a
    // header, the entry keeps its first place and takes the last value.
    set_header(out, lower, h.value);
  }
  return out;
}

// The three key headers are removed first, so at most one credential goes out and it is the
// provider's. Automatic style means x-api-key for an Anthropic provider and a bearer token for the
// other formats.
void upstream_auth_headers(std::vector<http::Header>& headers, const ProxyProvider& provider) {
  remove_header(headers, "authorization");
  remove_header(headers, "x-api-key");
  remove_header(headers, "x-goog-api-key");
  bool bearer = false;
  switch (provider.auth_style) {
    case ProxyAuthStyle::kBearer:
      bearer = true;
      break;
    case ProxyAuthStyle::kXApiKey:
      bearer = false;
      break;
    case ProxyAuthStyle::kAuto:
      bearer = provider.api_format != ProxyApiFormat::kAnthropic;
      break;
  }
  std::string value = bearer ? "Bearer " + provider.api_key : provider.api_key;
  // A key holding a line break or another control character is left out, and the request then goes
  // without a credential.
  if (is_valid_header_value(value)) {
    set_header(headers, bearer ? "authorization" : "x-api-key", std::move(value));
  }
  // The Anthropic API requires a version header. The agent's own value is kept when it sent one,
  // as it may rely on that version's behaviour.
  if (provider.api_format == ProxyApiFormat::kAnthropic &&
      !has_header(headers, "anthropic-version")) {
    headers.push_back({"anthropic-version", "2023-06-01"});
  }
}

// Drops an unusable header silently instead of failing the request; build_head, on the answer's
// side, turns a bad header into a 502.
std::vector<http::Header> to_client_headers(const std::vector<http::Header>& headers) {
  std::vector<http::Header> out;
  out.reserve(headers.size());
  for (const auto& h : headers) {
    if (is_valid_header_name(h.name) && is_valid_header_value(h.value)) {
      out.push_back(h);
    }
  }
  return out;
}

std::shared_ptr<http::HttpClient> proxy_http_client() {
  // Built once; concurrent first callers wait for the one build. Lives until the process ends.
  static const std::shared_ptr<http::HttpClient> client = std::make_shared<http::HttpClient>();
  return client;
}

namespace {

// The upstream request of one attempt, or the failure that stops it before sending.
struct PreparedRequest {
  bool translated = false;
  // Holds its body in one of two ways: text made for this provider in body, or the agent's bytes
  // in shared_body, which all attempts can use without a copy.
  http::ClientRequest request;
};

// The agent's body as this provider must get it, when that differs from the agent's bytes: the
// provider's model in place of the request's, and for an Anthropic provider no thinking block
// that lacks its signature. Nothing (send the agent's bytes) in every other case; the body is
// only parsed whole when it may hold such a block.
std::optional<std::string> provider_request_body(const ProxyProvider& provider,
                                                 std::string_view path, std::string_view method,
                                                 const std::string& body) {
  if (body.empty()) {
    return std::nullopt;
  }
  const bool with_model = provider.model && !provider.model->empty();
  // The cheap tests run first, so the body is parsed only if the text scan finds a possible match.
  // If parsing fails or nothing was dropped, control falls through to the plain model replacement
  // below.
  if (provider.api_format == ProxyApiFormat::kAnthropic && method == "POST" &&
      path.starts_with("/v1/messages") && may_hold_unsigned_thinking(body)) {
    auto parsed = json::parse_value(body);
    if (parsed.ok() && drop_unsigned_thinking(*parsed)) {
      if (with_model && parsed->contains("model")) {
        (*parsed)["model"] = *provider.model;
      }
      return json::write_compact(*parsed);
    }
  }
  if (!with_model) {
    return std::nullopt;
  }
  // The model name is written as JSON first, so quotes or backslashes in it are escaped properly.
  return json::replace_top_level_member(body, "model",
                                        json::write_compact(json::Value(*provider.model)));
}

std::variant<PreparedRequest, ForwardOutcome> prepare_upstream(
    const ProxyProvider& provider, const std::string& method, const std::string& target,
    const std::vector<http::Header>& headers,
    const std::shared_ptr<const std::string>& shared_body) {
  const std::string& body = *shared_body;
  // 1. Path and translation.
  const std::string path = strip_agent_prefix(path_of(target));
  // Translation needs all four conditions. A POST to "/v1/messages" with an empty body, or any
  // other path such as "/v1/chat/completions", goes to the same provider unchanged.
  const bool translated = method == "POST" && path.starts_with("/v1/messages") && !body.empty() &&
                          provider.api_format == ProxyApiFormat::kOpenaiChat;

  if (translated && is_count_tokens_path(path)) {
    // A Chat Completions provider has no token count; asking it would bill a completion.
    ForwardOutcome refused{false, json_response(404, count_tokens_unsupported_error())};
    refused.final_answer = true;
    return refused;
  }

  // 2. URL.
  const std::string url = upstream_url_text(provider.base_url, provider.is_full_url, translated,
                                            path, query_of(target));
  auto parsed_url = upstream_request_url(url);
  if (!parsed_url.ok()) {
    return failed(502, "invalid upstream url " + url + ": " + parsed_url.error().message);
  }

  // 3. Headers.
  std::vector<http::Header> upstream_headers = upstream_request_headers(headers);
  if (translated) {
    // The translator reads plain text: ask for an uncompressed answer.
    set_header(upstream_headers, "accept-encoding", "identity");
  }
  upstream_auth_headers(upstream_headers, provider);

  // 4. Body.
  PreparedRequest prepared;
  if (translated) {
    auto parsed = json::parse_value(body);
    if (!parsed.ok()) {
      return failed(400, "invalid anthropic body: " + parsed.error().message);
    }
    std::string model;
    if (parsed->is_object()) {
      const auto it = parsed->find("model");
      if (it != parsed->end() && it->is_string()) {
        model = it->get<std::string>();
      }
    }
    // The model name was copied out above because the next call takes over the parsed body. Either
    // the agent's model name or the provider's base URL can turn the option on.
    const bool echo = needs_reasoning_content(model) || needs_reasoning_content(provider.base_url);
    auto converted = anthropic_to_openai_request(std::move(*parsed), echo);
    if (!converted.ok()) {
      return failed(400, "transform request failed: " + converted.error().message);
    }
    // Applied after conversion, so the provider's configured model replaces whatever the converter
    // put there.
    if (provider.model && !provider.model->empty()) {
      (*converted)["model"] = *provider.model;
    }
    prepared.request.body = json::write_compact(*converted);
  } else if (auto rewritten = provider_request_body(provider, path, method, body)) {
    prepared.request.body = std::move(*rewritten);
  } else {
    prepared.request.shared_body = shared_body;
  }

  prepared.translated = translated;
  prepared.request.method = method;
  prepared.request.url = std::move(*parsed_url);
  prepared.request.headers = to_client_headers(upstream_headers);
  return prepared;
}

// The answer head from the provider's: status and headers minus the hop-by-hop ones. Sets the
// content type (empty when absent or not plain text). A failure when it cannot be sent on.
std::optional<ForwardOutcome> build_head(const http::ClientResponse& answer,
                                         http::Response& response, std::string& content_type) {
  // Only statuses of three digits can be sent on. The 502 given instead is a failure of the
  // attempt, so another candidate may still answer.
  if (answer.status < 100 || answer.status > 999) {
    return failed(502, "response build failed: invalid status " + std::to_string(answer.status));
  }
  response.status = answer.status;
  bool have_content_type = false;
  for (const auto& h : answer.headers) {
    const std::string lower = util::ascii_lower(h.name);
    if (in(kDroppedResponseHeaders, lower)) {
      continue;
    }
    // The length 3 is needed: built from the bare literal, the view would end at its NUL and that
    // character would go unchecked.
    if (!is_valid_header_name(h.name) ||
        h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return failed(502, "response build failed: invalid header " + lower);
    }
    // The first content type decides how the body is handled. One that is not plain text counts as
    // empty here, so it cannot select the event stream path, but the header itself is still passed
    // on.
    if (lower == "content-type" && !have_content_type) {
      have_content_type = true;
      content_type = is_content_type_text(h.value) ? h.value : std::string();
    }
    response.headers.push_back(h);
  }
  return std::nullopt;
}

ForwardOutcome translated_json(http::Response response, const std::string& whole) {
  auto parsed = json::parse_value(whole);
  // A body that is not valid JSON is given to the converter as an empty object, so the converter
  // decides whether that is an error.
  json::Value completion = parsed.ok() ? std::move(*parsed) : json::Value::object();
  auto message = openai_to_anthropic_response(completion);
  if (!message.ok()) {
    return failed(502, "transform response failed: " + message.error().message);
  }
  remove_header(response.headers, "content-type");
  response.headers.push_back({"content-type", "application/json"});
  response.body = json::write_compact(*message);
  return ForwardOutcome{true, std::move(response)};
}

}  // namespace

// Runs one attempt. A result with forwarded true carries a provider's answer of whatever status;
// false means the proxy made the response itself, and proxy_catch_all decides from it whether to
// go on.
asio::awaitable<ForwardOutcome> forward_upstream(const ProxyState& state,
                                                 const ProxyProvider& provider,
                                                 const std::string& method,
                                                 const std::string& target,
                                                 const std::vector<http::Header>& headers,
                                                 const std::shared_ptr<const std::string>& body) {
  auto prepared = prepare_upstream(provider, method, target, headers, body);
  if (auto* stop = std::get_if<ForwardOutcome>(&prepared)) {
    co_return std::move(*stop);
  }
  auto& ready = std::get<PreparedRequest>(prepared);
  const bool translated = ready.translated;

  // 5. Send.
  auto sent = co_await state.client->send(std::move(ready.request));
  // No answer arrived at all. The 502 is not in kNonRetry, so the next candidate gets its turn.
  if (!sent.ok()) {
    co_return failed(502, "upstream request failed: " + sent.error().message);
  }
  http::ClientResponse& answer = *sent;

  // 6./7. Head and content type.
  http::Response response;
  std::string content_type;
  if (auto refused = build_head(answer, response, content_type)) {
    // No source has taken over the body yet, so the transfer has to be stopped by hand.
    answer.body->cancel();
    co_return std::move(*refused);
  }
  const bool event_stream = content_type.find("text/event-stream") != std::string::npos;
  const bool success = answer.status >= 200 && answer.status <= 299;

  // 8. Body.
  if (!translated || !success) {
    response.stream = std::make_shared<PassThroughSource>(answer.body);
    ForwardOutcome passed{true, std::move(response)};
    // Gives proxy_catch_all direct access to the same body, so that it can read a failed answer
    // into memory. The translated answers below leave this empty, as their 2xx status is no
    // provider failure.
    passed.provider_body = answer.body;
    co_return passed;
  }
  // The proxy writes this body itself: the provider's coding is undone here, and the answer
  // says nothing of it.
  std::unique_ptr<http::ContentDecoder> decoder;
  if (const std::string* coding = answer.header("content-encoding")) {
    auto made = http::make_content_decoder(*coding);
    if (!made.ok()) {
      answer.body->cancel();
      co_return failed(502, "upstream answer cannot be read: " + made.error().message);
    }
    decoder = std::move(*made);
  }
  // Removed from the copied headers; the decoder was chosen from the provider's own header just
  // above. Left in place, it would make the agent try to decompress plain text.
  remove_header(response.headers, "content-encoding");
  if (event_stream) {
    remove_header(response.headers, "content-type");
    response.headers.push_back({"content-type", "text/event-stream"});
    // The layers are built from the inside out: raw bytes from the client, then decoding if there
    // is a coding, then translation of the events. Each layer owns the one below it.
    std::unique_ptr<UpstreamBody> upstream = std::make_unique<ClientUpstreamBody>(answer.body);
    if (decoder) {
      upstream = std::make_unique<DecodedUpstreamBody>(std::move(upstream), std::move(decoder));
    }
    response.stream = std::make_shared<SseTranslateStream>(std::move(upstream));
    co_return ForwardOutcome{true, std::move(response)};
  }
  auto whole = co_await answer.body->read_all();
  // Nothing has gone to the agent yet, so a body that breaks off here can still be answered by
  // another provider. In the streamed case above this is no longer possible.
  if (!whole.ok()) {
    co_return failed(502, "upstream body read failed: " + whole.error().message);
  }
  if (decoder) {
    auto decoded = decoder->feed(*whole);
    // Finishing is a separate step, so an error found only at the end of the data is reported too.
    // If feeding failed, its error is carried over and the function returns before the decoded
    // text is used.
    auto done = decoded.ok() ? decoder->finish() : Result<void>(decoded.error());
    if (!done.ok()) {
      co_return failed(502, "upstream answer cannot be read: " + done.error().message);
    }
    *whole = std::move(*decoded);
  }
  co_return translated_json(std::move(response), *whole);
}

}  // namespace quilltap::proxy
