#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quilltap::util {

// Unix milliseconds of `t`; 0 for any time before 1970.
std::int64_t unix_ms(std::chrono::system_clock::time_point t);

// RFC 3339 in UTC to the whole second with "Z": "2026-12-15T20:12:22Z".
std::string rfc3339_seconds(std::chrono::system_clock::time_point t);

// RFC 3339 in UTC with the shortest exact fraction (none, 3, 6 or 9 digits) and "+00:00":
// "2026-12-15T20:12:22.123+00:00".
std::string rfc3339_nanos_offset(std::chrono::system_clock::time_point t);

// The IMF-fixdate of RFC 9110 (HTTP's Date field), to the whole second:
// "Tue, 15 Dec 2026 20:12:22 GMT".
std::string imf_fixdate(std::chrono::system_clock::time_point t);

}  // namespace quilltap::util
