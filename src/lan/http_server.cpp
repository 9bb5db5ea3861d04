#include "lan/http_server.hpp"

#include <utility>

#include "http/json_record_body.hpp"
#include "http/listener.hpp"
#include "http/replies.hpp"
#include "log/log.hpp"
#include "records/lan_requests.hpp"
#include "util/text.hpp"

namespace quilltap::lan::http_server {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

constexpr log::Target kLog("quilltap_lib::lan::http_server");

}  // namespace

Response api_fallback(std::string_view method, std::string_view path) {
  return http::error_reply(404,
                           "no such endpoint: " + std::string(method) + " " + std::string(path));
}

asio::awaitable<Response> auth_middleware(const LanApiState& state, Request& request,
                                          const http::Handler& next) {
  const std::string_view path = request.path();
  const bool exempt = (request.method == "GET" && path == "/api/status") ||
                      (request.method == "POST" && path == "/api/pair");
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
  if (util::trim(code).empty()) {
    co_return http::error_reply(400, R"(expected JSON body {"code": "123456"})");
  }
  auto token = pairing_store::redeem_pairing_code(*state.pairing, code);
  if (!token) {
    co_return http::error_reply(401, "invalid or expired pairing code");
  }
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
  handlers.emplace("handle_pair",
                   [state](Request& request) { return handle_pair(*state, request); });
  return handlers;
}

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

Result<asio::ip::tcp::acceptor> bind_lan_api(asio::any_io_executor executor,
                                             std::span<const std::uint16_t> ports,
                                             const std::string& address) {
  for (const auto port : ports) {
    const std::uint16_t one[] = {port};
    auto acceptor = http::bind_first_free(executor, address, one);
    if (acceptor.ok()) {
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
  auto result = co_await http::serve(
      std::move(listener), std::make_shared<const http::Handler>(http::router_handler(router)),
      http::ServeOptions{});
  if (!result.ok()) {
    kLog.error("HTTP server error: {}", result.error().message);
  }
}

}  // namespace quilltap::lan::http_server
