/*
 * Checks the split between event loop threads and blocking jobs, and how a runtime shuts down.
 * Coroutines are spawned on the runtime's io context, and the test thread waits on a future with a
 * time limit, so a lost wake-up fails instead of hanging.
 */
#include "http/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace quilltap::http {
namespace {

namespace asio = boost::asio;

asio::awaitable<std::pair<bool, bool>> blocking_round_trip(Runtime& rt) {
  // Asked inside the job, so it reports the thread the job runs on; the same question after the
  // await reports where the coroutine resumed.
  const bool job_on_io =
      co_await rt.run_blocking([&rt] { return rt.io().get_executor().running_in_this_thread(); });
  const bool back_on_io = rt.io().get_executor().running_in_this_thread();
  co_return std::pair{job_on_io, back_on_io};
}

TEST(Runtime, BlockingJobsRunOffTheEventLoopAndResumeOnIt) {
  Runtime rt(2, 1);
  auto result = asio::co_spawn(rt.io(), blocking_round_trip(rt), asio::use_future);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [job_on_io, back_on_io] = result.get();
  EXPECT_FALSE(job_on_io);
  EXPECT_TRUE(back_on_io);
}

asio::awaitable<int> failing_job(Runtime& rt) {
  // The explicit int return type is needed because a body that just throws would deduce void.
  co_return co_await rt.run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
}

TEST(Runtime, BlockingJobExceptionReachesTheAwaiter) {
  Runtime rt(1, 1);
  auto result = asio::co_spawn(rt.io(), failing_job(rt), asio::use_future);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THROW(result.get(), std::runtime_error);
}

asio::awaitable<void> wait_long(std::atomic<bool>& finished) {
  // An hour is far beyond the five seconds allowed below, so stop() cannot pass by waiting the
  // timer out.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  finished = true;
}

TEST(Runtime, StopEndsPendingTasksAndJoins) {
  // Declared before the runtime so that it outlives the coroutine holding a reference to it.
  std::atomic<bool> finished{false};
  auto rt = std::make_unique<Runtime>(3, 2);
  asio::co_spawn(rt->io(), wait_long(finished), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  rt->stop();
  rt->stop();  // idempotent
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The thread count must still be readable after stop().
  EXPECT_EQ(rt->io_threads(), 3u);
  rt.reset();
}

}  // namespace
}  // namespace quilltap::http
