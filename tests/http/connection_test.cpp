#include "http/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "http/replies.hpp"

namespace quilltap::http {
namespace {

namespace asio = boost::asio;
namespace test = boost::beast::test;

std::shared_ptr<const Handler> echo_handler() {
  auto router = std::make_shared<Router>();
  router->add("POST", "/echo", [](Request& request) -> asio::awaitable<Response> {
    auto body = co_await request.read_body(1024);
    co_return text_reply(body.ok() ? 200 : 400, body.ok() ? *body : body.error().message);
  });
  router->add("GET", "/hello",
              [](Request&) -> asio::awaitable<Response> { co_return text_reply(200, "hi"); });
  return std::make_shared<const Handler>(router_handler(router));
}

struct Outcome {
  bool finished = false;
  std::string written;
};

// Serves `input` on an in-memory stream whose `fail_at`-th operation fails.
Outcome serve_bytes(const std::string& input, std::size_t fail_at) {
  asio::io_context io;
  test::fail_count fc(fail_at);
  test::stream server(io, fc, input);
  test::stream client(io);
  server.connect(client);
  server.close_remote();  // the client has sent everything
  asio::co_spawn(io,
                 serve_connection(std::move(server), echo_handler(), ConnectionLimits{}, "test"),
                 asio::detached);
  io.run_for(std::chrono::seconds(10));
  return Outcome{io.stopped(), std::string(client.str())};
}

const std::string kTwoRequests =
    "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc"
    "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ServeConnection, ServesEveryRequestOnAnInMemoryStream) {
  const Outcome out = serve_bytes(kTwoRequests, 1000);
  ASSERT_TRUE(out.finished);
  EXPECT_NE(out.written.find("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK"), std::string::npos)
      << out.written;
  EXPECT_NE(out.written.find("\r\n\r\nabc"), std::string::npos);
  EXPECT_NE(out.written.find("\r\n\r\nhi"), std::string::npos);
}

TEST(ServeConnection, EveryFailingOperationEndsTheConnectionCleanly) {
  // Fail the 0th, 1st, ... operation in turn: each run must end, and answer only complete
  // prefixes of what a clean run answers.
  const std::string clean = serve_bytes(kTwoRequests, 1000).written;
  for (std::size_t n = 0; n < 12; ++n) {
    const Outcome out = serve_bytes(kTwoRequests, n);
    EXPECT_TRUE(out.finished) << "fail at " << n;
    EXPECT_EQ(clean.compare(0, out.written.size(), out.written), 0) << "fail at " << n;
  }
}

}  // namespace
}  // namespace quilltap::http
