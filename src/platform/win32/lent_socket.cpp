#include "platform/lent_socket.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/win32/win32.hpp"

namespace quilltap::platform {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// One pending wait of one lent socket.
struct Waiter {
  const void* owner = nullptr;
  const void* service = nullptr;
  SOCKET socket = INVALID_SOCKET;
  bool read = false;
  std::uint64_t serial = 0;
  // Tracks outstanding work, so the context does not run out of work while the wait is pending.
  asio::any_io_executor executor;
  std::function<void(error_code)> handler;
};

// The one thread that waits for every lent socket, woken through a loopback datagram socket
// connected to itself whenever the set of waits changes.
class Watcher {
 public:
  // Nothing when the thread cannot be started.
  static Watcher* instance() {
    static Watcher* const watcher = []() -> Watcher* {
      try {
        return new Watcher();
      } catch (const std::exception&) {
        return nullptr;
      }
    }();
    return watcher;
  }

  // False (and the waiter left with the caller) once `waiter.service` has shut down.
  bool add(Waiter& waiter) {
    {
      std::lock_guard lock(mutex_);
      if (closed_services_.contains(waiter.service)) {
        return false;
      }
      waiter.serial = ++serial_;
      waiters_.push_back(std::move(waiter));
    }
    changed_.notify_one();
    wake();
    return true;
  }

  // Ends the waits of `owner` with operation_aborted.
  void abort_waits_of(const void* owner) {
    std::vector<Waiter> taken;
    {
      std::lock_guard lock(mutex_);
      take_locked(taken, [owner](const Waiter& w) { return w.owner == owner; });
      post_locked(taken, asio::error::operation_aborted);
    }
    if (!taken.empty()) {
      wake();
    }
  }

  // The context of `service` is shutting down: its waits are dropped without being called, and
  // no later wait is taken for it.
  void close_service(const void* service) {
    std::vector<Waiter> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_services_.insert(service);
      take_locked(dropped, [service](const Waiter& w) { return w.service == service; });
    }
    // Destroying a handler may release another lent socket, which takes the lock again.
    dropped.clear();
    wake();
  }

  // The service of a closed context is gone: a later context may get its address.
  void forget_service(const void* service) {
    std::lock_guard lock(mutex_);
    closed_services_.erase(service);
  }

 private:
  Watcher() {
    win32::ensure_winsock();
    open_wake_socket();
    std::thread(&Watcher::run, this).detach();
  }

  void open_wake_socket() {
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
      return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    u_long non_blocking = 1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
      ::closesocket(s);
      return;
    }
    wake_ = s;
  }

  void wake() {
    if (wake_ != INVALID_SOCKET) {
      const char byte = 0;
      (void)::send(wake_, &byte, 1, 0);
    }
  }

  void drain_wake() {
    char buffer[64];
    while (::recv(wake_, buffer, sizeof buffer, 0) > 0) {
    }
  }

  template <class Match>
  void take_locked(std::vector<Waiter>& into, Match match) {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (match(*it)) {
        into.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Under the lock, so that no wait reaches a context after its shutdown has dropped the rest.
  // Posting never runs a handler in place.
  static void post_locked(std::vector<Waiter>& waiters, error_code ec) {
    for (Waiter& w : waiters) {
      try {
        asio::post(w.executor, [handler = std::move(w.handler), ec]() { handler(ec); });
      } catch (const std::exception&) {
        // Out of memory: the wait is lost, as with the handler of a failed Asio call.
      }
      w.executor = nullptr;
    }
  }

  void run() {
    std::vector<WSAPOLLFD> fds;
    for (;;) {
      std::uint64_t seen = 0;
      fds.clear();
      {
        std::unique_lock lock(mutex_);
        if (wake_ == INVALID_SOCKET) {
          changed_.wait(lock, [this] { return !waiters_.empty(); });
        } else {
          fds.push_back(WSAPOLLFD{wake_, POLLRDNORM, 0});
        }
        seen = serial_;
        for (const Waiter& w : waiters_) {
          const SHORT wanted = w.read ? POLLRDNORM : POLLWRNORM;
          auto found = fds.begin() + (wake_ == INVALID_SOCKET ? 0 : 1);
          while (found != fds.end() && found->fd != w.socket) {
            ++found;
          }
          if (found == fds.end()) {
            fds.push_back(WSAPOLLFD{w.socket, wanted, 0});
          } else {
            found->events = static_cast<SHORT>(found->events | wanted);
          }
        }
      }
      // Without a wake socket a change is seen within a short interval instead.
      const int ready =
          ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), wake_ == INVALID_SOCKET ? 20 : -1);
      if (ready == 0) {
        continue;
      }
      const int failure = ready == SOCKET_ERROR ? ::WSAGetLastError() : 0;
      std::lock_guard lock(mutex_);
      std::vector<Waiter> done;
      if (failure != 0) {
        take_locked(done, [seen](const Waiter& w) { return w.serial <= seen; });
        post_locked(done, error_code(failure, asio::error::get_system_category()));
        continue;
      }
      for (const WSAPOLLFD& fd : fds) {
        if (fd.revents == 0) {
          continue;
        }
        if (fd.fd == wake_) {
          drain_wake();
          continue;
        }
        // A socket that failed or was shut down ends both waits: its owner finds the cause when
        // it reads or writes. Only a handle that is no socket is an error here.
        const SHORT ended = POLLERR | POLLHUP | POLLNVAL;
        const bool readable = (fd.revents & (POLLRDNORM | ended)) != 0;
        const bool writable = (fd.revents & (POLLWRNORM | ended)) != 0;
        std::vector<Waiter> woken;
        take_locked(woken, [&](const Waiter& w) {
          return w.serial <= seen && w.socket == fd.fd && (w.read ? readable : writable);
        });
        post_locked(woken, (fd.revents & POLLNVAL) != 0 ? error_code(asio::error::bad_descriptor)
                                                        : error_code());
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::vector<Waiter> waiters_;
  std::unordered_set<const void*> closed_services_;
  std::uint64_t serial_ = 0;
  // Set before the thread starts, never changed.
  SOCKET wake_ = INVALID_SOCKET;
};

// Drops a context's pending waits when the context shuts down, as Asio does with its own.
class LentSocketService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit LentSocketService(asio::execution_context& context) : service(context) {}
  ~LentSocketService() override {
    if (Watcher* watcher = Watcher::instance()) {
      watcher->forget_service(this);
    }
  }

 private:
  void shutdown() override {
    if (Watcher* watcher = Watcher::instance()) {
      watcher->close_service(this);
    }
  }
};

asio::execution_context::id LentSocketService::id;

}  // namespace

LentSocket::LentSocket(const asio::any_io_executor& executor)
    : executor_(executor),
      service_(
          &asio::use_service<LentSocketService>(asio::query(executor, asio::execution::context))) {}

LentSocket::~LentSocket() { (void)release(); }

void LentSocket::assign(native_handle_type handle, error_code& ec) {
  if (open_) {
    ec = asio::error::already_open;
    return;
  }
  if (Watcher::instance() == nullptr) {
    ec = asio::error::no_memory;
    return;
  }
  handle_ = handle;
  open_ = true;
  ec = {};
}

LentSocket::native_handle_type LentSocket::release() {
  if (!open_) {
    return handle_;
  }
  open_ = false;
  Watcher::instance()->abort_waits_of(this);
  return handle_;
}

void LentSocket::async_wait(wait_type kind, std::function<void(error_code)> handler) {
  if (!open_) {
    asio::post(executor_, [h = std::move(handler)]() { h(asio::error::bad_descriptor); });
    return;
  }
  Waiter waiter;
  waiter.owner = this;
  waiter.service = service_;
  waiter.socket = static_cast<SOCKET>(handle_);
  waiter.read = kind == wait_read;
  waiter.handler = std::move(handler);
  waiter.executor = asio::prefer(executor_, asio::execution::outstanding_work.tracked);
  // False while the context shuts down: the wait is dropped, as Asio drops its own then.
  (void)Watcher::instance()->add(waiter);
}

}  // namespace quilltap::platform
