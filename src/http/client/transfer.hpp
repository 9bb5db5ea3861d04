#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "http/client/context_waits.hpp"
#include "http/client/easy_pool.hpp"
#include "http/client/request.hpp"

// One transfer of the client: the request with its easy handle, what curl has delivered of the
// answer (head and buffered body pieces), the wait of the coroutine that reads it, and the
// answer's body as the caller reads it (`TransferBody`). The multi that drives it writes through
// its callbacks; the reader takes what is buffered, under the transfer's own mutex.
namespace quilltap::http::client_detail {

using Strand = asio::strand<asio::any_io_executor>;

// One transfer, shared by the multi that drives it and the reader.
struct Transfer : std::enable_shared_from_this<Transfer> {
  ClientRequest request;
  // Set up by send; from then on touched only through the multi's strand.
  CURL* easy = nullptr;
  bool in_multi = false;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::size_t max_buffered = 0;
  // Set by send before the transfer is shared; never changed.
  std::shared_ptr<EasyPool> easies;
  std::shared_ptr<Multi> multi;
  std::shared_ptr<ContextWaitState> waits;  // of the context that sent it
  const asio::execution_context* context = nullptr;

  std::mutex mutex;
  // Guarded by mutex.
  HeadParser head;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool finished = false;
  bool cancelled = false;
  std::optional<std::string> error;
  std::optional<Waiter> waiter;
  // The multi's strand while the transfer is in it; dropped when it finishes, so that nothing
  // holds on to the context afterwards.
  std::optional<Strand> strand;

  // The context state this transfer is tracked by; guarded by that one's mutex.
  const ContextWaitState* tracked_by = nullptr;

  // Touched only on the multi's strand (inside curl's callbacks or beside them).
  int attempts = 0;            // requests curl was about to send, its own retries included
  bool opened_socket = false;  // a connection was opened for the current attempt
  bool resend_fresh = false;   // a reused connection died before any byte: send again, fresh
  bool sent_fresh = false;     // that one resend has happened

  ~Transfer() {
    if (easy != nullptr) {
      easies->give(easy);
    }
    if (header_list != nullptr) {
      curl_slist_free_all(header_list);
    }
  }

  // Whether a wait for the head (or the next piece) can complete now. Call with mutex held.
  bool head_ready_locked() const { return head.done || finished; }
  bool body_ready_locked() const { return !chunks.empty() || finished; }

  void wake_locked(std::unique_lock<std::mutex>& lock) {
    if (waiter) {
      Waiter w = std::move(*waiter);
      waiter.reset();
      lock.unlock();
      complete(std::move(w), {});
      lock.lock();
    }
  }

  // Drops the transfer: its connection is closed, not reused. Any thread; idempotent.
  void cancel();
  // Lets a paused transfer go on. Any thread.
  void resume();

  // Takes the parked wait, if any, and completes it with operation_aborted.
  void abort_wait() {
    std::unique_lock lock(mutex);
    if (waiter) {
      Waiter w = std::move(*waiter);
      waiter.reset();
      lock.unlock();
      complete(std::move(w), asio::error::operation_aborted);
    }
  }

  template <typename Ready>
  asio::awaitable<void> wait(Ready ready) {
    asio::any_io_executor current = co_await asio::this_coro::executor;
    asio::execution_context& current_context = asio::query(current, asio::execution::context);
    if (&current_context == context && !waits->closing.load(std::memory_order_acquire)) {
      // What is already here is taken without parking: no hand-off through the queue.
      std::lock_guard lock(mutex);
      if (ready(*this)) {
        co_return;
      }
    }
    auto self = shared_from_this();
    // Tracked, so the awaiting context keeps running while only the transfer has work.
    asio::any_io_executor executor =
        asio::prefer(std::move(current), asio::execution::outstanding_work.tracked);
    std::shared_ptr<ContextWaitState> state =
        &current_context == context ? waits : ContextWaits::of(current_context);
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto initiation = [self, ready, executor, state](auto handler) {
      // The context's lock is held until the wait is parked, so cancel_transfers_of sees it.
      std::unique_lock gate(state->mutex);
      std::shared_ptr<void> hold = ContextWaitState::hold_locked(state);
      if (state->closed) {
        gate.unlock();
        self->cancel();
        complete(Waiter{std::move(hold), Completion(std::move(handler)), executor},
                 asio::error::operation_aborted);
        return;
      }
      state->track_locked(self);
      std::unique_lock lock(self->mutex);
      if (ready(*self)) {
        lock.unlock();
        gate.unlock();
        complete(Waiter{std::move(hold), Completion(std::move(handler)), executor}, {});
        return;
      }
      // The type-erased handler puts its own cancellation state into the awaiting
      // coroutine's slot, so the handler that drops this wait goes into that one.
      Completion completion(std::move(handler));
      auto slot = completion.get_cancellation_slot();
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Transfer>(self)](asio::cancellation_type) {
          if (auto t = weak.lock()) {
            t->abort_wait();
          }
        });
      }
      self->waiter.emplace(Waiter{std::move(hold), std::move(completion), executor});
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
  }
};

// The answer's body over `transfer`: pieces as they come, every buffered one at once; the
// transfer is cancelled when the body goes.
std::shared_ptr<ClientBody> make_transfer_body(std::shared_ptr<Transfer> transfer);

}  // namespace quilltap::http::client_detail
