/*
 * Writes the message to stderr and aborts, flushing first because abort() need not.
 */
#include "util/locked.hpp"

#include <cstdio>
#include <cstdlib>

namespace quilltap::util {

void die_poisoned(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quilltap::util
