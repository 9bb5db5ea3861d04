/*
 * Runs a small CONNECT proxy as coroutines on one background thread. The accept loop starts a
 * connection task for each client; that task reads the request head, checks the target, records
 * the request line and either refuses or opens the upstream socket. An open tunnel is two relay
 * tasks, one for each direction, that share both sockets. The two lists of request lines are
 * filled on the proxy's thread and read from the test's, so both sides take the mutex.
 */
#include "support/connect_proxy.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quilltap::testing_support {

namespace asio = boost::asio;
using asio::ip::tcp;

// Connection tasks hold a plain pointer: the io_context (and so every task) goes before the rest.
struct ConnectProxy::Impl {
  mutable std::mutex mutex;
  std::vector<std::string> tunnels;  // guarded by mutex
  std::vector<std::string> refused;  // guarded by mutex
  asio::io_context io;
  // Built on io, so it has to be declared after it; members are destroyed in reverse order, which
  // closes the acceptor while its io_context still exists.
  tcp::acceptor acceptor{io};
  std::thread thread;
};

namespace {

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kRefused =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Copies one direction until it ends, then shuts the other side's sending half.
asio::awaitable<void> relay(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [rec, n] =
        co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Tested before the read error, so bytes that arrive together with an error are still passed
    // on.
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                                                  asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) {
        break;
      }
    }
    if (rec) {
      break;
    }
  }
  boost::system::error_code ignored;
  // Only the sending half is shut: a client that has finished sending can still receive the rest
  // of the answer through the other relay.
  to->shutdown(tcp::socket::shutdown_send, ignored);
  from->shutdown(tcp::socket::shutdown_receive, ignored);
}

// The target of "CONNECT host:port HTTP/1.1", when it is a loopback address with a port.
std::optional<tcp::endpoint> loopback_target(std::string_view line) {
  if (!line.starts_with("CONNECT ")) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(8);
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view authority = rest.substr(0, space);
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8443"
  // splits into "[::1]" and "8443", and the brackets are then removed.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string host(authority.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec || !address.is_loopback()) {
    return std::nullopt;
  }
  unsigned port = 0;
  for (char c : authority.substr(colon + 1)) {
    // The range test comes before the next digit is added, so a long run of digits cannot
    // overflow: "999999" stops at its sixth digit, when port is already 99999. An empty port
    // leaves 0, which is refused below.
    if (c < '0' || c > '9' || port > 65535) {
      return std::nullopt;
    }
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) {
    return std::nullopt;
  }
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

asio::awaitable<void> connection(ConnectProxy::Impl* impl, tcp::socket accepted) {
  auto client = std::make_shared<tcp::socket>(std::move(accepted));
  std::string head;
  // n counts the bytes up to and including the blank line, but head may hold more, since a read
  // can bring in whatever followed.
  auto [ec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(head), "\r\n\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return;
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto target = loopback_target(line);
  if (!target) {
    {
      std::lock_guard lock(impl->mutex);
      impl->refused.push_back(line);
    }
    (void)co_await asio::async_write(*client, asio::buffer(kRefused),
                                     asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  {
    // Recorded before the upstream connect, so a tunnel whose target does not answer is listed as
    // well.
    std::lock_guard lock(impl->mutex);
    impl->tunnels.push_back(line);
  }
  auto upstream = std::make_shared<tcp::socket>(impl->io);
  auto [cec] = co_await upstream->async_connect(*target, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    co_return;
  }
  auto [wec, wn] = co_await asio::async_write(*client, asio::buffer(kEstablished),
                                              asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) {
    co_return;
  }
  // Bytes the client sent after the head (a TLS hello sent early) go first.
  if (head.size() > n) {
    auto [pec, pn] =
        co_await asio::async_write(*upstream, asio::buffer(head.data() + n, head.size() - n),
                                   asio::as_tuple(asio::use_awaitable));
    (void)pn;
    if (pec) {
      co_return;
    }
  }
  // One direction runs as its own task and the other is awaited here. Running them one after the
  // other would stall any exchange in which both sides take turns.
  asio::co_spawn(impl->io, relay(upstream, client), asio::detached);
  co_await relay(client, upstream);
}

asio::awaitable<void> accept_loop(ConnectProxy::Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    asio::co_spawn(impl->io, connection(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free one. Binding and listening finish before the constructor
  // returns, so port() has its value and clients can connect at once.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Queued before the thread starts, because run() returns immediately when the io_context has no
  // work.
  asio::co_spawn(impl_->io, accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ConnectProxy::~ConnectProxy() {
  // Stopping makes run() return even with tunnels open, and the join must come before impl_ is
  // destroyed, since the thread uses it. Tasks still suspended are destroyed with the io_context.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t ConnectProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::string> ConnectProxy::tunnels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tunnels;
}

std::vector<std::string> ConnectProxy::refused() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refused;
}

}  // namespace quilltap::testing_support
