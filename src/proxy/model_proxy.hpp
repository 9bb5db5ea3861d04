#pragma once

// The model proxy's request side: the loopback router the agent CLIs talk to, the choice of a
// provider with failover and circuit breakers (proxy/circuit_breaker), and the forwarding of one
// request to one provider (credentials, URL, optional Anthropic <-> Chat Completions
// translation).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "json/value.hpp"
#include "proxy/circuit_breaker.hpp"
#include "shell/event_sink.hpp"
#include "util/result.hpp"

namespace quilltap::proxy {

// ---- Providers as the proxy sees them -------------------------------------------------------

enum class ProxyApiFormat { kAnthropic, kOpenaiChat, kOpenaiResponses };
enum class ProxyAuthStyle { kAuto, kBearer, kXApiKey };

// The fields of a stored model provider that the proxy reads (a copy, key included).
struct ProxyProvider {
  std::string id;
  std::string agent_id;  // empty: any agent
  std::string name;
  std::string base_url;  // with is_full_url, the whole upstream URL
  std::string api_key;
  ProxyApiFormat api_format = ProxyApiFormat::kAnthropic;
  ProxyAuthStyle auth_style = ProxyAuthStyle::kAuto;
  bool is_full_url = false;
  std::optional<std::string> model;
};

struct AgentProviders {
  std::vector<ProxyProvider> candidates;
  std::optional<std::string> current_id;
};

// What the proxy asks of the model-provider store. Every call takes the store's lock for its own
// run and returns copies. Any thread.
class ProviderDirectory {
 public:
  virtual ~ProviderDirectory() = default;
  // The providers to try for an agent ("" for none) and the id current for it.
  virtual AgentProviders resolve_agent_providers(std::string_view agent_id) = 0;
  // The provider named by the global current id, if any.
  virtual std::optional<ProxyProvider> current_model_provider() = 0;
  // Makes a provider current for the agent (globally for ""); fails for an unknown id.
  virtual Result<void> set_current_provider(std::string_view agent_id,
                                            std::string_view provider_id) = 0;
};

// ---- The router -------------------------------------------------------------------------------

inline constexpr std::size_t kProxyBodyLimit = 209'715'200;
inline constexpr std::string_view kProxyServiceName = "quilltap-model-proxy";

struct ProxyState {
  std::shared_ptr<ProviderDirectory> store;
  std::shared_ptr<BreakerMap> breakers;
  std::optional<shell::EventSink> sink;
  std::shared_ptr<http::HttpClient> client;
};

struct ProxyRouterOptions {
  // The breakers' clock; the steady clock when null.
  const MonotonicClock* clock = nullptr;
  // The outbound client; proxy_http_client() when null.
  std::shared_ptr<http::HttpClient> client;
};

// A fresh state (empty breakers) and the handler serving it: GET/HEAD /health and /status,
// everything else to the catch-all, behind the loopback Host/Origin guard.
http::Handler proxy_router(std::shared_ptr<ProviderDirectory> store,
                           std::optional<shell::EventSink> sink, ProxyRouterOptions options = {});
// The same with the state made by the caller (tests look at its breakers).
http::Handler proxy_router_for(std::shared_ptr<const ProxyState> state);

// The agent id of a request path ("" for none or /gemini), first matching prefix wins.
std::string_view agent_for_path(std::string_view path);
// The path with its agent prefix removed ("/" when nothing is left).
std::string strip_agent_prefix(std::string_view path);

// Whether a provider of `format` can answer what `agent` sends through the proxy. Codex speaks
// only the Responses API, which the proxy passes on as it is and never translates, so only an
// openai_responses provider serves it; every format serves the other agents.
bool serves_agent(std::string_view agent, ProxyApiFormat format);
// Drops the candidates that cannot answer `agent` (serves_agent), keeping the order of the rest:
// those are never tried, so they count for nothing and their breakers stay as they are.
void drop_unserving_candidates(std::vector<ProxyProvider>& candidates, std::string_view agent);

http::Response json_response(unsigned status, const json::Value& value);
// {"error":{"message":m,"type":"quilltap_proxy"}}
http::Response proxy_error(unsigned status, std::string_view message);

// Whether a Host header names the loopback (127.0.0.1, localhost or [::1], any port) and an
// Origin header, when there is one, does too.
bool is_loopback_host(std::string_view host);
bool is_loopback_origin(std::string_view origin);

// The health answer: {"current":name|null,"service":"quilltap-model-proxy","status":"ok"}.
http::Response proxy_health(const ProxyState& state);

// Whether a provider's answer with this status, when more than one provider may serve, counts
// as that provider failing (429, 500, 502, 503, 504, 529): the next one is tried.
bool is_provider_failure_status(unsigned status);

// Tries the candidates of the request's agent (the body read whole already): the current one
// first, then the others in list order, at most three of them tried.
boost::asio::awaitable<http::Response> proxy_catch_all(std::shared_ptr<const ProxyState> state,
                                                       std::string method, std::string target,
                                                       std::vector<http::Header> headers,
                                                       std::string body);

// ---- Forwarding to one provider ---------------------------------------------------------------

struct ForwardOutcome {
  bool forwarded = false;  // an answer of the provider, whatever its status
  http::Response response;
  // The proxy's own final answer for this provider (a route it cannot serve): it ends the walk
  // and counts neither as a success nor as a failure.
  bool final_answer = false;
  // The provider's body behind a pass-through answer (also in `response.stream`).
  std::shared_ptr<http::ClientBody> provider_body = nullptr;
};

// `body` is shared by every attempt of the request and passed on as it is, never copied.
boost::asio::awaitable<ForwardOutcome> forward_upstream(
    const ProxyState& state, const ProxyProvider& provider, const std::string& method,
    const std::string& target, const std::vector<http::Header>& headers,
    const std::shared_ptr<const std::string>& body);

std::string chat_completions_url(std::string_view base);
std::string join_upstream_url(std::string_view base, std::string_view path);
// The provider's query, then each parameter of the agent's whose name it does not set, joined
// with "&" (empty parameters left out).
std::string join_query(std::string_view provider_query, std::string_view agent_query);
// The URL text of one attempt: the provider's URL (a full one as stored; else its path extended by
// chat_completions_url or join_upstream_url), then its own query and the agent's (join_query).
// A fragment of the provider's URL is dropped; an agent's empty query ("?") is kept.
std::string upstream_url_text(std::string_view base_url, bool is_full_url, bool translated,
                              std::string_view path, std::optional<std::string_view> agent_query);
// The URL text parsed as the URL Standard parses it, serialized without its fragment (what the
// client sends); the error describes the fault ("invalid port number", ...).
Result<std::string> upstream_request_url(std::string_view url);

// The agent's headers for the provider: hop-by-hop and credential headers dropped, names in
// lower case, a repeated name once with its last value.
std::vector<http::Header> upstream_request_headers(const std::vector<http::Header>& headers);
// Puts the provider's credential in (none when the value would not be a valid header value) and
// "anthropic-version" for anthropic providers that have none.
void upstream_auth_headers(std::vector<http::Header>& headers, const ProxyProvider& provider);
// The headers that are valid names and values, for the client.
std::vector<http::Header> to_client_headers(const std::vector<http::Header>& headers);
bool is_valid_header_value(std::string_view value);
bool is_valid_header_name(std::string_view name);

// The process's one outbound client for the proxy, built on first use.
std::shared_ptr<http::HttpClient> proxy_http_client();

}  // namespace quilltap::proxy
