/*
 * Runs a body that translates provider chunks into message events over scripted upstreams, and
 * checks what comes out, when the upstream is read and when it is let go. pull() gives the body a
 * TimedUpstream, drives it on an io_context and returns the chunks with the read count and the
 * destruction flag. The upstream reports through raw pointers, so those counters have to outlive
 * the body. Items come through take_ready, which costs no read, or through next(), which counts
 * one and waits. The last tests check how ClientUpstreamBody maps a client body's pieces, end and
 * errors.
 */
#include "proxy/model_transform_body.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilltap::proxy {
namespace {

namespace asio = boost::asio;

// Replays a script of upstream items; each waits a little on a timer first, like a provider that
// has nothing yet. Counts reads and notes its own destruction.
class TimedUpstream : public UpstreamBody {
 public:
  // `at_hand`: per item, whether take_ready hands it over (none when left empty).
  TimedUpstream(std::deque<UpstreamItem> items, int* reads, bool* destroyed,
                std::deque<bool> at_hand = {})
      : items_(std::move(items)),
        at_hand_(std::move(at_hand)),
        reads_(reads),
        destroyed_(destroyed) {
    // Gives both queues the same length, so front() and pop_front() on the flags stay valid as
    // long as an item is left. A missing flag counts as not at hand.
    at_hand_.resize(items_.size(), false);
  }
  ~TimedUpstream() override { *destroyed_ = true; }

  std::optional<UpstreamItem> take_ready() override {
    // An item that is not at hand stays in front and holds back those behind it, so the order is
    // kept until next() fetches it.
    if (items_.empty() || !at_hand_.front()) {
      return std::nullopt;
    }
    UpstreamItem item = std::move(items_.front());
    items_.pop_front();
    at_hand_.pop_front();
    return item;
  }

  asio::awaitable<UpstreamItem> next() override {
    ++*reads_;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    // One read too many fails the test but still returns an end, so that the body can finish
    // instead of waiting for the deadline.
    if (items_.empty()) {
      ADD_FAILURE() << "read past the end of the upstream body";
      co_return UpstreamItem{UpstreamItem::Kind::kEnd, ""};
    }
    UpstreamItem item = std::move(items_.front());
    items_.pop_front();
    at_hand_.pop_front();
    co_return item;
  }

 private:
  std::deque<UpstreamItem> items_;
  std::deque<bool> at_hand_;
  int* reads_;
  bool* destroyed_;
};

UpstreamItem bytes(std::string data) { return {UpstreamItem::Kind::kBytes, std::move(data)}; }
UpstreamItem read_error(std::string text) { return {UpstreamItem::Kind::kError, std::move(text)}; }
UpstreamItem end_of_body() { return {UpstreamItem::Kind::kEnd, ""}; }

struct BodyRun {
  std::vector<std::string> chunks;
  // Upstream reads done before each chunk was delivered.
  std::vector<int> reads_before;
  int reads = 0;
  bool upstream_destroyed = false;
  // Stays false when pull() stops at its limit, which tells a dropped body from one that ran out.
  bool ended = false;
};

// Pulls up to `limit` chunks from the body, on a real io_context, with a deadline. With
// `at_hand` (per item, see TimedUpstream) each chunk is first asked of try_next, as the
// connection does, and waited for with next() only when that has none.
BodyRun pull(std::deque<UpstreamItem> items, std::size_t limit = 1000,
             std::optional<std::deque<bool>> at_hand = std::nullopt) {
  BodyRun run;
  asio::io_context io;
  auto body = std::make_unique<SseTranslateStream>(std::make_unique<TimedUpstream>(
      std::move(items), &run.reads, &run.upstream_destroyed, at_hand.value_or(std::deque<bool>{})));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (run.chunks.size() < limit) {
          std::optional<std::string> chunk;
          // False from try_next means nothing is at hand and next() must wait; true means chunk is
          // settled, with an empty optional standing for the end.
          if (!at_hand || !body->try_next(chunk)) {
            chunk = co_await body->next();
          }
          if (!chunk) {
            run.ended = true;
            break;
          }
          run.chunks.push_back(std::move(*chunk));
          run.reads_before.push_back(run.reads);
        }
        // Drops the body inside the coroutine, also after the limit, so that upstream_destroyed is
        // already set when the run is returned.
        body.reset();
      },
      asio::detached);
  // run_for returns early once no work is left, and the context is then stopped. At the deadline
  // work is still pending and stopped() is false.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped()) << "the body did not finish within the deadline";
  return run;
}

// The text goes into the JSON as it is, so it must hold nothing that needs escaping.
std::string text_chunk(const std::string& text) {
  return "data: {\"id\":\"c\",\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"" + text +
         "\"}}]}\n\n";
}

// Skips the 7 characters of "event: " and stops at the line end: in "event: error" the newline is
// at 12, which leaves 5 characters, "error".
std::string event_name(const std::string& chunk) { return chunk.substr(7, chunk.find('\n') - 7); }

TEST(SseTranslateStream, HalfAnEventWaitsForTheRest) {
  const std::string event = text_chunk("hi");
  // The first 20 bytes end inside the key "model", so neither half is valid JSON by itself.
  const BodyRun run = pull({bytes(event.substr(0, 20)), bytes(event.substr(20)), end_of_body()});
  // One text delta closed by the end of the body makes six events: message_start,
  // content_block_start, content_block_delta, content_block_stop, message_delta and message_stop.
  ASSERT_EQ(run.chunks.size(), 6u);
  // Nothing came out before the second half was read.
  EXPECT_EQ(run.reads_before[0], 2);
  EXPECT_EQ(event_name(run.chunks[0]), "message_start");
  EXPECT_TRUE(run.ended);
}

TEST(SseTranslateStream, OneChunkPerEventInOrderBeforeTheNextRead) {
  const BodyRun run =
      pull({bytes(text_chunk("a") + text_chunk("b") + "data: [DONE]\n\n"), end_of_body()});
  std::vector<std::string> names;
  for (const std::string& chunk : run.chunks) {
    EXPECT_EQ(chunk.find("event: "), 0u);
    EXPECT_TRUE(chunk.ends_with("\n\n"));
    names.push_back(event_name(chunk));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"message_start", "content_block_start",
                                             "content_block_delta", "content_block_delta",
                                             "content_block_stop", "message_stop"}));
  // All six came from the first upstream chunk; the end was read only after they went out.
  EXPECT_EQ(run.reads_before, (std::vector<int>{1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(run.reads, 2);
  EXPECT_TRUE(run.ended);
}

TEST(SseTranslateStream, WhatTheProviderHasAtHandIsTranslatedWithoutAWait) {
  // The same script, every item at hand or not in turn: the same events, in the same order, and
  // a wait only for an item that was not at hand.
  const std::string event = text_chunk("hi");
  // The second item completes the first event and brings another whole one. Five chunks are due:
  // message_start, content_block_start, two deltas and the error.
  const std::deque<UpstreamItem> script = {bytes(event.substr(0, 20)),
                                           bytes(event.substr(20) + text_chunk("more")),
                                           read_error("connection reset")};
  const BodyRun waited = pull(script);
  ASSERT_TRUE(waited.ended);
  ASSERT_EQ(waited.chunks.size(), 5u);
  // Three items give eight patterns, one bit per item. Pattern 5 is binary 101: items 0 and 2 are
  // at hand, item 1 is not, so one wait is due. Pattern 0 still asks try_next first, unlike the
  // reference run.
  for (unsigned pattern = 0; pattern < 8; ++pattern) {
    std::deque<bool> at_hand;
    int waits = 0;
    for (unsigned i = 0; i < script.size(); ++i) {
      at_hand.push_back((pattern >> i & 1u) != 0);
      waits += at_hand.back() ? 0 : 1;
    }
    const BodyRun run = pull(script, 1000, at_hand);
    EXPECT_EQ(run.chunks, waited.chunks) << "pattern " << pattern;
    EXPECT_EQ(run.reads, waits) << "pattern " << pattern;
    EXPECT_TRUE(run.ended) << "pattern " << pattern;
    EXPECT_TRUE(run.upstream_destroyed) << "pattern " << pattern;
  }
}

TEST(SseTranslateStream, AfterTheLastEventNothingIsAtHandButTheEnd) {
  int reads = 0;
  bool destroyed = false;
  SseTranslateStream body(std::make_unique<TimedUpstream>(
      std::deque<UpstreamItem>{bytes(text_chunk("a") + "data: [DONE]\n\n"), end_of_body()}, &reads,
      &destroyed, std::deque<bool>{true, true}));
  std::vector<std::string> names;
  std::optional<std::string> chunk;
  // Stops on false as well as on an empty chunk. No io_context runs here, so nothing can be waited
  // for.
  while (body.try_next(chunk) && chunk) {
    names.push_back(event_name(*chunk));
  }
  EXPECT_EQ(names.back(), "message_stop");
  EXPECT_EQ(chunk, std::nullopt);
  // The provider's own end is never asked for: the marker ended the stream.
  EXPECT_TRUE(destroyed);
  chunk = "unset";
  EXPECT_TRUE(body.try_next(chunk));
  EXPECT_EQ(chunk, std::nullopt);
  // Only the upstream's next() raises the count, so zero shows that nothing was waited for. Items
  // handed over by take_ready are not in it.
  EXPECT_EQ(reads, 0);
}

TEST(SseTranslateStream, ReadErrorEndsWithOneErrorEvent) {
  const BodyRun run = pull({bytes(text_chunk("partial")), read_error("connection reset")});
  // These are message_start, content_block_start, one delta and the error: the open block and
  // message get no closing events before it.
  ASSERT_EQ(run.chunks.size(), 4u);
  EXPECT_EQ(run.chunks.back(),
            "event: error\ndata: {\"error\":{\"message\":\"upstream stream error: connection "
            "reset\",\"type\":\"stream_error\"},\"type\":\"error\"}\n\n");
  EXPECT_EQ(run.reads, 2) << "nothing is read after the error";
  EXPECT_TRUE(run.ended);
}

TEST(SseTranslateStream, EndWithoutMarkerClosesTheMessage) {
  const BodyRun run = pull({bytes(text_chunk("x")), end_of_body()});
  ASSERT_FALSE(run.chunks.empty());
  // Unlike the bare [DONE] above, the end of the body also brings a message_delta before
  // message_stop.
  EXPECT_EQ(event_name(run.chunks[run.chunks.size() - 2]), "message_delta");
  EXPECT_EQ(event_name(run.chunks.back()), "message_stop");
  EXPECT_TRUE(run.ended);
  EXPECT_TRUE(run.upstream_destroyed);
}

TEST(SseTranslateStream, InStreamErrorStopsReadingTheProvider) {
  // The provider would go on, but the body must not read it after the error event.
  const BodyRun run =
      pull({bytes(text_chunk("x") + "data: {\"error\":{\"message\":\"boom\"}}\n\n")});
  // The script has a single item and no end, so a second read would run past it and fail the test
  // in TimedUpstream.
  ASSERT_FALSE(run.chunks.empty());
  EXPECT_EQ(event_name(run.chunks.back()), "error");
  EXPECT_EQ(run.reads, 1);
  EXPECT_TRUE(run.ended);
  EXPECT_TRUE(run.upstream_destroyed);
}

TEST(SseTranslateStream, DisconnectDropsTheUpstreamAtOnce) {
  int reads = 0;
  bool destroyed = false;
  std::deque<UpstreamItem> items;
  items.push_back(bytes(text_chunk("a")));
  SseTranslateStream body(std::make_unique<TimedUpstream>(std::move(items), &reads, &destroyed));
  // No io_context exists yet, so the upstream has to go within this call, not in a later handler.
  body.on_disconnect();
  EXPECT_TRUE(destroyed);
  asio::io_context io;
  std::optional<std::string> chunk = "unset";
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { chunk = co_await body.next(); }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(chunk, std::nullopt);
  EXPECT_EQ(reads, 0);
}

TEST(SseTranslateStream, DroppingTheBodyDropsTheUpstream) {
  // The agent goes away after the first chunk: no further upstream read, the upstream is gone.
  const BodyRun run = pull({bytes(text_chunk("a")), bytes(text_chunk("b")), end_of_body()}, 1);
  EXPECT_EQ(run.chunks.size(), 1u);
  EXPECT_FALSE(run.ended);
  EXPECT_EQ(run.reads, 1);
  EXPECT_TRUE(run.upstream_destroyed);
}

// A client body that hands out scripted pieces and notes a cancel.
class ScriptedClientBody : public http::ClientBody {
 public:
  explicit ScriptedClientBody(std::deque<Result<std::optional<std::string>>> pieces)
      : pieces_(std::move(pieces)) {}
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    auto piece = std::move(pieces_.front());
    pieces_.pop_front();
    co_return piece;
  }
  std::optional<Result<std::optional<std::string>>> take_ready() override {
    if (ready.empty()) {
      return std::nullopt;
    }
    // An entry may itself be empty, which plays "nothing at hand this time" between two pieces; it
    // is used up like the others.
    auto piece = std::move(ready.front());
    ready.pop_front();
    return piece;
  }
  void cancel() override { cancelled = true; }
  bool cancelled = false;
  // What take_ready hands over, in turn; nothing once empty.
  std::deque<std::optional<Result<std::optional<std::string>>>> ready;

 private:
  std::deque<Result<std::optional<std::string>>> pieces_;
};

TEST(ClientUpstreamBody, MapsPiecesEndAndErrorsAndCancelsWhenDropped) {
  std::deque<Result<std::optional<std::string>>> pieces;
  pieces.emplace_back(std::optional<std::string>(text_chunk("a")));
  pieces.emplace_back(make_error("transfer", "Recv failure: Connection reset by peer"));
  auto client_body = std::make_shared<ScriptedClientBody>(std::move(pieces));
  std::vector<std::string> chunks;
  {
    // The inner scope ends the body before cancelled is checked; the test's own shared_ptr keeps
    // the client body alive for that.
    SseTranslateStream body(std::make_unique<ClientUpstreamBody>(client_body));
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (auto chunk = co_await body.next()) {
            chunks.push_back(std::move(*chunk));
          }
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(io.stopped());
  }
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_NE(chunks.back().find("upstream stream error: Recv failure: Connection reset by peer"),
            std::string::npos);
  EXPECT_TRUE(client_body->cancelled);

  std::deque<Result<std::optional<std::string>>> ended;
  ended.emplace_back(std::optional<std::string>());
  auto empty_body = std::make_shared<ScriptedClientBody>(std::move(ended));
  ClientUpstreamBody upstream(empty_body);
  asio::io_context io;
  UpstreamItem item{UpstreamItem::Kind::kBytes, "unset"};
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { item = co_await upstream.next(); }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(item.kind, UpstreamItem::Kind::kEnd);
}

TEST(ClientUpstreamBody, WhatTheClientHasAtHandKeepsItsKind) {
  auto client_body =
      std::make_shared<ScriptedClientBody>(std::deque<Result<std::optional<std::string>>>{});
  client_body->ready.emplace_back(std::optional<std::string>("data: x"));
  // An empty outer optional means nothing at hand. The last entry is instead a successful result
  // around an empty string optional, which means the end of the body.
  client_body->ready.emplace_back(std::nullopt);
  client_body->ready.emplace_back(make_error("upstream", "Recv failure"));
  client_body->ready.emplace_back(std::optional<std::string>());
  ClientUpstreamBody upstream(client_body);
  const auto piece = upstream.take_ready();
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->kind, UpstreamItem::Kind::kBytes);
  EXPECT_EQ(piece->data, "data: x");
  EXPECT_FALSE(upstream.take_ready().has_value()) << "nothing at hand";
  const auto error = upstream.take_ready();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, UpstreamItem::Kind::kError);
  EXPECT_EQ(error->data, "Recv failure");
  const auto end = upstream.take_ready();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, UpstreamItem::Kind::kEnd);
}

}  // namespace
}  // namespace quilltap::proxy
