/*
 * Checks the text forms and the millisecond count of instants given as nanoseconds since 1970,
 * before and after that point, and the unit conversion of the fake clock.
 */
#include "util/times.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_clock.hpp"

namespace quilltap::util {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The cast is needed because the tick of system_clock differs between standard libraries, and
// nanoseconds do not convert implicitly to a coarser one.
system_clock::time_point at_ns(std::int64_t ns) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns)));
}

TEST(Times, FormsOfOneInstant) {
  struct Case {
    std::int64_t ns;
    const char* seconds;
    const char* offset;
  };
  // The offset form writes no fraction for whole seconds and otherwise three, six or nine digits,
  // the fewest that lose nothing: 100,000 ns gives .000100 and 7 ns gives .000000007.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {1'765'829'542'000'000'000, "2025-12-15T20:12:22Z", "2025-12-15T20:12:22+00:00"},
      {1'765'829'542'123'000'000, "2025-12-15T20:12:22Z", "2025-12-15T20:12:22.123+00:00"},
      {1'765'829'542'000'100'000, "2025-12-15T20:12:22Z", "2025-12-15T20:12:22.000100+00:00"},
      {1'765'829'542'000'000'007, "2025-12-15T20:12:22Z", "2025-12-15T20:12:22.000000007+00:00"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00"},
      {-1'000'000'000, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(rfc3339_seconds(at_ns(c.ns)), c.seconds);
    EXPECT_EQ(rfc3339_nanos_offset(at_ns(c.ns)), c.offset);
  }
}

TEST(Times, ImfFixdateAsHttpDateFields) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  // Fractions are dropped, not rounded: 999 ms past 20:12:22 still reads 20:12:22.
  const Case cases[] = {
      {784'111'777'000'000'000, "Sun, 06 Nov 1994 08:49:37 GMT"},  // RFC 9110's own example
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1'765'829'542'999'000'000, "Mon, 15 Dec 2025 20:12:22 GMT"},
      {951'782'400'000'000'000, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-1'000'000'000, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imf_fixdate(at_ns(c.ns)), c.text);
  }
}

TEST(Times, UnixMillisecondsAreZeroBefore1970) {
  EXPECT_EQ(unix_ms(at_ns(1'765'829'542'123'456'789)), 1'765'829'542'123);
  // Five seconds before 1970 would be -5000; the result is held at 0 instead.
  EXPECT_EQ(unix_ms(at_ns(-5'000'000'000)), 0);
  fakes::FakeClock clock(42'500);
  EXPECT_EQ(clock.now_ms(), 42'500);
  EXPECT_DOUBLE_EQ(clock.now_seconds(), 42.5);
}

}  // namespace
}  // namespace quilltap::util
