#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "util/result.hpp"

namespace quilltap::platform {

// Runs `job` on a new thread with a stack of `stack_bytes` and the name `name` (at most 15
// bytes are kept), and waits for it to end. Fails with the system's text when the thread cannot
// be created; `job` has then not run.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::string& name,
                                      std::function<void()> job);

// Flushes standard output and standard error and ends the process with `code` at once: no
// static destructors run, so threads still working cannot trip over torn-down objects.
[[noreturn]] void exit_process_now(int code);

}  // namespace quilltap::platform
