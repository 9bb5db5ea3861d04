#include "platform/argument_limits.hpp"

#include "platform/windows/command_line.hpp"

namespace quilltap::platform {

ArgumentLimits argument_limits() {
  // A child gets one command line of at most 32,767 UTF-16 units (a UTF-8 byte is at most one
  // unit); its environment is a block of its own, which no such limit shares, so it is given
  // room here instead of counting against the line. The launcher measures the line it builds.
  ArgumentLimits limits;
  limits.max_argument_bytes = windows::kMaxCommandLineUnits - 1;
  limits.max_total_bytes = windows::kMaxCommandLineUnits + (std::size_t{1} << 20);
  return limits;
}

}  // namespace quilltap::platform
