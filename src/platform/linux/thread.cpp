/*
 * Runs a job on a new thread with a chosen stack size and blocks until it ends, and offers an
 * immediate process exit.
 */
#include "platform/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace quilltap::platform {
namespace {

struct Start {
  std::string name;
  std::function<void()>* job;
};

// The thread names itself before the job runs, so the job always sees its name.
void* run_job(void* argument) {
  const auto* start = static_cast<const Start*>(argument);
  (void)::pthread_setname_np(::pthread_self(), start->name.c_str());
  (*start->job)();
  return nullptr;
}

}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::string& name,
                                      std::function<void()> job) {
  pthread_attr_t attributes;
  if (const int err = ::pthread_attr_init(&attributes); err != 0) {
    return make_error("thread", std::strerror(err));
  }
  int err = ::pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  // Linux allows 15 bytes of thread name plus the NUL and rejects longer ones. The thread borrows
  // this local and `job` by pointer, which holds because the join precedes the return.
  Start start{name.substr(0, 15), &job};
  if (err == 0) {
    err = ::pthread_create(&thread, &attributes, run_job, &start);
  }
  ::pthread_attr_destroy(&attributes);
  if (err != 0) {
    return make_error("thread", std::strerror(err));
  }
  ::pthread_join(thread, nullptr);
  return {};
}

// _exit skips exit handlers, static destructors and stdio flushing, so buffered output must be
// flushed first.
void exit_process_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace quilltap::platform
