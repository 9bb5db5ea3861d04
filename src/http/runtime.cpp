#include "http/runtime.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace quilltap::http {
namespace {
constexpr log::Target kLog("quilltap_lib::runtime");
}

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : io_(static_cast<int>(std::max<std::size_t>(io_threads, 1))),
      work_(io_.get_executor()),
      blocking_(std::max<std::size_t>(blocking_threads, 1)) {
  const std::size_t n = std::max<std::size_t>(io_threads, 1);
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      // A task that lets an exception escape ends up here; keep the other tasks running.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          kLog.error("task ended with an uncaught exception: {}", e.what());
        }
      }
    });
  }
}

JobThreads::~JobThreads() { wait_idle(); }

std::size_t JobThreads::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool JobThreads::reserve() {
  std::lock_guard lock(mutex_);
  if (running_ >= limit_) {
    return false;
  }
  ++running_;
  return true;
}

void JobThreads::release() {
  // Notified under the lock: a waiter may destroy this object as soon as it sees zero.
  std::lock_guard lock(mutex_);
  --running_;
  idle_.notify_all();
}

void JobThreads::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  blocking_.stop();
  blocking_.join();
  jobs_.wait_idle();
}

}  // namespace quilltap::http
