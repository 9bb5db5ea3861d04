/*
 * Serves test control of a running app over HTTP: it reads the bridge's settings from the
 * environment, then starts a page server with one extra route that clicks tray items.
 * bridge_config comes first, and its empty result means there is nothing to start.
 * TestBridge::start hands the token and port to the page server and keeps the server in a shared
 * pointer. A tray request passes the token check, then the id check, and is answered after the
 * shell reports the click's outcome.
 */
#include "commands/test_bridge.hpp"

#include <array>
#include <charconv>

#include "http/replies.hpp"

namespace quilltap::commands::test_bridge {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

constexpr std::array<std::string_view, 4> kTrayItems = {"show", "show_pairing", "refresh_agents",
                                                        "quit"};

// POST /tray/<id>: a click on an enabled tray item, run on the main thread before the answer.
asio::awaitable<Response> tray(const page_server::PageServer& server, Request& request) {
  if (!server.authorized(request)) {
    co_return server.refuse_unauthorized(request);
  }
  // A missing parameter becomes an empty id, which matches no entry of kTrayItems and so ends in
  // the 404 below.
  const std::string* param = request.param("id");
  const std::string id = param ? *param : std::string();
  bool known = false;
  for (const auto item : kTrayItems) {
    known = known || id == item;
  }
  if (!known) {
    co_return http::text_reply(404, "no such tray item");
  }
  // Turns the shell's callback into something to await. The lambda may borrow `id` because this
  // coroutine's frame stays alive while suspended; the click's outcome travels in the reply's ok
  // flag.
  const Reply clicked = co_await page_server::await_reply([&](ReplyChannel answer) {
    server.shell().click_tray_item(id, [answer = std::move(answer)](bool done) {
      answer(done ? ok_null() : fail("not clicked"));
    });
  });
  if (!clicked.ok) {
    co_return http::text_reply(404, "no such tray item");
  }
  co_return http::json_text_reply(200, page_calls::reply_envelope(ok_null()));
}

}  // namespace

Result<std::optional<BridgeConfig>> bridge_config(const platform::Environment& environment) {
  const auto token = environment.get(kTokenVariable);
  if (!token) {
    return std::optional<BridgeConfig>();
  }
  // A token that is set but short is an error rather than "off", so a mistyped setup does not
  // silently run without the bridge.
  if (token->size() < kMinTokenLength) {
    return make_error("test_bridge", std::string(kTokenVariable) + " must be at least " +
                                         std::to_string(kMinTokenLength) + " characters long");
  }
  BridgeConfig config;
  config.token = *token;
  if (const auto port = environment.get(kPortVariable); port && !port->empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The whole text must be digits: "80a" stops before the end, "-1" does not parse as unsigned,
    // and "70000" parses but exceeds 65535. An empty variable skips this and leaves port 0.
    if (error != std::errc() || end != port->data() + port->size() || value > 65535) {
      return make_error("test_bridge",
                        std::string(kPortVariable) + " is not a port number: " + *port);
    }
    config.port = static_cast<std::uint16_t>(value);
  }
  return std::optional<BridgeConfig>(std::move(config));
}

Result<std::shared_ptr<TestBridge>> TestBridge::start(BridgeConfig config, shell::Shell& shell,
                                                      std::shared_ptr<const Dispatcher> dispatcher,
                                                      asio::any_io_executor executor) {
  page_server::PageServerOptions options;
  options.token = std::move(config.token);
  options.port = config.port;
  options.name = "test bridge";
  options.log = log::Target("quilltap_lib::test_bridge");
  options.events_token_in_query = true;
  auto server = page_server::PageServer::start(
      std::move(options), shell, std::move(dispatcher), std::move(executor),
      [](http::Router& router, const page_server::PageServer& bridge) {
        router.add("POST", "/tray/{id}",
                   [&bridge](Request& request) { return tray(bridge, request); });
      });
  if (!server) {
    return server.error();
  }
  return std::make_shared<TestBridge>(std::move(server).value());
}

}  // namespace quilltap::commands::test_bridge
