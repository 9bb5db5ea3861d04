#include "http/connection_book.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quilltap::http {
namespace {

using TimePoint = ConnectionBook::TimePoint;

TimePoint at(int seconds) { return TimePoint(std::chrono::seconds(seconds)); }

// Books a connection whose closing is recorded in `closed`.
std::optional<ConnectionBook::Id> book_one(ConnectionBook& book, const std::string& peer,
                                           TimePoint now, std::vector<ConnectionBook::Id>& closed) {
  auto admission = book.admit(peer, now);
  if (admission.close_other) {
    admission.close_other();
  }
  if (admission.id) {
    const auto id = *admission.id;
    EXPECT_TRUE(book.attach(id, [&closed, id] { closed.push_back(id); }));
  }
  return admission.id;
}

TEST(ConnectionBook, AFullPeerMakesRoomAmongItsOwnThenAFullBookAmongAll) {
  ConnectionBook book(ConnectionCaps{3, 2});
  std::vector<ConnectionBook::Id> closed;
  const auto a1 = book_one(book, "192.0.2.20", at(0), closed);
  const auto a2 = book_one(book, "192.0.2.20", at(1), closed);
  ASSERT_TRUE(a1 && a2);
  // The peer is at its share: its own oldest waiting connection goes.
  const auto a3 = book_one(book, "192.0.2.20", at(2), closed);
  ASSERT_TRUE(a3);
  EXPECT_EQ(closed, std::vector<ConnectionBook::Id>{*a1});
  EXPECT_FALSE(book.head_arrived(*a1));  // picked: it must close even if its head came
  book.remove(*a1);
  EXPECT_EQ(book.open(), 2u);

  const auto b1 = book_one(book, "192.0.2.21", at(3), closed);
  ASSERT_TRUE(b1);
  EXPECT_EQ(book.open(), 3u);
  // The book is full: the longest wait of all goes, whoever holds it. a2 got a head and is
  // busy; a3 (since 2 s) has waited longer than b1 (since 3 s).
  EXPECT_TRUE(book.head_arrived(*a2));
  const auto c1 = book_one(book, "192.0.2.22", at(4), closed);
  ASSERT_TRUE(c1);
  EXPECT_EQ(closed.back(), *a3);
  EXPECT_TRUE(book.head_arrived(*c1));
  // A kept-alive connection that waits again for its next head counts from then on.
  book.waiting_for_head(*a2, at(5));
  book.waiting_for_head(*a2, at(9));  // a wait already running keeps its start
  const auto d1 = book_one(book, "192.0.2.23", at(10), closed);
  ASSERT_TRUE(d1);
  EXPECT_EQ(closed.back(), *b1);
  const auto d2 = book_one(book, "192.0.2.23", at(11), closed);
  EXPECT_EQ(closed.back(), *a2);
  EXPECT_TRUE(book.booked(*a2));  // booked until it ends
  book.remove(*a2);
  EXPECT_FALSE(book.booked(*a2));

  // Nobody waits: the newcomer is refused and nobody is closed.
  ASSERT_TRUE(d2);
  for (const auto id : {*d1, *d2}) {
    EXPECT_TRUE(book.head_arrived(id));
  }
  const std::size_t closings = closed.size();
  EXPECT_FALSE(book_one(book, "192.0.2.24", at(12), closed));
  EXPECT_EQ(closed.size(), closings);
  EXPECT_EQ(book.open(), 3u);
}

TEST(ConnectionBook, AConnectionPickedBeforeItAttachedClosesAtOnce) {
  ConnectionBook book(ConnectionCaps{1, 1});
  const auto first = book.admit("192.0.2.20", at(0));
  ASSERT_TRUE(first.id);
  const auto second = book.admit("192.0.2.20", at(1));
  ASSERT_TRUE(second.id);
  ASSERT_TRUE(second.close_other);
  second.close_other();  // nothing attached yet: nothing to call
  EXPECT_FALSE(book.attach(*first.id, [] { FAIL() << "closed twice"; }));
  EXPECT_TRUE(book.attach(*second.id, [] {}));
}

TEST(ConnectionBook, RefusalsAndClosingsAreReportedOnceAMinute) {
  ConnectionBook book(ConnectionCaps{1, 1});
  EXPECT_FALSE(book.report(at(0)));
  const auto busy = book.admit("192.0.2.20", at(0));
  ASSERT_TRUE(busy.id);
  ASSERT_TRUE(book.head_arrived(*busy.id));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(book.admit("192.0.2.21", at(1)).id);
  }
  EXPECT_EQ(book.report(at(1)),
            "connection limits reached: 3 refused, 0 closed to make room since the last report (1 "
            "open of at most 1, at most 1 per address; most from 192.0.2.20: 1)");
  for (int i = 0; i < 600; ++i) {
    (void)book.admit("192.0.2.21", at(2));
    EXPECT_FALSE(book.report(at(2 + i / 20)));
  }
  book.waiting_for_head(*busy.id, at(61));
  const auto newcomer = book.admit("192.0.2.21", at(61));
  ASSERT_TRUE(newcomer.id && newcomer.close_other);
  EXPECT_EQ(book.report(at(61)),
            "connection limits reached: 600 refused, 1 closed to make room since the last report "
            "(1 open of at most 1, at most 1 per address; most from 192.0.2.21: 1)");
  EXPECT_FALSE(book.report(at(200)));  // nothing new
}

TEST(ConnectionBook, OutOfDescriptorsTheLongestIdleConnectionGoes) {
  ConnectionBook book(ConnectionCaps{10, 10});
  std::vector<ConnectionBook::Id> closed;
  const auto busy = book_one(book, "192.0.2.20", at(0), closed);
  const auto idle_long = book_one(book, "192.0.2.21", at(1), closed);
  const auto idle_short = book_one(book, "192.0.2.22", at(2), closed);
  ASSERT_TRUE(busy && idle_long && idle_short);
  EXPECT_TRUE(book.head_arrived(*busy));
  auto close = book.close_longest_idle();
  ASSERT_TRUE(close);
  close();
  EXPECT_EQ(closed, std::vector<ConnectionBook::Id>{*idle_long});
  EXPECT_EQ(book.open(), 2u);
  book.close_longest_idle()();
  EXPECT_EQ(closed.back(), *idle_short);
  EXPECT_FALSE(book.close_longest_idle()) << "a connection busy with a request stays";
  EXPECT_EQ(book.open(), 1u);
}

TEST(ConnectionBook, CapsFitTheDescriptorLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t total;
    std::size_t per_peer;
  };
  const Case cases[] = {
      {0, 512, 128},        // unknown: as asked
      {1 << 20, 512, 128},  // plenty
      {1024, 512, 128},    {200, 100, 100}, {64, 32, 32}, {1, 1, 1},
  };
  for (const auto& c : cases) {
    const auto caps = fit_to_descriptors(ConnectionCaps{512, 128}, c.limit);
    EXPECT_EQ(caps.max_connections, c.total) << c.limit;
    EXPECT_EQ(caps.max_per_peer, c.per_peer) << c.limit;
  }
}

}  // namespace
}  // namespace quilltap::http
