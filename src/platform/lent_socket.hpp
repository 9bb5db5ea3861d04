#pragma once

// A socket that another library opened and closes (curl's), watched on an Asio executor for
// readiness only: assigned, waited on, and released again without being closed.

#ifdef _WIN32
#include <boost/asio/ip/tcp.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace quilltap::platform {

#ifdef _WIN32
// Winsock sockets are no descriptors: a TCP socket object lends itself to readiness waits.
using LentSocket = boost::asio::ip::tcp::socket;
inline void lend_socket(LentSocket& socket, LentSocket::native_handle_type handle,
                        boost::system::error_code& ec) {
  socket.assign(boost::asio::ip::tcp::v4(), handle, ec);
}
#else
using LentSocket = boost::asio::posix::stream_descriptor;
inline void lend_socket(LentSocket& socket, int handle, boost::system::error_code& ec) {
  socket.assign(handle, ec);
}
#endif

}  // namespace quilltap::platform
