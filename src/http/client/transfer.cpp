#include "http/client/transfer.hpp"

#include <boost/asio/dispatch.hpp>
#include <utility>

#include "http/client/multi.hpp"

namespace quilltap::http::client_detail {
namespace {

class TransferBody final : public ClientBody {
 public:
  explicit TransferBody(std::shared_ptr<Transfer> transfer) : t_(std::move(transfer)) {}
  ~TransferBody() override { cancel(); }

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    co_await t_->wait([](Transfer& t) { return t.body_ready_locked(); });
    std::unique_lock lock(t_->mutex);
    co_return take_locked(lock);
  }

  std::optional<Result<std::optional<std::string>>> take_ready() override {
    std::unique_lock lock(t_->mutex);
    if (!t_->body_ready_locked()) {
      return std::nullopt;
    }
    return take_locked(lock);
  }

  void cancel() override { t_->cancel(); }

 private:
  // With the transfer's lock held and its body ready; may let go of the lock.
  Result<std::optional<std::string>> take_locked(std::unique_lock<std::mutex>& lock) {
    if (!t_->chunks.empty()) {
      // Everything buffered goes out as one piece: one wait and one write downstream for what
      // arrived together.
      std::string piece = std::move(t_->chunks.front());
      t_->chunks.pop_front();
      if (!t_->chunks.empty()) {
        piece.reserve(t_->buffered);
        for (const auto& c : t_->chunks) {
          piece += c;
        }
        t_->chunks.clear();
      }
      t_->buffered = 0;
      if (t_->paused) {
        t_->paused = false;
        lock.unlock();
        t_->resume();
      }
      return std::optional<std::string>(std::move(piece));
    }
    if (t_->error) {
      return upstream_error(*t_->error);
    }
    return std::optional<std::string>{};
  }

  std::shared_ptr<Transfer> t_;
};

}  // namespace

std::shared_ptr<ClientBody> make_transfer_body(std::shared_ptr<Transfer> transfer) {
  return std::make_shared<TransferBody>(std::move(transfer));
}

void Transfer::cancel() {
  std::optional<Strand> s;
  {
    std::lock_guard lock(mutex);
    if (finished || cancelled) {
      return;
    }
    cancelled = true;
    s = strand;
  }
  if (s) {
    // Inline when the caller already runs on the context and the strand is free.
    asio::dispatch(*s, [t = shared_from_this()] { t->multi->drop(t); });
  }
}

void Transfer::resume() {
  std::optional<Strand> s;
  {
    std::lock_guard lock(mutex);
    s = strand;
  }
  if (s) {
    asio::dispatch(*s, [t = shared_from_this()] { t->multi->resume(t); });
  }
}

}  // namespace quilltap::http::client_detail
