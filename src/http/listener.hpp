#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "http/connection.hpp"
#include "http/router.hpp"
#include "util/result.hpp"

namespace quilltap::http {

// Binds and listens on `address` at the first of `ports` that is free (port 0 picks any): a
// port another program listens on is never shared. Fails with the last bind error when none is
// free. Any thread.
Result<boost::asio::ip::tcp::acceptor> bind_first_free(boost::asio::any_io_executor executor,
                                                       const std::string& address,
                                                       std::span<const std::uint16_t> ports);

struct ServeOptions {
  ConnectionLimits limits;
  // Connections open at once, in all and from one peer address (each at most half the
  // process's descriptor limit). A newcomer beyond either makes
  // room by closing the connection that has waited longest for a request head (of the same
  // address when that address is at its share); when none waits, the newcomer is closed at once.
  std::size_t max_connections = 512;
  std::size_t max_per_peer = 512;
  // Where accepted connections are served, in turn (each on a strand of its own there); empty:
  // on the acceptor's executor.
  std::vector<boost::asio::any_io_executor> connection_executors;
};

// The accept loop: serves every accepted connection by its own task (on its own strand) with
// `handler`, within the connection caps of `options` fitted to the process's descriptor limit
// (fit_to_descriptors, ConnectionBook); refusals and closings to make room are summed up in one
// warning a minute at most. Running out of descriptors closes the connection idle the longest,
// so the waiting client is served; without one, and on running out of buffers or memory and
// aborted handshakes, it backs off (up to a second) and goes on.
// Returns success when cancelled or the acceptor is closed, and an error for any other accept
// failure.
boost::asio::awaitable<Result<void>> serve(boost::asio::ip::tcp::acceptor acceptor,
                                           std::shared_ptr<const Handler> handler,
                                           ServeOptions options);

// Whether an accept error is one the loop rides out.
bool is_transient_accept_error(const boost::system::error_code& ec);

}  // namespace quilltap::http
