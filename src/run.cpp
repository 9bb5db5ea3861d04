/*
 * Initialises logging from the environment, then returns exit code 0.
 */
#include "run.hpp"

#include "log/log.hpp"

namespace quilltap {

int run() {
  log::init_from_env();
  return 0;
}

}  // namespace quilltap
