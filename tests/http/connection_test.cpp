/*
 * Runs the connection-serving coroutines over Beast's in-memory streams and checks the exact bytes
 * they write and, for streamed bodies, the number of writes. One helper feeds raw requests to a
 * small router and can make a chosen stream operation fail; the other answers a single GET from a
 * scripted chunk source. Both run a fresh io_context for at most ten seconds and take "finished"
 * from whether it ran out of work, so a hung coroutine shows up as a failed expectation and not as
 * a stuck test. The final test needs no connection: it compares a head's text with what Beast
 * itself prints.
 */
#include "http/connection.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/write.hpp>
#include <deque>
#include <sstream>

#include "http/replies.hpp"
#include "log/log.hpp"

namespace quilltap::http {
namespace {

namespace asio = boost::asio;
namespace test = boost::beast::test;

std::shared_ptr<const Handler> echo_handler() {
  auto router = std::make_shared<Router>();
  // Sends the body back as the reply, so a test can see that exactly the bytes after the head were
  // taken as body and none of the next request.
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
  // The fail count is given to the server's end alone, so the operations it counts are those of
  // the code under test.
  test::stream server(io, fc, input);
  test::stream client(io);
  server.connect(client);
  // Once both requests are read the next read sees end of file, so the connection ends by itself
  // and does not wait for a third head.
  server.close_remote();  // the client has sent everything
  asio::co_spawn(io,
                 serve_connection(std::move(server), echo_handler(), ConnectionLimits{}, "test"),
                 asio::detached);
  io.run_for(std::chrono::seconds(10));
  // stopped() is true only if the context ran out of work before the time was up. The text is
  // copied because str() is a view into the client stream, which dies here.
  return Outcome{io.stopped(), std::string(client.str())};
}

// Both requests lie in the input from the start, so the second is already there while the first is
// answered. Content-Length 3 is what separates "abc" from the "GET" that follows it without a
// break.
const std::string kTwoRequests =
    "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc"
    "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ServeConnection, ServesEveryRequestOnAnInMemoryStream) {
  const Outcome out = serve_bytes(kTwoRequests, 1000);
  ASSERT_TRUE(out.finished);
  // The interim reply must be followed directly by the final status line, with nothing written
  // between them.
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
    // An empty answer passes, being a prefix of anything. An answer longer than the clean one
    // fails, because compare then has fewer bytes on its left side.
    EXPECT_EQ(clean.compare(0, out.written.size(), out.written), 0) << "fail at " << n;
  }
}

// A streamed body told as steps: each a piece (or, without one, the end) that try_next hands
// over only when the step is marked at hand; next() takes any step.
struct SourceStep {
  std::optional<std::string> piece;
  bool at_hand = false;
};

// Both ways of taking a step remove it from the front, so a consumer can mix them and still gets
// the pieces in script order. The failure waits in end_ and reaches broken_ only when next() hands
// out the end, so broken() stays empty while pieces are still coming.
class SteppedSource final : public ChunkSource {
 public:
  // `broken`: why the body broke off, told once its end has been given.
  explicit SteppedSource(std::deque<SourceStep> steps, std::optional<Error> broken = std::nullopt)
      : steps_(std::move(steps)), end_(std::move(broken)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    std::optional<std::string> piece;
    // With no steps left this gives the end again and leaves broken_ as it is.
    if (!steps_.empty()) {
      piece = std::move(steps_.front().piece);
      if (!piece) {
        broken_ = end_;
      }
      steps_.pop_front();
    }
    co_return piece;
  }
  std::optional<Error> broken() const override { return broken_; }
  bool try_next(std::optional<std::string>& piece) override {
    // The end of a body that breaks off is refused even when marked at hand: only next() sets
    // broken_, so taking that end here would make the body look complete. On refusal the step and
    // the caller's piece stay untouched.
    if (steps_.empty() || !steps_.front().at_hand || (!steps_.front().piece && end_)) {
      return false;
    }
    piece = std::move(steps_.front().piece);
    steps_.pop_front();
    return true;
  }

 private:
  std::deque<SourceStep> steps_;
  std::optional<Error> end_;
  std::optional<Error> broken_;
};

// Lets every head through and keeps no state, so the streamed tests run without a connection book.
class EveryHead final : public HeadWatcher {
 public:
  void waiting_for_head() override {}
  bool head_arrived() override { return true; }
};

struct StreamedOutcome {
  std::string written;
  // Counts write operations, not bytes: a head and three chunks sent together are one.
  std::size_t writes = 0;
  bool finished = false;
};

// Answers one GET with `steps` streamed; the client hangs up once the last chunk is in.
StreamedOutcome serve_stream(std::deque<SourceStep> steps,
                             std::optional<Error> broken = std::nullopt) {
  asio::io_context io;
  test::stream server(io, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  test::stream client(io);
  server.connect(client);
  // Moves the script out of the parameters, so it can answer one request only. The captures live
  // in this object and not in the coroutine's frame, so it must outlive the run below.
  const Handler handler = [&steps, &broken](Request&) -> asio::awaitable<Response> {
    Response r;
    r.headers.push_back({"content-type", "text/event-stream"});
    r.stream = std::make_shared<SteppedSource>(std::move(steps), std::move(broken));
    co_return r;
  };
  EveryHead watcher;
  bool served = false;
  // The stream is lent, not moved, so that its writes can be counted afterwards. An exception also
  // sets served, which ends the wait below.
  asio::co_spawn(io, serve_watched_connection(server, handler, ConnectionLimits{}, "test", watcher),
                 [&served](const std::exception_ptr&) { served = true; });
  // Hanging up earlier would cut the stream: the connection watches the client meanwhile. A
  // broken body never sends the end, so the wait also ends with the connection (timers can be
  // coarse, as under Wine: the bound is a time, not a count of waits).
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        // Five seconds is half of the run's bound, so even a stuck stream is hung up on with time
        // left for the connection to end.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!served && std::chrono::steady_clock::now() < deadline &&
               client.str().find("\r\n0\r\n\r\n") == std::string::npos) {
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
        }
        client.close();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  return StreamedOutcome{std::string(client.str()), server.nwrite(), io.stopped()};
}

// A body that breaks off is reported by its source, not thrown: the answer goes out without its
// last chunk, the connection closes and says why.
TEST(ServeConnection, ABrokenBodyEndsWithoutItsLastChunk) {
  std::ostringstream log_text;
  auto log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  log::init(log::Filter::parse("quilltap_lib::http::connection=error"), log_sink);
  const auto outcome = serve_stream({{"one", true}, {"two", false}, {std::nullopt, false}},
                                    make_error("upstream", "upstream body failed: reset"));
  // The sink refers to the local log_text, so it has to be replaced before this function returns.
  log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  EXPECT_TRUE(outcome.finished);
  // "one" and "two" arrive whole, but the closing "0" chunk is missing, which tells a client that
  // the body was cut off.
  EXPECT_EQ(outcome.written,
            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nTransfer-Encoding: "
            "chunked\r\n\r\n3\r\none\r\n3\r\ntwo\r\n");
  EXPECT_NE(log_text.str().find("connection test ended: upstream body failed: reset"),
            std::string::npos)
      << log_text.str();
}

TEST(ServeConnection, PiecesAtHandShareTheHeadsWriteEachInItsOwnChunk) {
  const std::string head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Every case must give these same bytes; only their grouping into writes differs. An empty piece
  // must be skipped, since a chunk of size 0 would end the body early.
  const std::string chunks = "3\r\none\r\n3\r\ntwo\r\n5\r\nthree\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::deque<SourceStep> steps;
    std::size_t writes;
  };
  // In the last case the head and "one" form the first write, "two" the second after the wait on
  // an empty piece, and "three" with the end the third.
  const std::vector<Case> cases = {
      {"the whole body at hand: one write",
       {{"one", true}, {"two", true}, {"three", true}, {std::nullopt, true}},
       1},
      {"a wait in between: what follows it goes out together",
       {{"one", true}, {"two", false}, {"three", true}, {std::nullopt, true}},
       2},
      {"the end after a wait: its own write",
       {{"one", true}, {"two", true}, {"three", true}, {std::nullopt, false}},
       2},
      {"nothing at hand: head, each piece and the end alone",
       {{"one", false}, {"two", false}, {"three", false}, {std::nullopt, false}},
       5},
      {"empty pieces are no chunks",
       {{"", true},
        {"one", true},
        {"", false},
        {"two", true},
        {"three", false},
        {"", true},
        {std::nullopt, true}},
       3},
  };
  for (const auto& c : cases) {
    const StreamedOutcome out = serve_stream(c.steps);
    EXPECT_TRUE(out.finished) << c.name;
    EXPECT_EQ(out.written, head + chunks) << c.name;
    EXPECT_EQ(out.writes, c.writes) << c.name;
  }
}

TEST(ServeConnection, AStreamedHeadIsWrittenAsBeastWritesItsChunkedMessage) {
  struct Case {
    const char* name;
    Response response;
    unsigned version;
    bool keep_alive;
  };
  const auto with = [](std::vector<Header> headers, unsigned status = 200) {
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    return r;
  };
  // These are spots where a head built by hand could differ from Beast's: the reason phrase of
  // 299, names that differ only in case, and headers that the framing sets too.
  const std::vector<Case> cases = {
      {"plain, kept alive", with({{"content-type", "text/event-stream"}}), 11, true},
      {"plain, closing", with({{"content-type", "text/event-stream"}}), 11, false},
      {"plain, HTTP/1.0 kept alive", with({{"x-a", "1"}}), 10, true},
      {"plain, HTTP/1.0 closing", with({{"x-a", "1"}}), 10, false},
      {"values with outer blanks", with({{"x-a", " padded\t"}, {"X-B", ""}}), 11, true},
      {"an unlisted status", with({{"x-a", "1"}}, 299), 11, true},
      {"a name twice", with({{"x-a", "1"}, {"x-b", "2"}, {"X-A", "3"}}), 11, true},
      {"the handler's own Connection", with({{"connection", "keep-alive"}}), 11, false},
      {"the handler's own Transfer-Encoding", with({{"transfer-encoding", "gzip"}}), 11, true},
      {"the handler's own Content-Length", with({{"content-length", "9"}}), 11, true},
  };
  for (const auto& c : cases) {
    boost::beast::http::response<boost::beast::http::empty_body> beast;
    detail::fill_header(beast, c.response, c.version, c.keep_alive);
    // Comes after the handler's headers are in, because Beast then adds "chunked" to an existing
    // Transfer-Encoding and drops a Content-Length.
    beast.chunked(true);
    std::ostringstream expected;
    expected << beast.base();
    // Text already in the buffer must survive, which shows that the head is appended.
    std::string head = "kept";
    detail::append_stream_head(head, c.response, c.version, c.keep_alive);
    EXPECT_EQ(head, "kept" + expected.str()) << c.name;
  }
}

}  // namespace
}  // namespace quilltap::http
