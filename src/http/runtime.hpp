#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quilltap::http {

// The process's task runtime: one io_context run by `io_threads` threads for every
// asynchronous task (LAN API, model proxy, UI commands), and a separate thread pool for
// blocking jobs (agent detection, installs, folder listing), so those never stall the
// event loop.
//
// Threads start in the constructor. `stop()` (also run by the destructor) cancels all
// outstanding work, joins every thread and is idempotent; call it from a thread the runtime
// does not own.
class Runtime {
 public:
  explicit Runtime(std::size_t io_threads = 2, std::size_t blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  std::size_t io_threads() const { return threads_.size(); }

  // Runs `job` on the blocking pool and resumes the awaiting coroutine on its own executor
  // with the job's result (an exception thrown by the job is rethrown there).
  template <typename F>
  auto run_blocking(F job) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    return run_blocking_on(blocking_.get_executor(), std::move(job));
  }

  // The same for a caller that holds only a pool executor.
  template <typename F>
  static auto run_blocking_on(boost::asio::thread_pool::executor_type pool, F job)
      -> boost::asio::awaitable<std::invoke_result_t<F&>>;

  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

namespace runtime_detail {
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_job(F job) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    job();
    co_return;
  } else {
    co_return job();
  }
}
}  // namespace runtime_detail

template <typename F>
auto Runtime::run_blocking_on(boost::asio::thread_pool::executor_type pool, F job)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  // co_spawn with use_awaitable completes back on the awaiting coroutine's executor.
  return boost::asio::co_spawn(pool, runtime_detail::call_job(std::move(job)),
                               boost::asio::use_awaitable);
}

}  // namespace quilltap::http
