// Raw request bytes into the connection loop over an in-memory stream: the parser, the body
// reader, drain-or-close and the router must neither crash nor hang on any input.
// clang-14 needs -fno-sanitize=function for Asio coroutine code (its function sanitizer fails
// with "Cannot represent a difference across sections").

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/connection.hpp"
#include "http/query.hpp"
#include "http/replies.hpp"

namespace {

namespace asio = boost::asio;
using namespace quilltap::http;

std::shared_ptr<const Handler> make_handler() {
  auto router = std::make_shared<Router>();
  router->add("POST", "/api/message", [](Request& request) -> asio::awaitable<Response> {
    auto body = co_await request.read_body(4096);
    co_return text_reply(body.ok() ? 200 : 413, body.ok() ? *body : body.error().message);
  });
  router->add("GET", "/api/agents/{agent_id}/models",
              [](Request& request) -> asio::awaitable<Response> {
                const std::string_view keys[] = {"path", "limit"};
                auto query = read_query(request.query(), keys);
                co_return text_reply(query.ok() ? 200 : 400,
                                     request.params.empty() ? "" : request.params[0].second);
              });
  router->add("POST", "/api/session/start",
              [](Request&) -> asio::awaitable<Response> { co_return empty_reply(204); });
  router->set_fallback([](Request& request) -> asio::awaitable<Response> {
    co_return error_reply(
        404, "no such endpoint: " + request.method + " " + std::string(request.path()));
  });
  return std::make_shared<const Handler>(router_handler(router));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto handler = make_handler();
  asio::io_context io;
  boost::beast::test::stream server(io, std::string(reinterpret_cast<const char*>(data), size));
  boost::beast::test::stream client(io);
  server.connect(client);
  server.close_remote();
  ConnectionLimits limits;
  limits.header_limit = 2048;
  limits.drain_limit = 1024;
  asio::co_spawn(io, serve_connection(std::move(server), handler, limits, "fuzz"), asio::detached);
  io.run();
  return 0;
}
