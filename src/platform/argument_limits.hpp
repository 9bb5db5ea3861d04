#pragma once

#include <cstddef>

namespace quilltap::platform {

// What one program start may carry on this system. Any thread.
struct ArgumentLimits {
  // The longest single argument or environment entry, in bytes without its terminating NUL.
  std::size_t max_argument_bytes = 0;
  // The whole start: every argument and environment string with its NUL (the program's path
  // counted once more), plus one pointer for each.
  std::size_t max_total_bytes = 0;
};

ArgumentLimits argument_limits();

}  // namespace quilltap::platform
