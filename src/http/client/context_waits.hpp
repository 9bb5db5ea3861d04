#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

// The waits of the client's coroutines: a parked wait and how it completes on its own
// executor, and per execution context the transfers awaited from it and the waits still held,
// so that cancel_transfers_of can end them all and wait until none is left.
namespace quilltap::http::client_detail {

namespace asio = boost::asio;
using Completion = asio::any_completion_handler<void(boost::system::error_code)>;

struct Transfer;
class Multi;

// Completes a stored coroutine wait on its own executor.
struct Waiter {
  // Declared first, so it is released last: after the executor copy below is gone.
  std::shared_ptr<void> hold;
  Completion handler;
  asio::any_io_executor executor;
};

// Completes the wait with `ec`, deferred on its executor; the hold ends after the handler ran.
// Any thread.
void complete(Waiter waiter, boost::system::error_code ec);

// The transfers awaited from one execution context and the waits of that context still held by
// any client: a parked wait, or a completion posted and not yet run. Shared with the holds, so a
// hold may end after its context has gone (a context that simply ran out of work).
struct ContextWaitState {
  std::mutex mutex;
  // Set together with `closed`; read without the lock by the fast paths, which then take the
  // locked path that refuses.
  std::atomic<bool> closing{false};
  // Guarded by mutex.
  bool closed = false;  // set by cancel_transfers_of: every later send or wait fails at once
  std::size_t holds = 0;
  std::vector<std::weak_ptr<Transfer>> transfers;
  std::size_t prune_at = 64;
  // The multis driven on this context; they let go of it when it shuts down.
  std::vector<std::weak_ptr<Multi>> multis;
  std::condition_variable released;

  static std::shared_ptr<void> hold_locked(const std::shared_ptr<ContextWaitState>& state) {
    ++state->holds;
    return std::shared_ptr<void>(nullptr, [state](void*) {
      std::lock_guard lock(state->mutex);
      if (--state->holds == 0) {
        state->released.notify_all();
      }
    });
  }

  void track_locked(const std::shared_ptr<Transfer>& t);

  // A multi is listed once however often it comes back to this context: the list stays as long
  // as the number of multis, not the number of transfers they drove here.
  void add_multi_locked(const std::weak_ptr<Multi>& multi) {
    std::erase_if(multis, [](const std::weak_ptr<Multi>& m) { return m.expired(); });
    const bool listed =
        std::any_of(multis.begin(), multis.end(), [&](const std::weak_ptr<Multi>& m) {
          return !m.owner_before(multi) && !multi.owner_before(m);
        });
    if (!listed) {
      multis.push_back(multi);
    }
  }
};

// One per execution context (an asio service), shared by every client.
class ContextWaits final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ContextWaits(asio::execution_context& context) : service(context), context_(context) {}

  static std::shared_ptr<ContextWaitState> of(asio::execution_context& context) {
    return asio::use_service<ContextWaits>(context).state_;
  }

 private:
  void shutdown() override;
  asio::execution_context& context_;
  const std::shared_ptr<ContextWaitState> state_ = std::make_shared<ContextWaitState>();
};

}  // namespace quilltap::http::client_detail
