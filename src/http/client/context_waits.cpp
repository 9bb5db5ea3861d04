#include "http/client/context_waits.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/defer.hpp>
#include <utility>

#include "http/client/multi.hpp"
#include "http/client/transfer.hpp"

namespace quilltap::http::client_detail {

asio::execution_context::id ContextWaits::id;

void complete(Waiter waiter, boost::system::error_code ec) {
  // The hold ends only after both the posted handler and this thread's executor copy are gone:
  // from then on nothing here touches the waiter's execution context.
  std::shared_ptr<void> hold = std::move(waiter.hold);
  {
    const asio::any_io_executor executor = std::move(waiter.executor);
    // Deferred: from a thread of the waiter's own context (the multi's strand runs there) it
    // goes to that thread's own queue, so the reader resumes where the data arrived instead of
    // waking another thread; from any other thread it is an ordinary post.
    asio::defer(executor, [handler = std::move(waiter.handler), ec, hold]() mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        slot.clear();
      }
      std::move(handler)(ec);
      hold.reset();
    });
  }
}

void ContextWaits::shutdown() {
  std::vector<std::shared_ptr<Multi>> live;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& weak : state_->multis) {
      if (auto m = weak.lock()) {
        live.push_back(std::move(m));
      }
    }
    state_->multis.clear();
  }
  for (const auto& m : live) {
    m->abandon(context_);
  }
}

void ContextWaitState::track_locked(const std::shared_ptr<Transfer>& t) {
  if (t->tracked_by == this) {
    return;
  }
  t->tracked_by = this;
  if (transfers.size() >= prune_at) {
    std::erase_if(transfers, [](const std::weak_ptr<Transfer>& w) { return w.expired(); });
    prune_at = std::max<std::size_t>(64, transfers.size() * 2);
  }
  transfers.push_back(t);
}

}  // namespace quilltap::http::client_detail
