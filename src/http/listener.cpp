#include "http/listener.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "http/connection_book.hpp"
#include "http/timed_socket.hpp"
#include "log/log.hpp"
#include "platform/process.hpp"

namespace quilltap::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr log::Target kLog("quilltap_lib::http::listener");

// The listener's side of one booked connection: reports its waits and ends its booking.
class BookedConnection final : public HeadWatcher {
 public:
  BookedConnection(std::shared_ptr<ConnectionBook> book, ConnectionBook::Id id)
      : book_(std::move(book)), id_(id) {}
  ~BookedConnection() override { book_->remove(id_); }
  BookedConnection(const BookedConnection&) = delete;
  BookedConnection& operator=(const BookedConnection&) = delete;

  void waiting_for_head() override {
    book_->waiting_for_head(id_, std::chrono::steady_clock::now());
  }
  bool head_arrived() override { return book_->head_arrived(id_); }

 private:
  std::shared_ptr<ConnectionBook> book_;
  ConnectionBook::Id id_;
};

asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                     ConnectionLimits limits, std::string peer,
                                     std::shared_ptr<ConnectionBook> book, ConnectionBook::Id id) {
  TimedSocket stream(std::move(socket));
  BookedConnection booked(book, id);
  // Closing is posted to this connection's strand and done only while it is still booked: the
  // booking ends (on the strand) before the stream goes.
  auto strand = co_await asio::this_coro::executor;
  std::weak_ptr<ConnectionBook> weak = book;
  auto* raw = &stream;
  const bool attached = book->attach(id, [strand, weak, raw, id] {
    asio::post(strand, [weak, raw, id] {
      if (auto held = weak.lock(); held && held->booked(id)) {
        boost::system::error_code ignored;
        raw->socket().close(ignored);
      }
    });
  });
  if (!attached) {
    co_return;
  }
  co_await serve_watched_connection(stream, *handler, limits, std::move(peer), booked);
}

// A strand for one connection. Over the io_context's own executor type the strand is small
// enough to sit inside an any_io_executor without a heap copy; wrapped around an
// any_io_executor it is not, and every work-tracking copy of it (several per read and write)
// would allocate.
asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

// The address connections are counted under; an IPv4 client of a dual-stack socket counts as
// its IPv4 address.
std::string peer_address(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

std::string peer_text(const tcp::endpoint& endpoint) {
  const std::string address = peer_address(endpoint);
  const std::string port = std::to_string(endpoint.port());
  return address.find(':') == std::string::npos ? address + ":" + port
                                                : "[" + address + "]:" + port;
}

}  // namespace

bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors ||                         // EMFILE
         ec == boost::system::errc::too_many_files_open_in_system ||  // ENFILE
         ec == asio::error::connection_aborted ||                     // ECONNABORTED
         ec == asio::error::no_buffer_space ||                        // ENOBUFS
         ec == asio::error::no_memory;                                // ENOMEM
}

Result<tcp::acceptor> bind_first_free(asio::any_io_executor executor, const std::string& address,
                                      std::span<const std::uint16_t> ports) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) {
    return make_error("bind", "invalid address " + address + ": " + ec.message());
  }
  std::string last = "no port given";
  for (const auto port : ports) {
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(ip, port);
    acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
    if (!ec) {
      // On Linux this only lets a port in TIME_WAIT be reused; a live listener still refuses.
      // Windows reuses such a port by default, and there SO_REUSEADDR would let this socket take
      // over a port another program listens on.
      acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
#endif
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      return acceptor;
    }
    last = address + ":" + std::to_string(port) + ": " + ec.message();
  }
  return make_error("bind", last);
}

asio::awaitable<Result<void>> serve(tcp::acceptor acceptor, std::shared_ptr<const Handler> handler,
                                    ServeOptions options) {
  auto book = std::make_shared<ConnectionBook>(fit_to_descriptors(
      ConnectionCaps{options.max_connections, options.max_per_peer}, platform::open_file_limit()));
  // A cancelled accept or pause ends the loop through its error code below. Left at its
  // default, a cancellation would also throw from the spawn's own last step after this
  // coroutine has returned, where nothing can catch it.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  std::chrono::milliseconds backoff{0};
  std::size_t turn = 0;
  for (;;) {
    const auto& targets = options.connection_executors;
    tcp::socket socket(
        connection_strand(targets.empty() ? executor : targets[turn++ % targets.size()]));
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
        co_return Result<void>();
      }
      if (!is_transient_accept_error(ec)) {
        co_return make_error("accept", ec.message());
      }
      const bool out_of_descriptors = ec == asio::error::no_descriptors ||
                                      ec == boost::system::errc::too_many_files_open_in_system;
      if (out_of_descriptors) {
        // The waiting client gets the descriptor of the connection idle the longest; the
        // closing runs on that connection's strand, so the next accept comes a moment later.
        if (auto close = book->close_longest_idle()) {
          close();
          kLog.debug("accept failed ({}); closed the longest idle connection", ec.message());
          if (auto line = book->report(std::chrono::steady_clock::now())) {
            kLog.warn("{}", *line);
          }
          backoff = std::chrono::milliseconds(0);
          asio::steady_timer timer(executor, std::chrono::milliseconds(1));
          auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          if (tec == asio::error::operation_aborted) {
            co_return Result<void>();
          }
          continue;
        }
      }
      backoff =
          std::clamp(backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
      kLog.warn("accept failed ({}); retrying in {} ms", ec.message(), backoff.count());
      asio::steady_timer timer(executor, backoff);
      auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (tec == asio::error::operation_aborted) {
        co_return Result<void>();
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    boost::system::error_code rec;
    const auto endpoint = socket.remote_endpoint(rec);
    if (rec) {
      continue;  // gone before we looked: the socket closes with this scope
    }
    const auto now = std::chrono::steady_clock::now();
    auto admission = book->admit(peer_address(endpoint), now);
    if (admission.close_other) {
      admission.close_other();
    }
    if (!admission.id || admission.close_other) {
      if (auto line = book->report(now)) {
        kLog.warn("{}", *line);
      }
    }
    if (!admission.id) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string peer = peer_text(endpoint);
    auto strand = socket.get_executor();
    asio::co_spawn(strand,
                   run_connection(std::move(socket), handler, options.limits, std::move(peer), book,
                                  *admission.id),
                   asio::detached);
  }
}

}  // namespace quilltap::http
