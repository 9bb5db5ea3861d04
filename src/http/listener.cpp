#include "http/listener.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>

#include "log/log.hpp"

namespace quilltap::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr log::Target kLog("quilltap_lib::http::listener");

// Counts the live connections; the guard lives in the connection's task.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> count)
      : count_(std::move(count)) {}
  ~ConnectionSlot() {
    if (count_) {
      count_->fetch_sub(1);
    }
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept : count_(std::move(other.count_)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                     ConnectionLimits limits, std::string peer,
                                     ConnectionSlot slot) {
  (void)slot;
  co_await serve_connection(boost::beast::tcp_stream(std::move(socket)), std::move(handler), limits,
                            std::move(peer));
}

std::string peer_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) {
    return "?";
  }
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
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
    if (!ec) {
      // On Linux this only lets a port in TIME_WAIT be reused; a live listener still refuses.
      acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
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
  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  auto executor = co_await asio::this_coro::executor;
  std::chrono::milliseconds backoff{0};
  for (;;) {
    tcp::socket socket(asio::make_strand(executor));
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
        co_return Result<void>();
      }
      if (!is_transient_accept_error(ec)) {
        co_return make_error("accept", ec.message());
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
    if (live->load() >= options.max_connections) {
      kLog.warn("connection from {} refused: {} connections open", peer_text(socket), live->load());
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    live->fetch_add(1);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string peer = peer_text(socket);
    auto strand = socket.get_executor();
    asio::co_spawn(strand,
                   run_connection(std::move(socket), handler, options.limits, std::move(peer),
                                  ConnectionSlot(live)),
                   asio::detached);
  }
}

}  // namespace quilltap::http
