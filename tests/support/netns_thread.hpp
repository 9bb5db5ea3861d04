#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace quilltap::testing_support {

// A thread that has entered a network namespace (one made by NetnsLab). Every socket it opens and
// every thread it starts belongs to that namespace, so a whole application can run inside it
// in-process. Jobs run in order.
class NetnsThread {
 public:
  // Adds a failure to the test when the namespace cannot be entered; jobs then run outside it.
  explicit NetnsThread(const std::string& ns);
  ~NetnsThread();
  NetnsThread(const NetnsThread&) = delete;
  NetnsThread& operator=(const NetnsThread&) = delete;

  bool entered() const { return entered_; }

  // Runs `job` on the thread and returns its result.
  template <typename F>
  auto run(F job) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::move(job));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  // Starts a thread inside the namespace.
  std::thread start(std::function<void()> body) {
    return run([body = std::move(body)]() mutable { return std::thread(std::move(body)); });
  }

 private:
  void post(std::function<void()> job);
  void loop(const std::string& ns, std::promise<bool>& ready);

  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  bool entered_ = false;
  std::thread thread_;
};

}  // namespace quilltap::testing_support
