#include "platform/argument_limits.hpp"

#include <unistd.h>

#include <algorithm>

namespace quilltap::platform {

ArgumentLimits argument_limits() {
  // The kernel refuses any one string longer than 32 pages (MAX_ARG_STRLEN, its NUL included),
  // and all of them together beyond a quarter of the stack limit, which it caps at 6 MiB.
  const long page = ::sysconf(_SC_PAGESIZE);
  const long arg_max = ::sysconf(_SC_ARG_MAX);
  ArgumentLimits limits;
  limits.max_argument_bytes = static_cast<std::size_t>(page > 0 ? page : 4096) * 32 - 1;
  limits.max_total_bytes = std::min<std::size_t>(
      arg_max > 0 ? static_cast<std::size_t>(arg_max) : 131072, std::size_t{6} << 20);
  return limits;
}

}  // namespace quilltap::platform
