/*
 * Turns system clock time points into UTC text and Unix numbers, and implements the shared parts
 * of Clock. The text formats go through to_civil(), which splits a time into calendar fields.
 * Clock's methods call the virtual now(), so a replaced clock drives them too.
 */
#include "util/times.hpp"

#include <fmt/format.h>

#include "util/clock.hpp"

namespace quilltap::util {
namespace {

using std::chrono::duration_cast;

// Civil date from days since 1970-01-01 (proleptic Gregorian), valid for any int64 day count.
struct CivilTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
};

CivilTime to_civil(std::chrono::system_clock::time_point t) {
  const auto since = duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = since / 1'000'000'000;
  std::int64_t nanos = since % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 are moved down to a non-negative
  // remainder. One nanosecond before the epoch becomes second -1 with 999999999 nanoseconds, then
  // day -1 at 23:59:59.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Counts years from March, which puts the leap day last, in eras of 146097 days (400 years). Day
  // 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1 January 1970.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the March-based year, so they belong to the next calendar year.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return CivilTime{year,
                   month,
                   day,
                   static_cast<unsigned>(rem / 3600),
                   static_cast<unsigned>(rem % 3600 / 60),
                   static_cast<unsigned>(rem % 60),
                   nanos};
}

std::string date_time(const CivilTime& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms = duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::string rfc3339_seconds(std::chrono::system_clock::time_point t) {
  return date_time(to_civil(t)) + "Z";
}

std::string rfc3339_nanos_offset(std::chrono::system_clock::time_point t) {
  const CivilTime c = to_civil(t);
  std::string fraction;
  // Picks the shortest of 3, 6 or 9 digits that loses nothing, or no fraction for zero.
  // Milliseconds come first because their multiples also pass the microsecond test: 120000000
  // gives `.120`, 1500 gives `.000001500`.
  if (c.nanos % 1'000'000 == 0 && c.nanos != 0) {
    fraction = fmt::format(".{:03}", c.nanos / 1'000'000);
  } else if (c.nanos % 1'000 == 0 && c.nanos != 0) {
    fraction = fmt::format(".{:06}", c.nanos / 1'000);
  } else if (c.nanos != 0) {
    fraction = fmt::format(".{:09}", c.nanos);
  }
  return date_time(c) + fraction + "+00:00";
}

std::string imf_fixdate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const CivilTime c = to_civil(t);
  // 1970-01-01 was a Thursday.
  const auto days = std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
  // Keeps the index in 0 to 6 for negative days: -1 gives 6, `Wed`.
  const auto weekday = static_cast<std::size_t>(((days % 7) + 7) % 7);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

std::int64_t Clock::now_ms() const { return unix_ms(now()); }

// Unlike now_ms(), this goes negative before 1970.
double Clock::now_seconds() const {
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

Clock& system_clock() {
  // Built on first use; the language makes that initialization thread-safe.
  static SystemClock clock;
  return clock;
}

}  // namespace quilltap::util
