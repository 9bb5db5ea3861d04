/*
 * Keeps one thread inside a network namespace and feeds it jobs through a queue guarded by a
 * mutex. The constructor blocks until the thread has tried to enter; the destructor raises the
 * stop flag and joins.
 */
#include "support/netns_thread.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quilltap::testing_support {

NetnsThread::NetnsThread(const std::string& ns) {
  std::promise<bool> ready;
  auto entered = ready.get_future();
  thread_ = std::thread([this, ns, &ready] { loop(ns, ready); });
  entered_ = entered.get();
  EXPECT_TRUE(entered_) << "cannot enter network namespace " << ns;
}

NetnsThread::~NetnsThread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void NetnsThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

void NetnsThread::loop(const std::string& ns, std::promise<bool>& ready) {
  const std::string path = "/run/netns/" + ns;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // setns moves only the calling thread, so the rest of the process keeps its namespace.
  bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  ready.set_value(ok);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    // Stopping waits for an empty queue: jobs already posted still run.
    if (jobs_.empty()) {
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked during the job so others can post meanwhile.
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace quilltap::testing_support
