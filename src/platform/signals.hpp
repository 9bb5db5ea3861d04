#pragma once

#include <functional>

#include "util/result.hpp"

namespace quilltap::platform {

// From now on SIGTERM, SIGINT and SIGHUP no longer end the process by themselves: each one that
// arrives calls `handler` with the signal's number, on a thread of its own that lives as long as
// the process. Children started later get the default actions back (exec resets handlers).
// Call once, from the main thread. Fails with the system's text when the handlers or the thread
// cannot be set up; the signals then keep their default actions.
Result<void> on_termination_signals(std::function<void(int signal)> handler);

}  // namespace quilltap::platform
