/*
 * Guards and routes the requests of the LAN API, and binds and serves its listener. A request
 * first meets the Host check of lan_api_handler, then the router, whose middleware refuses it when
 * the data folder is unreadable or authentication fails, and only then a route handler or the 404
 * fallback. LanApiState is shared by the pairing handler and the middleware, so both work on the
 * same pairing store. Binding comes first: serve_lan_api takes over an acceptor such as the one
 * bind_lan_api returns.
 */
#include "lan/http_server.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <utility>

#include "http/json_record_body.hpp"
#include "http/replies.hpp"
#include "log/log.hpp"
#include "records/lan_requests.hpp"
#include "util/save_error.hpp"
#include "util/text.hpp"

namespace quilltap::lan::http_server {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

constexpr log::Target kLog("quilltap_lib::services::http_server");

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length and digit tests come first so that std::stoul can neither throw nor overflow. "8787"
// passes, "65536" fails on its value, and an empty text fails, which refuses a host ending in a
// bare colon.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c); })) {
    return false;
  }
  return std::stoul(std::string(text)) <= 65535;
}

// Dotted decimal, four parts of 0-255 without leading zeros: the form browsers and clients send.
bool is_ipv4_literal(std::string_view text) {
  int parts = 0;
  while (parts < 4) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // At most three digits reach std::stoi, because the earlier conditions short-circuit; it
    // therefore cannot throw.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0') ||
        !std::all_of(part.begin(), part.end(), [](char c) { return is_digit(c); }) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    // The last part has no dot after it. "1.2.3" ends here with three parts and fails, while
    // "1.2.3.4.5" still has a dot after its fourth part, leaves the loop and fails below.
    if (dot == std::string_view::npos) {
      return parts == 4;
    }
    text.remove_prefix(dot + 1);
  }
  return false;
}

bool is_ipv6_literal(std::string_view text) {
  // The character filter runs before the parser because the parser also accepts a scope suffix
  // such as "%eth0", which is refused here.
  if (text.empty() ||
      text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
    return false;
  }
  boost::system::error_code ec;
  (void)asio::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

// A name under the mDNS domain: one or more non-empty labels before "local", nothing that could
// end the authority or the header.
bool is_local_name(std::string_view name) {
  const std::string lower = util::ascii_lower(name);
  std::string_view rest(lower);
  // One trailing dot, the fully qualified form, is dropped, so "Desk.local." is judged as
  // "desk.local".
  if (rest.ends_with('.')) {
    rest.remove_suffix(1);
  }
  if (!rest.ends_with(".local")) {
    return false;
  }
  // Removes the six characters of ".local", leaving the labels before it. A bare ".local" leaves
  // nothing and "a..local" leaves "a.", and both are refused.
  rest.remove_suffix(6);
  if (rest.empty() || rest.front() == '.' || rest.back() == '.' ||
      rest.find("..") != std::string_view::npos) {
    return false;
  }
  return std::none_of(rest.begin(), rest.end(), [](char c) {
    // The cast keeps bytes from 0x80 up out of the control range where char is signed, so UTF-8
    // names pass.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || c == ':' || c == '/' || c == '@' || c == '[' ||
           c == ']' || c == '\\' || c == '?' || c == '#' || c == '%';
  });
}

// The reason goes to the log only; the client gets the same 421 text in each case.
Response misdirected(const Request& request, std::string_view reason) {
  kLog.debug("refusing request from {}: {}", request.peer, reason);
  Response reply = http::error_reply(421, "misdirected request");
  return reply;
}

}  // namespace

bool is_allowed_host(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    // Only nothing or a colon with a port may follow the bracket. For "[::1]:8787" the bracket
    // closes at index 4, the rest is ":8787" and the literal is "::1".
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && is_port(after.substr(1)))) {
      return false;
    }
    return is_ipv6_literal(host.substr(1, close - 1));
  }
  const auto colon = host.rfind(':');
  std::string_view name = host;
  if (colon != std::string_view::npos) {
    if (!is_port(host.substr(colon + 1))) {
      return false;
    }
    name = host.substr(0, colon);
  }
  // A colon left after the port is cut off means an IPv6 address without brackets: "fe80::1"
  // splits into "fe80:" and port "1", and is refused here.
  if (name.empty() || name.find(':') != std::string_view::npos) {
    return false;
  }
  return is_ipv4_literal(name) || util::ascii_lower(name) == "localhost" || is_local_name(name);
}

http::Handler lan_api_handler(std::shared_ptr<const http::Router> router) {
  // The coroutine reads the router through the closure's capture, so the handler object must
  // outlive every awaitable it returns.
  return [router = std::move(router)](Request& request) -> asio::awaitable<Response> {
    const std::string* host = nullptr;
    int hosts = 0;
    for (const auto& h : request.headers) {
      // Field names are compared without regard to case and all headers are scanned, so "Host" and
      // "HOST" together count as two and are refused.
      if (util::ascii_lower(h.name) == "host") {
        host = &h.value;
        ++hosts;
      }
    }
    if (hosts == 0) {
      co_return misdirected(request, "no Host header");
    }
    if (hosts > 1) {
      co_return misdirected(request, "more than one Host header");
    }
    if (!is_allowed_host(*host)) {
      co_return misdirected(request, "Host is not an address, localhost or a .local name");
    }
    co_return co_await router->handle(request);
  };
}

Response api_fallback(std::string_view method, std::string_view path) {
  return http::error_reply(404,
                           "no such endpoint: " + std::string(method) + " " + std::string(path));
}

asio::awaitable<Response> auth_middleware(const LanApiState& state, Request& request,
                                          const http::Handler& next) {
  const std::string_view path = request.path();
  const bool status = request.method == "GET" && path == "/api/status";
  const bool exempt = status || (request.method == "POST" && path == "/api/pair");
  // Only the status route answers while the data folder is unreadable. Pairing is held back too,
  // although it is exempt from authentication below, so this check has to come first.
  if (!status) {
    // The token the phones hold sits in a file that cannot be read: a new one would lock them
    // out for good, so nothing is paired or served until a restart can read it.
    if (auto unreadable = pairing_store::data_folder_unreadable(*state.pairing)) {
      kLog.warn("request from {} refused: the data folder is unreadable", request.peer);
      co_return http::error_reply(503, data_folder_unreadable_text(*unreadable));
    }
  }
  if (!exempt) {
    if (auto failure =
            pairing_store::request_auth(*state.pairing, request.method, request.headers)) {
      co_return http::error_reply(failure->status, failure->message);
    }
  }
  co_return co_await next(request);
}

asio::awaitable<Response> handle_pair(const LanApiState& state, Request& request) {
  auto body = co_await http::read_json_body<records::PairBody>(request, http::kLanBodyLimit);
  if (!body.value) {
    co_return std::move(body.refusal);
  }
  const std::string& code = body.value->code;
  // A blank code is answered with 400 before it reaches the pairing store, so it is not treated as
  // a redemption attempt.
  if (util::trim(code).empty()) {
    co_return http::error_reply(400, R"(expected JSON body {"code": "123456"})");
  }
  auto token = pairing_store::redeem_pairing_code(*state.pairing, code,
                                                  pairing_store::pairing_peer(request.peer));
  if (!token) {
    co_return http::error_reply(401, "invalid or expired pairing code");
  }
  // Emitted only after the code was redeemed, so listeners hear of successful pairings alone.
  shell::emit(state.events, "device-paired", json::Value::object());
  json::Value reply = json::Value::object();
  reply["deviceId"] = state.device_id;
  reply["deviceName"] = state.device_name ? state.device_name() : std::string("QuillTap");
  reply["success"] = true;
  reply["token"] = std::move(*token);
  co_return http::json_reply(200, reply);
}

LanHandlers own_handlers(std::shared_ptr<const LanApiState> state) {
  LanHandlers handlers;
  // The closure holds a share of the state, which handle_pair takes by reference; the handler must
  // live until the returned awaitable has finished.
  handlers.emplace("handle_pair",
                   [state](Request& request) { return handle_pair(*state, request); });
  return handlers;
}

// Registers in table order and ignores handlers whose name is not in kLanRoutes. Each handler is
// moved out of the map, which works because every row of the table has its own handler name.
http::Router api_router(std::shared_ptr<const LanApiState> state, LanHandlers handlers) {
  http::Router router;
  for (const auto& route : kLanRoutes) {
    auto it = handlers.find(route.handler);
    if (it != handlers.end() && it->second) {
      router.add(route.method, route.path, std::move(it->second));
    }
  }
  router.set_middleware([state](Request& request, const http::Handler& next) {
    return auth_middleware(*state, request, next);
  });
  router.set_fallback([](Request& request) -> asio::awaitable<Response> {
    co_return api_fallback(request.method, request.path());
  });
  return router;
}

http::ServeOptions lan_serve_options() {
  http::ServeOptions options;
  options.max_connections = kLanMaxConnections;
  options.max_per_peer = kLanConnectionsPerPeer;
  options.limits.date_field = true;
  return options;
}

Result<asio::ip::tcp::acceptor> bind_lan_api(asio::any_io_executor executor,
                                             std::span<const std::uint16_t> ports,
                                             const std::string& address) {
  // Ports are tried one at a time and in order, so the first that binds wins. The error of a
  // single port is not kept; the final message names just the first and last port, such as
  // "8787-8790".
  for (const auto port : ports) {
    const std::uint16_t one[] = {port};
    auto acceptor = http::bind_first_free(executor, address, one);
    if (acceptor.ok()) {
      // Read back from the socket, so the log shows the address and port really in use.
      const auto endpoint = acceptor->local_endpoint();
      kLog.info("HTTP server bound to {}:{} (port {})", endpoint.address().to_string(),
                endpoint.port(), endpoint.port());
      return acceptor;
    }
  }
  const std::string first = ports.empty() ? "" : std::to_string(ports.front());
  const std::string last = ports.empty() ? "" : std::to_string(ports.back());
  return make_error("bind", "Failed to bind HTTP server on ports " + first + "-" + last);
}

asio::awaitable<void> serve_lan_api(asio::ip::tcp::acceptor listener,
                                    std::shared_ptr<const http::Router> router) {
  // Suspends here for as long as the listener is served. A failure is logged and not passed on, so
  // the awaiting caller sees a normal end either way.
  auto result = co_await http::serve(std::move(listener),
                                     std::make_shared<const http::Handler>(lan_api_handler(router)),
                                     lan_serve_options());
  if (!result.ok()) {
    kLog.error("HTTP server error: {}", result.error().message);
  }
}

}  // namespace quilltap::lan::http_server
