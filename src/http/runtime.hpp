#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quilltap::http {

// Threads for long work (set-up jobs, environment probes, downloads): every job gets a thread of
// its own, so a slow install never holds a thread that command bodies or LAN routes wait for.
// At most `limit` jobs run at once; a start beyond that is refused.
class JobThreads {
 public:
  static constexpr std::size_t kDefaultLimit = 16;

  explicit JobThreads(std::size_t limit = kDefaultLimit) : limit_(limit) {}
  // Waits for every running job (see wait_idle).
  ~JobThreads();
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t running() const;

  // Starts `job` on a new thread and returns true, or returns false at once when `limit` jobs
  // are running or no thread can be made. Any thread.
  template <typename F>
  bool try_start(F job);

  // Runs `job` on a thread of its own and resumes the awaiting coroutine on its own executor
  // with the result; nothing when the start was refused. An exception thrown by the job is
  // rethrown in the coroutine.
  template <typename F>
  auto run(F job) -> boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>>;

  // Blocks until no job runs. Call from a thread that is not one of the jobs.
  void wait_idle();

 private:
  bool reserve();
  void release();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;  // guarded by mutex_
};

// The process's task runtime: one io_context run by `io_threads` threads for every
// asynchronous task (LAN API, model proxy, UI commands), and a separate thread pool for
// short blocking work (agent detection, folder listing, command bodies that touch files), so
// those never stall the event loop, and job threads for long work (installs, probes, downloads).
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
  JobThreads& job_threads() { return jobs_; }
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
  JobThreads jobs_;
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

template <typename F>
bool JobThreads::try_start(F job) {
  if (!reserve()) {
    return false;
  }
  try {
    std::thread([this, job = std::move(job)]() mutable {
      {
        // The job and everything it holds are gone before the count drops.
        F body = std::move(job);
        body();
      }
      release();
    }).detach();
  } catch (const std::system_error&) {
    release();
    return false;
  }
  return true;
}

template <typename F>
auto JobThreads::run(F job) -> boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "a long job returns its result");
  using Signature = void(std::exception_ptr, std::optional<R>);
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      [this, job = std::move(job)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        const auto deliver = [shared](std::exception_ptr error, std::optional<R> result) {
          auto executor = boost::asio::get_associated_executor(*shared);
          boost::asio::post(executor, [shared, error, result = std::move(result)]() mutable {
            std::move (*shared)(error, std::move(result));
          });
        };
        const bool started = try_start([deliver, job = std::move(job)]() mutable {
          std::exception_ptr error;
          std::optional<R> result;
          try {
            result.emplace(job());
          } catch (...) {
            error = std::current_exception();
          }
          deliver(error, std::move(result));
        });
        if (!started) {
          deliver(nullptr, std::nullopt);
        }
      },
      boost::asio::use_awaitable);
}

}  // namespace quilltap::http
