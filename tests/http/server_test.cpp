/*
 * Drives the HTTP server over TCP connections and judges it by the bytes and closes a client sees.
 * The fixture serves one router whose routes echo, ignore the body, throw or stream from small
 * scripted sources. Atomics shared between test, handlers and sources let the test watch and steer
 * a stream while the server runs. Later tests build their own servers to check connection limits
 * and the spread over executors, and the last one checks port binding and accept errors without a
 * server.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <thread>

#include "http/listener.hpp"
#include "http/replies.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace quilltap::http {
namespace {

namespace asio = boost::asio;
using testing_support::raw_request;
using testing_support::TestConnection;
using testing_support::TestServer;
using testing_support::wait_until;

// Yields its pieces, then either ends or waits until cancelled.
class ScriptedSource final : public ChunkSource {
 public:
  // The flag is shared, so the test can still read it after the server has dropped the source.
  ScriptedSource(std::deque<std::string> pieces, bool hang, std::shared_ptr<std::atomic<bool>> gone)
      : pieces_(std::move(pieces)), hang_(hang), gone_(std::move(gone)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    if (!pieces_.empty()) {
      // An empty piece is passed on like the others; the end of the stream is nullopt, not an
      // empty string.
      std::string piece = std::move(pieces_.front());
      pieces_.pop_front();
      co_return piece;
    }
    if (hang_) {
      // An hour outlasts the test, so cancellation is what ends this wait. The exception then
      // leaves next(), and the nullopt below is not returned as if the stream had ended normally.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);  // throws when cancelled
    }
    co_return std::nullopt;
  }
  void on_disconnect() override { *gone_ = true; }

 private:
  std::deque<std::string> pieces_;
  bool hang_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

// Yields 256 KiB pieces without end, counting how many were asked for.
class EndlessSource final : public ChunkSource {
 public:
  explicit EndlessSource(std::shared_ptr<std::atomic<int>> pulls) : pulls_(std::move(pulls)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    // Counted on entry, so the number covers pieces requested, including one that the client has
    // not received yet.
    ++*pulls_;
    co_return std::string(256 * 1024, 'x');
  }

 private:
  std::shared_ptr<std::atomic<int>> pulls_;
};

// Yields "one", then waits (polling, up to 10 s) until the test opens the gate, then "two".
class GatedSource final : public ChunkSource {
 public:
  explicit GatedSource(std::shared_ptr<std::atomic<bool>> open) : open_(std::move(open)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    // Numbers the calls: the first yields at once, the second waits for the gate, and later ones
    // report the end.
    ++step_;
    if (step_ == 1) {
      co_return std::string("one");
    }
    if (step_ == 2) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // 1000 rounds of 10 ms give the limit. After that the piece is sent even with the gate
      // closed, so a failed test cannot leave the coroutine waiting for good.
      for (int i = 0; i < 1000 && !*open_; ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return std::string("two");
    }
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<std::atomic<bool>> open_;
  int step_ = 0;
};

class HttpServerTest : public ::testing::Test {
 protected:
  // Limits small enough to cross quickly: a 2000-byte header exceeds the 1024-byte head limit, a
  // 3000-byte unread body fits the 4096-byte drain limit, and half a head is given up after 300
  // ms. The idle time is ten times longer, so that a pause between requests is not mistaken for a
  // slow head.
  static ServeOptions options() {
    ServeOptions o;
    o.limits.header_limit = 1024;
    o.limits.header_timeout = std::chrono::milliseconds(300);
    o.limits.idle_timeout = std::chrono::milliseconds(3000);
    o.limits.drain_limit = 4096;
    o.max_connections = 8;
    return o;
  }

  // Called while the server member is being initialised, so it may use just those members declared
  // before it.
  Handler handler() {
    auto router = std::make_shared<Router>();
    router->add("GET", "/hello",
                [](Request&) -> asio::awaitable<Response> { co_return text_reply(200, "hi"); });
    router->add("POST", "/echo", [](Request& request) -> asio::awaitable<Response> {
      // The limit belongs to this call, not to the server options: 1024 bytes pass and 1025 are
      // refused.
      auto body = co_await request.read_body(1024);
      if (!body.ok()) {
        co_return text_reply(body.error().code == kBodyTooLarge ? 413 : 400, body.error().message);
      }
      co_return text_reply(200, *body);
    });
    // Returns the same body as GET on purpose: the server has to announce its length and leave the
    // bytes out.
    router->add("HEAD", "/hello",
                [](Request&) -> asio::awaitable<Response> { co_return text_reply(200, "hi"); });
    router->add("POST", "/ignore", [](Request&) -> asio::awaitable<Response> {
      co_return text_reply(200, "ignored");
    });
    router->add("GET", "/empty",
                [](Request&) -> asio::awaitable<Response> { co_return empty_reply(204); });
    router->add("GET", "/throw", [](Request&) -> asio::awaitable<Response> {
      throw std::runtime_error("boom");
      // Not reached, but a co_return makes the lambda a coroutine. Without it the exception would
      // come out of the plain call instead of out of the awaited result.
      co_return empty_reply(200);
    });
    // Copies the pointer so that the handler shares the counter and does not capture the fixture;
    // gate and gone are handled the same way.
    auto pulls = pulls_;
    router->add("GET", "/endless", [pulls](Request&) -> asio::awaitable<Response> {
      Response r;
      r.stream = std::make_shared<EndlessSource>(pulls);
      co_return r;
    });
    auto gate = gate_;
    router->add("GET", "/gated", [gate](Request&) -> asio::awaitable<Response> {
      Response r;
      r.stream = std::make_shared<GatedSource>(gate);
      co_return r;
    });
    auto gone = gone_;
    router->add("GET", "/stream", [gone](Request& request) -> asio::awaitable<Response> {
      Response r;
      r.headers.push_back({"content-type", "text/event-stream"});
      // Compares optionals, so a request without a query differs from one whose query is something
      // else, and just ?hang makes the source wait.
      const bool hang = request.query() == std::optional<std::string_view>("hang");
      // The empty middle piece matters: written as a chunk it would have size 0, which ends a
      // chunked body, and "two" would be lost.
      r.stream =
          std::make_shared<ScriptedSource>(std::deque<std::string>{"one", "", "two"}, hang, gone);
      co_return r;
    });
    return router_handler(router);
  }

  // These three must stay above server. Members are initialised in order of declaration, and
  // handler() copies these pointers while server is being built; below it they would not exist
  // yet.
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> pulls_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> gate_ = std::make_shared<std::atomic<bool>>(false);
  TestServer server{handler(), options()};
};

TEST_F(HttpServerTest, KeepAliveServesPipelinedRequestsInOrder) {
  TestConnection c(server.port());
  // Sent in one go, so the second and third request may already be buffered while the first is
  // answered. The echo has to stop after exactly six body bytes, or the last head would be
  // misread.
  ASSERT_TRUE(c.send(raw_request("GET", "/hello") + raw_request("POST", "/echo", {}, "body-1") +
                     raw_request("GET", "/nope")));
  auto first = c.read_response();
  auto second = c.read_response();
  auto third = c.read_response();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, "hi");
  EXPECT_EQ(second->body, "body-1");
  EXPECT_EQ(third->status, 404u);
}

TEST_F(HttpServerTest, UnreadBodiesAreDrainedWhenSmallAndCloseWhenLarge) {
  TestConnection c(server.port());
  // The handler leaves 3000 bytes unread, which is under the drain limit of 4096. They have to be
  // discarded before GET /hello can be parsed on the same connection.
  ASSERT_TRUE(c.send(raw_request("POST", "/ignore", {}, std::string(3000, 'x')) +
                     raw_request("GET", "/hello")));
  auto ignored = c.read_response();
  auto hello = c.read_response();
  ASSERT_TRUE(ignored && hello);
  EXPECT_EQ(ignored->body, "ignored");
  EXPECT_EQ(hello->body, "hi");

  TestConnection big(server.port());
  // Announces a million bytes and sends four. That is over the drain limit, so the answer must
  // come without waiting for the other 999,996, and the connection cannot be reused.
  ASSERT_TRUE(big.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nxxxx"));
  auto reply = big.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ignored");
  EXPECT_EQ(reply->headers["connection"], "close");
  EXPECT_TRUE(big.closed_by_peer());
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  TestConnection c(server.port());
  // The head promises five bytes but holds them back until the server asks for them, which happens
  // when the handler calls read_body.
  ASSERT_TRUE(c.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The interim reply is exactly 25 bytes: 21 for its text and 4 for the two line ends.
  EXPECT_EQ(c.read_bytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("hello"));
  auto echoed = c.read_response();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "hello");

  // Refused by length: no go-ahead, a 413, and the connection closes.
  TestConnection large(server.port());
  // 1025 is one more than /echo accepts, so the declared length alone decides. The first reply
  // read must be the 413, not a 100.
  ASSERT_TRUE(large.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1025\r\n\r\n"));
  auto refused = large.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413u);
  EXPECT_EQ(refused->body, "length limit exceeded");
  EXPECT_TRUE(large.closed_by_peer());

  // This handler never asks for the body, so no 100 is sent. The client may or may not send its
  // five bytes after that, so the next head could not be found reliably and the connection closes.
  TestConnection ignored(server.port());
  ASSERT_TRUE(ignored.send(
      "POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto reply = ignored.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_TRUE(ignored.closed_by_peer());
}

TEST_F(HttpServerTest, ChunkedBodyOverTheLimitIs413) {
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 200 means 512 bytes, and three chunks make 1536. No length is
  // declared up front, so the 1024 limit has to be noticed while reading, in the third chunk.
  for (int i = 0; i < 3; ++i) {
    chunked += "200\r\n" + std::string(512, 'a') + "\r\n";
  }
  chunked += "0\r\n\r\n";
  auto reply = testing_support::http_request(server.port(), chunked);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413u);
  // A small chunked body passes, so the refusal above is about size and not about the encoding.
  auto small = testing_support::http_request(
      server.port(),
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "abc");
}

TEST_F(HttpServerTest, MalformedAndOversizedHeadsAreRefusedAndClosed) {
  struct Case {
    std::string raw;
    unsigned status;
  } cases[] = {
      {"\x01\x02garbage\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
  };
  // A fresh connection for each case, since a refused head ends the connection. The two
  // conflicting lengths are refused because it would be unclear where the body stops.
  for (const auto& c : cases) {
    TestConnection conn(server.port());
    ASSERT_TRUE(conn.send(c.raw));
    auto reply = conn.read_response();
    ASSERT_TRUE(reply) << c.raw.substr(0, 40);
    EXPECT_EQ(reply->status, c.status) << c.raw.substr(0, 40);
    EXPECT_TRUE(conn.closed_by_peer());
  }
}

TEST_F(HttpServerTest, ExtensionMethodsReachTheRouter) {
  // The parser must let an unfamiliar method through: a 405 with an Allow header comes from the
  // router, while a parser refusal would look like the 400 above.
  auto reply = testing_support::http_request(server.port(), raw_request("PROPFIND", "/hello"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 405u);
  EXPECT_EQ(reply->headers["allow"], "GET, HEAD");
}

TEST_F(HttpServerTest, SlowHeadTimesOut) {
  TestConnection c(server.port());
  // A head that stops halfway. The 300 ms header timeout should close it, well within the five
  // seconds allowed here.
  ASSERT_TRUE(c.send("GET /hello HT"));
  EXPECT_TRUE(c.closed_by_peer(std::chrono::seconds(5)));
}

TEST_F(HttpServerTest, HeadAnd204CarryNoBody) {
  TestConnection c(server.port());
  ASSERT_TRUE(c.send(raw_request("HEAD", "/hello")));
  // Reads raw bytes for up to half a second instead of parsing a reply, because a parser would
  // wait for or hide a body. Asking for 4096 leaves room for stray bytes to show up.
  const std::string head = c.read_bytes(4096, std::chrono::milliseconds(500));
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
  // The length is that of "hi", the body GET would have sent.
  EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;  // and no body after it

  TestConnection d(server.port());
  // The second request shows that the client and the server agree the 204 ends with its head:
  // extra bytes would spoil the reading of the next reply.
  ASSERT_TRUE(d.send(raw_request("GET", "/empty") + raw_request("GET", "/hello")));
  auto empty = d.read_response();
  auto hello = d.read_response();
  ASSERT_TRUE(empty && hello);
  EXPECT_EQ(empty->status, 204u);
  EXPECT_FALSE(empty->has("content-length"));
  EXPECT_EQ(hello->body, "hi");
}

TEST_F(HttpServerTest, HandlerExceptionIs500AndCloses) {
  TestConnection c(server.port());
  ASSERT_TRUE(c.send(raw_request("GET", "/throw")));
  auto reply = c.read_response();
  ASSERT_TRUE(reply);
  // The exception must become a reply instead of ending the server or dropping the connection
  // unanswered.
  EXPECT_EQ(reply->status, 500u);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(HttpServerTest, StreamsChunkedAndKeepsTheConnection) {
  TestConnection c(server.port());
  // The pipelined request can be answered properly only if the stream was ended with its final
  // chunk.
  ASSERT_TRUE(c.send(raw_request("GET", "/stream") + raw_request("GET", "/hello")));
  auto streamed = c.read_response();
  ASSERT_TRUE(streamed);
  // The source yields "one", an empty piece and "two"; the empty one must not cut the body short.
  EXPECT_EQ(streamed->body, "onetwo");
  EXPECT_EQ(streamed->headers["transfer-encoding"], "chunked");
  EXPECT_EQ(streamed->headers["content-type"], "text/event-stream");
  auto hello = c.read_response();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hi");
}

TEST_F(HttpServerTest, ARequestPipelinedWhileAStreamRunsIsAnsweredAfterIt) {
  TestConnection c(server.port());
  ASSERT_TRUE(c.send(raw_request("GET", "/gated")));
  // Reads byte by byte so that it stops exactly at the end marker. A larger read could swallow the
  // start of the next reply, which read_response needs. It gives false when a read brings nothing.
  const auto read_until = [&](std::string& seen, std::string_view end) {
    while (seen.find(end) == std::string::npos) {
      const std::string more = c.read_bytes(1);
      if (more.empty()) {
        return false;
      }
      seen += more;
    }
    return true;
  };
  std::string streamed;
  // Seeing the first chunk proves the stream is running and that pieces are sent as they come, not
  // collected until the end.
  ASSERT_TRUE(read_until(streamed, "\r\none\r\n"));
  // Sent while the stream waits for its next piece: the connection must keep it for later.
  ASSERT_TRUE(c.send(raw_request("GET", "/hello")));
  *gate_ = true;
  // The zero-size chunk closes the stream; what follows on the connection belongs to GET /hello.
  ASSERT_TRUE(read_until(streamed, "\r\n0\r\n\r\n"));
  EXPECT_NE(streamed.find("3\r\ntwo\r\n"), std::string::npos);
  auto hello = c.read_response();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200u);
  EXPECT_EQ(hello->body, "hi");
}

TEST_F(HttpServerTest, ClientHangingUpMidStreamReachesTheSource) {
  TestConnection c(server.port());
  ASSERT_TRUE(c.send(raw_request("GET", "/stream?hang")));
  // Waits for the start of the reply, so the handler has already made its source when the client
  // hangs up.
  const std::string head = c.read_bytes(20);
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
  // Must still be false here, or the check after the close would prove nothing.
  EXPECT_FALSE(*gone_);
  c.close();
  EXPECT_TRUE(wait_until([&] { return gone_->load(); }, "the stream source to see the hang-up"));
}

TEST_F(HttpServerTest, AClientThatDoesNotReadStopsTheProducer) {
  TestConnection c(server.port());
  // The source has no end, so the server may pull a new piece only as fast as earlier ones leave
  // through the socket.
  ASSERT_TRUE(c.send(raw_request("GET", "/endless")));
  // Wait until the count stands still for a while: the socket buffers are full.
  int last = -1;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        // Each change of the count restarts the clock. The producer counts as stalled once it has
        // started and the count has then stood still for more than 300 ms.
        const int now = pulls_->load();
        if (now != last) {
          last = now;
          since = std::chrono::steady_clock::now();
          return false;
        }
        return now > 0 && std::chrono::steady_clock::now() - since > std::chrono::milliseconds(300);
      },
      "the producer to stall"));
  const int stalled = pulls_->load();
  // 200 pieces of 256 KiB are 50 MiB. The exact number depends on the system's socket buffers, so
  // just a generous ceiling is checked.
  EXPECT_LT(stalled, 200);  // far less than 50 MiB was produced for an idle reader
  // Eight MiB are 32 pieces, enough to make room in the buffers so that writing can go on.
  EXPECT_EQ(c.read_bytes(8 * 1024 * 1024).size(), 8u * 1024 * 1024);
  EXPECT_TRUE(
      wait_until([&] { return pulls_->load() > stalled; }, "reading to resume the producer"));
}

// "/" answers at once; "/slow" counts itself in `entered`, then waits (polling, up to 10 s)
// until the gate opens.
Handler gated_handler(
    std::shared_ptr<std::atomic<bool>> gate,
    std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>()) {
  // Captures shared pointers, so the gate and the counter live as long as the handler. The count
  // rises before the wait, which lets a test know that a request is in its handler.
  return [gate, entered](Request& request) -> asio::awaitable<Response> {
    if (request.path() == "/slow") {
      ++*entered;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 1000 && !*gate; ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return text_reply(200, "ok");
  };
}

// True when a whole request and reply went through, which also proves that the server has booked
// the connection and not just that the system accepted it.
bool answered(TestConnection& c, const std::string& path = "/") {
  return c.send(raw_request("GET", path)) && c.read_response().has_value();
}

TEST(HttpServerLimits, AFullServerClosesTheLongestWaitOrRefusesWhenAllAreBusy) {
  ServeOptions o;
  // Two slots: silent and kept_alive fill them, so each further connection forces a choice.
  o.max_connections = 2;
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<int>>(0);
  TestServer server(gated_handler(gate, entered), o);
  TestConnection silent(server.port());
  ASSERT_TRUE(silent.connected());
  TestConnection kept_alive(server.port());
  ASSERT_TRUE(answered(kept_alive));  // now waiting for its next head, since after silent
  // Full: the newcomer is served, and the longest wait (the head never sent) makes room.
  TestConnection newcomer(server.port());
  EXPECT_TRUE(answered(newcomer));
  EXPECT_TRUE(silent.closed_by_peer());
  // The connection that had been answered was not the one closed; its wait began later than the
  // silent one's.
  EXPECT_TRUE(answered(kept_alive));

  // Both connections busy with a request: nobody waits, so the next newcomer is refused.
  ASSERT_TRUE(kept_alive.send(raw_request("GET", "/slow")));
  ASSERT_TRUE(newcomer.send(raw_request("GET", "/slow")));
  // Sending is not enough: until both requests are in their handlers a connection may still count
  // as waiting and be closed in place of the newcomer.
  ASSERT_TRUE(wait_until([&] { return entered->load() == 2; }, "both requests in their handler"));
  TestConnection late(server.port());
  EXPECT_TRUE(late.closed_by_peer());
  *gate = true;
  EXPECT_TRUE(kept_alive.read_response());
  EXPECT_TRUE(newcomer.read_response());
  // Retried with a new connection each time, because the server may not yet treat the busy
  // connections as waiting when their replies have been read.
  EXPECT_TRUE(wait_until(
      [&] {
        TestConnection again(server.port());
        return answered(again);
      },
      "a slot after the busy connections finished"));
}

TEST(HttpServerLimits, AnAddressAtItsShareMakesRoomAmongItsOwnConnections) {
  ServeOptions o;
  o.max_connections = 8;
  // Two per address against eight in total. The test opens four connections, so just the share per
  // address can force one to close.
  o.max_per_peer = 2;
  // The gate starts open, as this test needs no slow requests.
  TestServer server(gated_handler(std::make_shared<std::atomic<bool>>(true)), o);
  TestConnection other("127.0.0.1", server.port(), "127.0.0.1");
  ASSERT_TRUE(answered(other));
  TestConnection first("127.0.0.1", server.port(), "127.0.0.2");
  TestConnection second("127.0.0.1", server.port(), "127.0.0.2");
  ASSERT_TRUE(first.connected() && second.connected());
  ASSERT_TRUE(answered(second));  // second is booked: first has waited longest since
  TestConnection third("127.0.0.1", server.port(), "127.0.0.2");
  EXPECT_TRUE(answered(third));
  EXPECT_TRUE(first.closed_by_peer());
  // The other address lost nothing.
  EXPECT_TRUE(answered(other));
  EXPECT_TRUE(answered(second));
}

TEST(HttpListener, ServesConnectionsOnTheGivenExecutorsInTurn) {
  // Two io_contexts with a thread each; every connection says which one serves it.
  std::array<asio::io_context, 2> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  ServeOptions options;
  for (auto& io : contexts) {
    // Keeps run() from returning while a context has no work yet.
    work.push_back(asio::make_work_guard(io));
    threads.emplace_back([&io] { io.run(); });
    options.connection_executors.push_back(io.get_executor());
  }
  // Answers with the context the connection's coroutine runs on, found by comparing addresses with
  // the two in the array.
  const Handler which = [&contexts](Request&) -> asio::awaitable<Response> {
    const auto executor = co_await asio::this_coro::executor;
    auto& served_on = asio::query(executor, asio::execution::context);
    co_return text_reply(200, &served_on == &contexts[0]   ? "first"
                              : &served_on == &contexts[1] ? "second"
                                                           : "other");
  };
  std::vector<std::string> served;
  {
    // The inner scope destroys the server while both contexts are still running, so its
    // connections can be wound up before the threads stop.
    TestServer server(which, options);
    for (int i = 0; i < 4; ++i) {
      TestConnection c(server.port());
      // Two requests on one connection: it stays where it was accepted to.
      ASSERT_TRUE(c.send(raw_request("GET", "/") + raw_request("GET", "/")));
      for (int j = 0; j < 2; ++j) {
        auto reply = c.read_response();
        ASSERT_TRUE(reply);
        served.push_back(reply->body);
      }
    }
  }
  // Release the guards, stop the contexts, then join: a joinable thread must not be destroyed, and
  // the threads use contexts, which therefore have to outlive them.
  for (auto& w : work) {
    w.reset();
  }
  for (auto& io : contexts) {
    io.stop();
  }
  for (auto& t : threads) {
    t.join();
  }
  // Connections 0 and 2 go to the first context, 1 and 3 to the second, and each name appears
  // twice because two requests share a connection.
  EXPECT_EQ(served, (std::vector<std::string>{"first", "first", "second", "second", "first",
                                              "first", "second", "second"}));
}

TEST(HttpListener, BindsTheFirstFreePortAndClassifiesAcceptErrors) {
  Runtime rt(1, 1);
  // Port 0 lets the system choose a free port, so the test does not depend on a fixed one.
  const std::uint16_t any[] = {0};
  auto taken = bind_first_free(rt.executor(), "127.0.0.1", any);
  ASSERT_TRUE(taken.ok());
  const std::uint16_t busy = taken->local_endpoint().port();
  // The first port is still held by taken, so the search must move on to the second entry.
  const std::uint16_t ports[] = {busy, 0};
  auto next = bind_first_free(rt.executor(), "127.0.0.1", ports);
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next->local_endpoint().port(), busy);
  const std::uint16_t only_busy[] = {busy};
  auto none = bind_first_free(rt.executor(), "127.0.0.1", only_busy);
  ASSERT_FALSE(none.ok());
  // With no port left to try, the error has to name the one that was attempted.
  EXPECT_NE(none.error().message.find(std::to_string(busy)), std::string::npos);
#ifdef _WIN32
  // On Windows address reuse would let this socket take over a port another program listens
  // on: the bound socket does not ask for it.
  asio::socket_base::reuse_address reuse;
  taken->get_option(reuse);
  EXPECT_FALSE(reuse.value());
#endif

  // Running out of descriptors or a client giving up can pass, so accepting may go on. A bad
  // descriptor means the listening socket itself is unusable.
  EXPECT_TRUE(is_transient_accept_error(asio::error::no_descriptors));
  EXPECT_TRUE(is_transient_accept_error(
      make_error_code(boost::system::errc::too_many_files_open_in_system)));
  EXPECT_TRUE(is_transient_accept_error(asio::error::connection_aborted));
  EXPECT_FALSE(is_transient_accept_error(asio::error::bad_descriptor));
}

}  // namespace
}  // namespace quilltap::http
