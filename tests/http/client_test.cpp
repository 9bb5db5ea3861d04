/*
 * Runs the HTTP client against real local servers and checks both what went over the wire and what
 * the caller got back. The fixture's tests use a server whose handlers echo the request or stream
 * under the test's control; the others use a scripted upstream that can stay silent, pause, break
 * off or forget its connections. Client calls run as coroutines through run_sync, or on an
 * io_context the test drives itself when it has to cancel midway or overlap requests. What the
 * fixture's handlers share with the test is held by shared_ptr and guarded by a mutex, an atomic
 * or a promise, since the server answers while the test thread is busy. The last tests feed
 * compressed bodies to the content decoders with no network involved.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <set>
#include <thread>

#include "http/content_decoding.hpp"
#include "http/replies.hpp"
#include "support/compress.hpp"
#include "support/run_sync.hpp"
#include "support/scripted_upstream.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"
#include "util/text.hpp"

namespace quilltap::http {
namespace {

namespace asio = boost::asio;
using testing_support::run_sync;
using testing_support::TestServer;
using testing_support::wait_until;

// Streams "first", then waits until the test releases it, then "second"; or hangs for good.
class GatedSource final : public ChunkSource {
 public:
  // get_future() works only once per promise, so a test can request /stream only once: a second
  // source on the same gate would throw std::future_error.
  GatedSource(std::shared_ptr<std::promise<void>> gate, std::shared_ptr<std::atomic<bool>> gone)
      : gate_(gate->get_future().share()), gone_(std::move(gone)) {}
  // Each call moves one step on: the first piece, the gated second piece, then nullopt, which ends
  // the stream.
  asio::awaitable<std::optional<std::string>> next() override {
    ++step_;
    if (step_ == 1) {
      co_return std::string("first");
    }
    if (step_ == 2) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // A wait of zero seconds only asks whether the gate is open. The pause between two looks is
      // an asynchronous timer, so the server's thread stays free for other work, such as noticing
      // a hang-up.
      while (gate_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return std::string("second");
    }
    co_return std::nullopt;
  }
  // The cancelling test waits for this flag to learn that the server saw the connection go.
  void on_disconnect() override { *gone_ = true; }

 private:
  std::shared_future<void> gate_;
  std::shared_ptr<std::atomic<bool>> gone_;
  int step_ = 0;
};

class HttpClientTest : public ::testing::Test {
 protected:
  Handler handler() {
    auto router = std::make_shared<Router>();
    // The handlers capture copies of the shared pointers rather than the fixture, so what they
    // touch lives as long as they do.
    auto peers = peers_;
    // Echoes the request head and body as lines, so the test sees exactly what arrived.
    auto echo = [peers](Request& request) -> asio::awaitable<Response> {
      {
        // The inner scope drops the lock before the co_await below; a mutex must not stay held
        // while the coroutine is suspended.
        std::lock_guard lock(peers->first);
        peers->second.insert(request.peer);
      }
      std::string text = request.method + " " + request.target + "\n";
      for (const auto& h : request.headers) {
        text += h.name + "=" + h.value + "\n";
      }
      // The limit is 1,048,576 bytes. A body that cannot be read is echoed as "body=?", so the
      // failure shows up in the compared text.
      auto body = co_await request.read_body(1 << 20);
      text += "body=" + (body.ok() ? *body : std::string("?"));
      Response r = text_reply(201, text);
      // The same name is sent twice on purpose, to show that the client neither merges nor
      // reorders repeated headers.
      r.headers.push_back({"x-multi", "a"});
      r.headers.push_back({"x-multi", "b"});
      co_return r;
    };
    router->add("GET", "/echo", echo);
    router->add("POST", "/echo", echo);
    router->add("PATCH", "/echo", echo);
    router->add("GET", "/moved", [](Request&) -> asio::awaitable<Response> {
      Response r = text_reply(302, "moved");
      r.headers.push_back({"location", "/echo"});
      co_return r;
    });
    auto gate = gate_;
    auto gone = gone_;
    router->add("GET", "/stream", [gate, gone](Request&) -> asio::awaitable<Response> {
      Response r;
      r.headers.push_back({"content-type", "text/event-stream"});
      r.stream = std::make_shared<GatedSource>(gate, gone);
      co_return r;
    });
    return router_handler(router);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

  // The mutex guards the set. The set keeps one entry per distinct peer, so its size stands for
  // the number of connections that reached /echo.
  std::shared_ptr<std::pair<std::mutex, std::set<std::string>>> peers_ =
      std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
  std::shared_ptr<std::promise<void>> gate_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  // Must stay below peers_, gate_ and gone_: members are initialised in order of declaration, and
  // handler() copies those three pointers.
  TestServer server_{handler()};
  // Declared last and so destroyed first, while the server is still up.
  HttpClient client_;
};

TEST_F(HttpClientTest, SendsHeadersExactlyAsBuiltAndKeepsAnswerHeadersInOrder) {
  ClientRequest request;
  request.method = "POST";
  request.url = url("/echo?q=1");
  request.headers = {{"x-api-key", ""}, {"anthropic-version", "2023-06-01"}};
  // The shifts group from the left: 2 << 20 is 2,097,152, and >> 1 halves it to 1,048,576. That is
  // exactly the echo handler's limit, so a longer body would not be echoed.
  request.body = std::string(2 << 20 >> 1, 'b');  // large enough that curl would ask Expect
  std::optional<Result<BufferedResponse>> outcome;
  run_sync([&]() -> asio::awaitable<void> {
    auto r = co_await client_.send(request);
    if (!r.ok()) {
      // Failures are carried out of the coroutine and asserted afterwards, because GoogleTest's
      // ASSERT macros use a plain return, which a coroutine may not contain.
      outcome.emplace(r.error());
      co_return;
    }
    auto body = co_await r->body->read_all();
    if (!body.ok()) {
      outcome.emplace(body.error());
      co_return;
    }
    outcome.emplace(BufferedResponse{r->status, r->headers, *body, std::nullopt});
  }());
  ASSERT_TRUE(outcome.has_value());
  auto& response = *outcome;
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 201u);
  const std::string& text = response->body;
  EXPECT_EQ(text.rfind("POST /echo?q=1\n", 0), 0u) << text.substr(0, 200);
  // A header with an empty value has to arrive as such; given to libcurl as "x-api-key:" it would
  // be dropped.
  EXPECT_NE(text.find("x-api-key=\n"), std::string::npos);
  EXPECT_NE(text.find("anthropic-version=2023-06-01\n"), std::string::npos);
  EXPECT_NE(text.find("body=" + request.body), std::string::npos);
  // These are headers libcurl can add by itself. The newline in front ties each search to the
  // start of an echoed line, so a longer name that ends the same way does not match.
  for (const char* added : {"accept=", "expect=", "content-type=", "accept-encoding="}) {
    EXPECT_EQ(text.find(std::string("\n") + added), std::string::npos) << added;
  }
  std::vector<std::string> multi;
  for (const auto& h : response->headers) {
    if (h.name == "x-multi") multi.push_back(h.value);
  }
  EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));
}

TEST_F(HttpClientTest, ReusesThePooledConnectionAndDoesNotFollowRedirects) {
  for (int i = 0; i < 3; ++i) {
    auto r = client_.fetch({"GET", url("/echo"), {}, ""}, std::chrono::seconds(5));
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  auto moved = run_sync([&]() -> asio::awaitable<unsigned> {
    ClientRequest request{"GET", url("/moved"), {}, ""};
    auto r = co_await client_.send(request);
    co_return r.ok() ? r->status : 0u;
  }());
  // Had the redirect been followed, the status would be the 201 of /echo.
  EXPECT_EQ(moved, 302u);
  // The blocking form has its own handle; the streaming form shares one pool.
  for (int i = 0; i < 3; ++i) {
    run_sync([&]() -> asio::awaitable<void> {
      ClientRequest request{"PATCH", url("/echo"), {}, "x"};
      auto r = co_await client_.send(request);
      EXPECT_TRUE(r.ok());
      // Reading the body to its end finishes the transfer, which leaves the connection fit for the
      // next request.
      if (r.ok()) (void)co_await r->body->read_all();
    }());
  }
  std::lock_guard lock(peers_->first);
  // Only /echo records peers, and it is called three times by fetch and three times by send. At
  // most 5 peers therefore proves that at least one connection was used again.
  EXPECT_LE(peers_->second.size(), 5u) << "each of 6 requests opened its own connection";
}

// Each request here finds the pool idle and binds it to the context again; the context must
// still list it once, or its list (scanned under a lock at every bind) grows with every request.
TEST_F(HttpClientTest, APoolBoundAgainAndAgainIsListedOnce) {
  asio::io_context io;
  int served = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The requests run one after another in a single coroutine, so each transfer is over
        // before the next begins.
        for (int i = 0; i < 50; ++i) {
          ClientRequest request{"GET", url("/echo"), {}, ""};
          auto r = co_await client_.send(request);
          if (r.ok() && (co_await r->body->read_all()).ok()) ++served;
        }
      },
      asio::detached);
  // Returns once the coroutine has ended, so served needs no lock.
  io.run();
  EXPECT_EQ(served, 50);
  // Without the check for an existing entry, 50 requests could leave up to 50 entries for the same
  // pool.
  EXPECT_EQ(listed_multis_for_test(io), 1u);
}

TEST_F(HttpClientTest, StreamsPiecesAsTheyArrive) {
  auto result = run_sync([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> pieces;
    ClientRequest request{"GET", url("/stream"), {}, ""};
    auto r = co_await client_.send(request);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) co_return pieces;
    auto first = co_await r->body->next();
    // The server holds "second" back until this point, so "first" came on its own.
    if (first.ok() && first->has_value()) pieces.push_back(**first);
    // Opens the gate; the source looks at it every 5 ms and then sends the second piece.
    gate_->set_value();
    for (;;) {
      auto piece = co_await r->body->next();
      // Leaves the loop on an error as well as at the end. An error would then show as text
      // missing from the joined pieces.
      if (!piece.ok() || !piece->has_value()) break;
      pieces.push_back(**piece);
    }
    co_return pieces;
  }());
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(result.front(), "first");
  std::string all;
  // Only the break after "first" is forced by the gate. How the rest is cut is up to the
  // transport, so the pieces are joined before they are compared.
  for (const auto& p : result) all += p;
  EXPECT_EQ(all, "firstsecond");
}

TEST_F(HttpClientTest, WhatHasArrivedIsTakenWithoutWaitingAndNothingElse) {
  // The flags start out false, so leaving the coroutine early fails the expectations below.
  struct Taken {
    std::string first;
    bool nothing_while_held = false;
    std::string rest;
    bool ended = false;
    bool end_again = false;
  };
  const auto taken = run_sync([&]() -> asio::awaitable<Taken> {
    Taken out;
    ClientRequest request{"GET", url("/stream"), {}, ""};
    auto r = co_await client_.send(request);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) co_return out;
    // Each step is looked at again every millisecond, for at most 10 s.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Appends one piece and returns true, or returns false at the end of the body, on an error or
    // when the time is up. take_ready() answers in layers: an empty optional means nothing is at
    // hand yet, a Result that is not ok is a failure, and an ok Result without a value is the end.
    const auto take = [&](std::string& into) -> asio::awaitable<bool> {
      for (int i = 0; i < 10'000; ++i) {
        if (auto ready = r->body->take_ready()) {
          EXPECT_TRUE(ready->ok());
          if (!ready->ok() || !ready->value()) co_return false;
          into += *ready->value();
          co_return true;
        }
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return false;
    };
    // "first" has five bytes and might come in several pieces. The size is tested before take is
    // called, because another call after the fifth byte would poll for the full ten seconds while
    // the gate is shut.
    while (out.first.size() < 5 && co_await take(out.first)) {
    }
    // The server holds the rest back: nothing is at hand, and asking does not wait.
    out.nothing_while_held = !r->body->take_ready().has_value();
    gate_->set_value();
    // Ends when take meets the end of the body, which uses up the first report of it.
    while (co_await take(out.rest)) {
    }
    // The end was already reported once inside take, so these two calls check that it stays at
    // hand: each must answer at once with an ok Result that holds no value.
    auto end = r->body->take_ready();
    out.ended = end && end->ok() && !end->value();
    end = r->body->take_ready();
    out.end_again = end && end->ok() && !end->value();
    co_return out;
  }());
  EXPECT_EQ(taken.first, "first");
  EXPECT_TRUE(taken.nothing_while_held);
  EXPECT_EQ(taken.rest, "second");
  EXPECT_TRUE(taken.ended);
  EXPECT_TRUE(taken.end_again);
}

TEST_F(HttpClientTest, CancellingTheBodyClosesTheUpstreamConnection) {
  run_sync([&]() -> asio::awaitable<void> {
    ClientRequest request{"GET", url("/stream"), {}, ""};
    auto r = co_await client_.send(request);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) co_return;
    // Waits for a piece first, so the cancel hits a stream that is under way and not one still
    // being set up.
    auto first = co_await r->body->next();
    EXPECT_TRUE(first.ok());
    r->body->cancel();
  }());
  EXPECT_TRUE(wait_until([&] { return gone_->load(); }, "the server to see the hang-up"));
  // Lets a source that is still polling the gate finish its step.
  gate_->set_value();
}

TEST(HttpClient, CancellingTheWaitForTheHeadDropsTheRequest) {
  // The upstream reads the request and never answers.
  testing_support::ScriptedUpstream upstream([](const std::string&) {
    testing_support::UpstreamReply reply;
    reply.after = testing_support::UpstreamReply::After::kHoldOpen;
    return reply;
  });
  HttpClient client;
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<boost::system::error_code> aborted;
  bool answered = false;
  // The coroutine reaches its captures through this lambda object, so the lambda must be a named
  // local that outlives the coroutine; a temporary called in place would be gone while the send
  // still waits.
  auto attempt = [&]() -> asio::awaitable<void> {
    ClientRequest request{
        "POST", "http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1", {}, "{}"};
    try {
      auto sent = co_await client.send(request);
      (void)sent;
      answered = true;
    } catch (const boost::system::system_error& e) {
      // Cancellation arrives as an exception and not as an error Result, so it cannot be mistaken
      // for a failure of the upstream.
      aborted = e.code();
    }
  };
  // Binding the slot to the completion handler ties the signal to the whole coroutine: an emit
  // reaches whatever operation it is waiting on at that moment.
  asio::co_spawn(io, attempt(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // The context runs only inside this poll, 5 ms at a time on the test's own thread. That is why
  // aborted and answered are plain variables, and why the signal can be emitted between two runs
  // without a race.
  const auto run_until = [&](const std::function<bool()>& done, const std::string& what) {
    return wait_until(
        [&] {
          io.run_for(std::chrono::milliseconds(5));
          return done();
        },
        what);
  };
  // Once the upstream has the request and gives no answer, the send can only be waiting for the
  // head.
  ASSERT_TRUE(run_until([&] { return upstream.requests().size() == 1; }, "the request upstream"));
  ASSERT_EQ(upstream.open_connections(), 1);
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return aborted || answered; }, "the send to end"));
  EXPECT_FALSE(answered);
  ASSERT_TRUE(aborted);
  EXPECT_EQ(*aborted, asio::error::operation_aborted);
  // Uses wait_until and not run_until: the context is no longer run, so the close must not depend
  // on further work there.
  ASSERT_TRUE(wait_until([&] { return upstream.open_connections() == 0; },
                         "the upstream connection to close"));
  // One second separates a prompt close from one that merely follows some longer timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(1));
}

TEST(HttpClient, EmptyBodiesOfMethodsThatCarryOneGoOutWithALength) {
  testing_support::ScriptedUpstream upstream([](const std::string&) {
    testing_support::UpstreamReply reply;
    // The zero length tells the client that the answer is complete without the connection having
    // to close.
    reply.pieces = {testing_support::raw_response_head(200, {{"Content-Length", "0"}})};
    return reply;
  });
  HttpClient client;
  struct Row {
    const char* method;
    std::string body;
    const char* length;  // the Content-Length sent; nullptr: none
  };
  const Row rows[] = {
      {"POST", "", "0"},   {"PUT", "", "0"},     {"PATCH", "", "0"},
      {"POST", "{}", "2"}, {"GET", "", nullptr}, {"DELETE", "", nullptr},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::string(row.method) + " with " + std::to_string(row.body.size()) + " bytes");
    const auto status = run_sync([&]() -> asio::awaitable<unsigned> {
      ClientRequest request{
          row.method, "http://127.0.0.1:" + std::to_string(upstream.port()) + "/x", {}, row.body};
      auto r = co_await client.send(request);
      if (!r.ok()) co_return 0u;
      (void)co_await r->body->read_all();
      co_return r->status;
    }());
    EXPECT_EQ(status, 200u);
    const auto seen = upstream.requests();
    // Each row must cause exactly one request, and the assertion also protects the use of seen[i]
    // below.
    ASSERT_EQ(seen.size(), i + 1);
    // Cuts off the body but keeps the line break after the last header, so that a search for
    // "\r\n", name, value and "\r\n" also finds a header in last place. Header names may come in
    // any case, hence the lowering.
    const std::string head = util::ascii_lower(seen[i].substr(0, seen[i].find("\r\n\r\n") + 2));
    EXPECT_TRUE(seen[i].starts_with(std::string(row.method) + " /x HTTP/1.1\r\n")) << seen[i];
    if (row.length != nullptr) {
      EXPECT_NE(head.find("\r\ncontent-length: " + std::string(row.length) + "\r\n"),
                std::string::npos)
          << seen[i];
    } else {
      EXPECT_EQ(head.find("\r\ncontent-length:"), std::string::npos) << seen[i];
    }
    // A body of unknown length would be sent chunked; here the length is known, even when it is 0.
    EXPECT_EQ(head.find("\r\ntransfer-encoding:"), std::string::npos) << seen[i];
  }
}

TEST(HttpClient, CancellingTheTransfersOfAContextEndsTheirWaitsBeforeItReturns) {
  // The upstream reads each request and never answers.
  testing_support::ScriptedUpstream upstream([](const std::string&) {
    testing_support::UpstreamReply reply;
    reply.after = testing_support::UpstreamReply::After::kHoldOpen;
    return reply;
  });
  HttpClient client;
  const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1";
  // Held by pointer so that the context can be destroyed halfway through the test while the client
  // lives on.
  auto io = std::make_unique<asio::io_context>();
  // Atomic because the coroutines count on the runner's thread while the test thread reads.
  std::atomic<int> aborted{0};
  std::atomic<int> answered{0};
  auto attempt = [&]() -> asio::awaitable<void> {
    try {
      ClientRequest request{"POST", url, {}, "{}"};
      auto sent = co_await client.send(request);
      (void)sent;
      ++answered;
    } catch (const boost::system::system_error& e) {
      // Only an abort is counted. With any other code the count would stay short and the wait for
      // it would fail.
      if (e.code() == asio::error::operation_aborted) ++aborted;
    }
  };
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(*io, attempt(), asio::detached);
  }
  // The parked waits keep the context running; it ends once they are gone.
  std::thread runner([&] { io->run(); });
  // Both requests have to be upstream first; otherwise the cancel could come before there is a
  // connection to close.
  ASSERT_TRUE(wait_until([&] { return upstream.requests().size() == 2; }, "both requests"));
  ASSERT_EQ(upstream.open_connections(), 2);

  // Called from the test thread while the runner is still inside run().
  cancel_transfers_of(*io);
  // Every parked wait has completed (and its coroutine run) by the time it returns; a send that
  // had not parked yet fails when it does.
  EXPECT_TRUE(wait_until([&] { return aborted.load() == 2; }, "both sends to be aborted"));
  EXPECT_EQ(answered.load(), 0);
  // Returns only when run() has nothing left to do, so a wait left behind by the cancel would hang
  // the test here.
  runner.join();
  EXPECT_TRUE(wait_until([&] { return upstream.open_connections() == 0; },
                         "the upstream connections to close"));

  // A later send from that context fails at once, and nothing goes out.
  io->restart();
  asio::co_spawn(*io, attempt(), asio::detached);
  io->run();
  // Two aborts from before and one from the new send. The unchanged numbers of accepts and
  // requests show that it never reached the network.
  EXPECT_EQ(aborted.load(), 3);
  EXPECT_EQ(upstream.accepts(), 2);
  EXPECT_EQ(upstream.requests().size(), 2u);
  // Destroys the cancelled context before the client is used again, so the send below must not
  // depend on anything that belonged to it.
  io.reset();

  // Another context is not affected.
  const auto status = run_sync([&]() -> asio::awaitable<bool> {
    ClientRequest request{"GET", "http://127.0.0.1:1/x", {}, ""};
    auto sent = co_await client.send(request);  // refused: an error value, not an abort
    co_return !sent.ok();
  }());
  EXPECT_TRUE(status);
}

// A burst leaves several connections in the pool; then the provider forgets them all. The next
// request meets one dead connection, and must be sent once more on a fresh connection rather than
// on each pooled one in turn; the other stale ones are dropped unused, so the requests after it
// meet none.
TEST(HttpClient, AReusedConnectionThatDiesIsSentAgainFreshAndTheStalePoolDropped) {
  using testing_support::ScriptedUpstream;
  using testing_support::UpstreamReply;
  ScriptedUpstream upstream([](const std::string&) {
    // Slow enough that the burst's requests overlap, each on a connection of its own.
    UpstreamReply reply;
    reply.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok"};
    // The pause falls between the head and the body, so each connection stays busy for about 100
    // ms and cannot be lent to another request of the burst.
    reply.gap = std::chrono::milliseconds(100);
    return reply;
  });
  HttpClient client;
  asio::io_context io;
  // Holds "200 ok" or the text of an error, so a failed comparison at the end shows the cause.
  std::vector<std::string> answers;
  const auto post = [&]() -> asio::awaitable<void> {
    ClientRequest request{
        "POST", "http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1", {}, "{}"};
    auto r = co_await client.send(request);
    if (!r.ok()) {
      answers.push_back(r.error().message);
      co_return;
    }
    auto body = co_await r->body->read_all();
    answers.push_back(std::to_string(r->status) + " " + (body.ok() ? *body : body.error().message));
  };
  constexpr int kBurst = 8;
  for (int i = 0; i < kBurst; ++i) {
    asio::co_spawn(io, post(), asio::detached);
  }
  io.run();
  // Eight accepts for eight requests prove that none shared a connection, so up to eight can be
  // left in the pool.
  ASSERT_EQ(upstream.accepts(), kBurst);
  upstream.forget_open_connections();
  // The context is stopped at this point. The coroutine is only queued, and starts after the
  // restart below.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) {
          co_await post();
        }
      },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(answers, std::vector<std::string>(kBurst + 4, "200 ok"));
  // Only the first of the four later requests may meet a dead connection. A second one here would
  // mean that the retry, or a later request, had picked another stale connection.
  EXPECT_EQ(upstream.forgotten_requests(), 1);
  // Eight from the burst and one for the retry make nine; the other three requests reuse that
  // ninth connection.
  EXPECT_EQ(upstream.accepts(), kBurst + 1);
}

TEST(HttpClient, ConnectionFailuresAreErrorsWithTheCause) {
  HttpClient client;
  // Three different causes: a port expected to refuse, a URL without a host, and a scheme other
  // than HTTP. All must come back as an error value with the same code.
  for (const char* target : {"http://127.0.0.1:1/x", "http:///nohost", "ftp://127.0.0.1/x"}) {
    SCOPED_TRACE(target);
    std::optional<Error> error;
    run_sync([&]() -> asio::awaitable<void> {
      ClientRequest request{"GET", target, {}, ""};
      auto sent = co_await client.send(request);
      if (!sent.ok()) error = sent.error();
    }());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, "upstream");
    EXPECT_FALSE(error->message.empty());
  }
}

// The blocking form: an answer without its whole body still carries its head, with the reason
// the body stopped; only a missing head is an error.
TEST(HttpClient, BlockingFetchCapsTheBodyAndTellsWhereATransferStopped) {
  using testing_support::UpstreamReply;
  struct Case {
    const char* name;
    UpstreamReply reply;
    std::chrono::milliseconds deadline;
    std::size_t max_body;
    bool has_head;
    std::string body;
    const char* body_error;  // nullptr: the body came whole; "": any text
  };
  const std::string head10 = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  // The cap is inclusive: ten bytes pass with a cap of 10 and fail with a cap of 9. The broken-off
  // body promises ten bytes, sends five and closes, so those five are returned with a reason. In
  // the deadline case the second half comes only after 3 s, long past the 400 ms allowed.
  const std::vector<Case> cases = {
      {"whole body",
       {{head10 + "0123456789"}},
       std::chrono::seconds(5),
       10,
       true,
       "0123456789",
       nullptr},
      {"body over the cap",
       {{head10 + "0123456789"}},
       std::chrono::seconds(5),
       9,
       true,
       "",
       "body larger than 9 bytes"},
      {"body broken off",
       {{head10 + "01234"}, {}, UpstreamReply::After::kClose},
       std::chrono::seconds(5),
       100,
       true,
       "01234",
       ""},
      {"body past the deadline",
       {{head10 + "01234", "56789"}, std::chrono::milliseconds(3000)},
       std::chrono::milliseconds(400),
       100,
       true,
       "01234",
       ""},
      {"no head before the deadline",
       {{}, {}, UpstreamReply::After::kHoldOpen},
       std::chrono::milliseconds(300),
       100,
       false,
       "",
       nullptr},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an upstream of its own on a new port, so no connection from an earlier case
    // can be reused.
    testing_support::ScriptedUpstream upstream([&](const std::string&) { return c.reply; });
    const auto started = std::chrono::steady_clock::now();
    auto r =
        client.fetch({"GET", "http://127.0.0.1:" + std::to_string(upstream.port()) + "/m", {}, ""},
                     c.deadline, c.max_body);
    // The slack of 2 s is still short enough to catch a missed deadline: in the split body case
    // the limit is 2.4 s, while the second piece comes only after 3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.deadline + std::chrono::seconds(2));
    if (!c.has_head) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, "upstream");
      EXPECT_FALSE(r.error().message.empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 200u);
    if (c.body_error == nullptr) {
      EXPECT_EQ(r->body, c.body);
      EXPECT_FALSE(r->body_error);
    } else {
      ASSERT_TRUE(r->body_error);
      EXPECT_TRUE(std::string(c.body_error).empty() ? !r->body_error->empty()
                                                    : *r->body_error == c.body_error)
          << *r->body_error;
      // For the body over the cap, how much of it is kept is left open and not compared.
      if (!c.body.empty()) {
        EXPECT_EQ(r->body, c.body);
      }
    }
  }
}

using testing_support::Coding;
using testing_support::compress;

// Builds 134,890 bytes: 30 fixed bytes for each of the 4000 events plus the digits of the numbers.
// The text repeats a lot, so a small piece of compressed input can unfold into much output. The
// escapes are two characters of three UTF-8 bytes each, so a piece of output may end inside a
// character.
std::string plain_body() {
  std::string text;
  for (int i = 0; i < 4000; ++i) {
    text += "data: {\"n\":" + std::to_string(i) + ",\"text\":\"\xE4\xBD\xA0\xE5\xA5\xBD\"}\n\n";
  }
  return text;
}

// Fed in pieces of `step` bytes, as a stream arrives.
Result<std::string> decode_in_pieces(std::string_view coding, std::string_view body,
                                     std::size_t step) {
  // The decoder is null when there is nothing to undo, as a test below shows, so callers must pass
  // a list with at least one real coding.
  auto decoder = make_content_decoder(coding);
  if (!decoder.ok()) {
    return decoder.error();
  }
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += step) {
    // substr() shortens the last piece when fewer than step bytes are left.
    auto piece = (*decoder)->feed(body.substr(at, step));
    if (!piece.ok()) {
      return piece.error();
    }
    out += *piece;
  }
  // Needed after the last piece: a body that stops early looks like one that is still arriving
  // until the decoder is told that no more will come.
  auto done = (*decoder)->finish();
  if (!done.ok()) {
    return done.error();
  }
  return out;
}

TEST(ContentDecoding, UndoesEachCodingWholeAndInPieces) {
  const std::string plain = plain_body();
  struct Row {
    std::string_view header;
    std::string body;
  };
  // Coding names match in any case, and x-gzip is another name for gzip. Both zlib-wrapped and raw
  // deflate data must be accepted under "deflate", since the header does not tell them apart. An
  // identity entry in a list changes nothing.
  const Row rows[] = {
      {"gzip", compress(Coding::kGzip, plain)},
      {"X-GZIP", compress(Coding::kGzip, plain)},
      {"deflate", compress(Coding::kZlib, plain)},
      {"deflate", compress(Coding::kRawDeflate, plain)},
      {"br", compress(Coding::kBrotli, plain)},
      // Applied in the order listed, so undone from the last.
      {"gzip, br", compress(Coding::kBrotli, compress(Coding::kGzip, plain))},
      {"identity, gzip", compress(Coding::kGzip, plain)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    auto whole = decode_content(row.header, row.body);
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_EQ(*whole, plain);
    // Steps of one byte put a cut at every position, including inside the format's own header and
    // trailer; 4096 is closer to the size of a network read.
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      auto pieces = decode_in_pieces(row.header, row.body, step);
      ASSERT_TRUE(pieces.ok()) << step << ": " << pieces.error().message;
      EXPECT_EQ(*pieces, plain) << step;
    }
  }
}

TEST(ContentDecoding, IdentityUnknownCorruptAndTruncated) {
  EXPECT_TRUE(is_identity_encoding(""));
  EXPECT_TRUE(is_identity_encoding(" Identity "));
  EXPECT_FALSE(is_identity_encoding("gzip"));
  auto none = make_content_decoder("identity");
  ASSERT_TRUE(none.ok());
  // Success with a null decoder means that the body can be used as it is; it is not an error.
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(*decode_content("", "as is"), "as is");

  auto unknown = make_content_decoder("zstd");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, kDecodeError);
  EXPECT_EQ(unknown.error().message, "unsupported content-encoding zstd");
  // One unsupported name makes the whole list fail, even next to a known one, because a body that
  // is only partly decoded is of no use.
  EXPECT_FALSE(make_content_decoder("gzip, compress").ok());

  const std::string plain = plain_body();
  struct Row {
    std::string_view header;
    std::string body;
    std::string_view message;
  };
  const std::string gzip = compress(Coding::kGzip, plain);
  const std::string br = compress(Coding::kBrotli, plain);
  // Cut, corrupt and overlong bodies each have their own message. Extra bytes after a complete
  // gzip body are an error too and are not dropped silently.
  const Row rows[] = {
      {"gzip", "not gzip at all", "corrupt gzip body"},
      {"gzip", gzip.substr(0, gzip.size() / 2), "truncated gzip body"},
      {"gzip", gzip + "tail", "data after the end of the compressed body"},
      {"br", br.substr(0, br.size() / 2), "truncated br body"},
      {"br", std::string(64, '\xFF'), "corrupt br body"},
      {"deflate", compress(Coding::kZlib, plain).substr(0, 40), "truncated deflate body"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.header) + " " + std::string(row.message));
    auto decoded = decode_content(row.header, row.body);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message, row.message);
    // The message must not depend on how the body was cut. The added "tail", for example, may come
    // in the same piece as the end of the gzip data or partly in the next one.
    auto pieces = decode_in_pieces(row.header, row.body, 5);
    ASSERT_FALSE(pieces.ok());
    EXPECT_EQ(pieces.error().message, row.message);
  }
}

}  // namespace
}  // namespace quilltap::http
