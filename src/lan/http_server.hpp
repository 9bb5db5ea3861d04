#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/listener.hpp"
#include "http/router.hpp"
#include "lan/pairing_store.hpp"
#include "shell/event_sink.hpp"
#include "util/result.hpp"

namespace quilltap::lan::http_server {

// What the routes of this module read of the shared application state. The application state
// fills one at start-up; handlers of other modules capture their own state.
struct LanApiState {
  pairing_store::PairingStoreHandle pairing;
  std::string device_id;
  shell::EventSink events;                   // may be empty: events are then dropped
  std::function<std::string()> device_name;  // the host name, queried at each call
};

enum class AuthClass { kNone, kBearer, kFull };

struct LanRoute {
  std::string_view method;
  std::string_view path;
  AuthClass auth;
  std::string_view handler;  // the handler's name, the key of LanHandlers
};

// The LAN API's routes in registration order.
inline constexpr std::array<LanRoute, 24> kLanRoutes = {{
    {"GET", "/api/status", AuthClass::kNone, "handle_get_status"},
    {"GET", "/api/agents", AuthClass::kBearer, "handle_list_agents"},
    {"POST", "/api/agents/default", AuthClass::kFull, "handle_set_default_agent"},
    {"GET", "/api/agents/{agent_id}/models", AuthClass::kBearer, "handle_get_agent_models"},
    {"POST", "/api/agents/models/default", AuthClass::kFull, "handle_set_default_model"},
    {"POST", "/api/agents/workdir", AuthClass::kFull, "handle_set_agent_workdir"},
    {"GET", "/api/folders/roots", AuthClass::kBearer, "handle_get_folder_roots"},
    {"GET", "/api/folders", AuthClass::kBearer, "handle_browse_folder"},
    {"POST", "/api/pair", AuthClass::kNone, "handle_pair"},
    {"POST", "/api/message", AuthClass::kFull, "handle_post_message"},
    {"GET", "/api/message/{id}", AuthClass::kBearer, "handle_get_message_status"},
    {"GET", "/api/approvals/mode", AuthClass::kBearer, "handle_get_approval_mode"},
    {"POST", "/api/approvals/mode", AuthClass::kFull, "handle_set_approval_mode"},
    {"GET", "/api/approvals", AuthClass::kBearer, "handle_list_approvals"},
    {"POST", "/api/approvals/{id}", AuthClass::kFull, "handle_decide_approval"},
    {"POST", "/api/session/start", AuthClass::kFull, "handle_start_session"},
    {"POST", "/api/session/stop", AuthClass::kFull, "handle_stop_session"},
    {"GET", "/api/conversations", AuthClass::kBearer, "handle_list_conversations"},
    {"POST", "/api/conversations", AuthClass::kFull, "handle_create_conversation"},
    {"GET", "/api/conversations/{id}", AuthClass::kBearer, "handle_get_conversation"},
    {"PATCH", "/api/conversations/{id}", AuthClass::kFull, "handle_patch_conversation"},
    {"DELETE", "/api/conversations/{id}", AuthClass::kFull, "handle_delete_conversation"},
    {"POST", "/api/conversations/{id}/activate", AuthClass::kFull, "handle_activate_conversation"},
    {"POST", "/api/discovery/refresh", AuthClass::kFull, "handle_refresh_discovery"},
}};

// Route handlers by name. A route whose handler is not given is not registered, so it answers
// like any unknown path (the fallback) until its module supplies it.
using LanHandlers = std::map<std::string, http::Handler, std::less<>>;

// The handlers this module implements (handle_pair).
LanHandlers own_handlers(std::shared_ptr<const LanApiState> state);

// The router: the routes of kLanRoutes that have a handler, the authentication layer over them,
// and the fallback.
http::Router api_router(std::shared_ptr<const LanApiState> state, LanHandlers handlers);

// The authentication layer of one request: GET /api/status and POST /api/pair pass as they are;
// every other route needs request_auth to pass, else 401 {"error","success":false}.
boost::asio::awaitable<http::Response> auth_middleware(const LanApiState& state,
                                                       http::Request& request,
                                                       const http::Handler& next);

// Whether a Host header value names this device the way a LAN client does: an IPv4 literal, a
// bracketed IPv6 literal, `localhost`, or a name ending in `.local` / `.local.` (letter case
// ignored), each with or without a port. Any other name is what a page that rebound its own DNS
// name to this address would send.
bool is_allowed_host(std::string_view host);

// The guards that run before routing, then the router: a request without exactly one Host
// header that is_allowed_host accepts is answered 421 {"error","success":false} without reading
// its body, and logged (peer and reason, never the value) at debug level.
http::Handler lan_api_handler(std::shared_ptr<const http::Router> router);

// 404 {"error":"no such endpoint: <METHOD> <path>","success":false}; reads no body.
http::Response api_fallback(std::string_view method, std::string_view path);

// POST /api/pair.
boost::asio::awaitable<http::Response> handle_pair(const LanApiState& state,
                                                   http::Request& request);

inline constexpr std::array<std::uint16_t, 4> kLanPorts = {8787, 8788, 8789, 8790};

// Connections the LAN API keeps open at once, and how many of them one peer address may hold,
// so that one host that never completes its requests cannot keep the others out.
inline constexpr std::size_t kLanMaxConnections = 512;
inline constexpr std::size_t kLanConnectionsPerPeer = 128;

// The serve options of the LAN API: the default connection limits (a 10 s first-head timeout)
// under the caps above, and a Date field on every reply.
http::ServeOptions lan_serve_options();

// Binds 0.0.0.0 at the first free port of `ports`; logs "HTTP server bound to <addr> (port N)".
// Fails with "Failed to bind HTTP server on ports <first>-<last>".
Result<boost::asio::ip::tcp::acceptor> bind_lan_api(
    boost::asio::any_io_executor executor, std::span<const std::uint16_t> ports = kLanPorts,
    const std::string& address = "0.0.0.0");

// Serves the bound listener with lan_api_handler over the router for as long as it can; when the
// accept loop fails it logs "HTTP server error: <err>" and ends.
boost::asio::awaitable<void> serve_lan_api(boost::asio::ip::tcp::acceptor listener,
                                           std::shared_ptr<const http::Router> router);

}  // namespace quilltap::lan::http_server
