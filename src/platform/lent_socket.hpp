#pragma once

// A socket that another library opened and closes (curl's), watched on an Asio executor for
// readiness only: assigned, waited on, and released again without being closed. A wait ends on
// the executor the socket was made with: with no error once the socket is ready (or has failed:
// the owner then finds the cause itself), with operation_aborted once the socket is released.
// While a wait is pending the executor's context counts it as outstanding work.

#ifdef _WIN32
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace quilltap::platform {

#ifdef _WIN32
// Asio's sockets on Windows are bound to its completion port for good and cannot give a socket
// back, so a socket lent here is never handed to Asio: one thread of this process waits for
// every lent socket's readiness (WSAPoll) and posts each ended wait to its executor. Releasing or
// destroying never closes the socket. One wait of each kind at a time; the executor's thread.
class LentSocket {
 public:
  using native_handle_type = std::uintptr_t;
  enum wait_type { wait_read, wait_write };

  explicit LentSocket(const boost::asio::any_io_executor& executor);
  LentSocket(const LentSocket&) = delete;
  LentSocket& operator=(const LentSocket&) = delete;
  // Releases the socket.
  ~LentSocket();

  // Takes `handle` to watch; already_open when a socket is lent here already.
  void assign(native_handle_type handle, boost::system::error_code& ec);
  bool is_open() const { return open_; }
  // Ends the pending waits (operation_aborted) and gives the socket back untouched.
  native_handle_type release();
  void async_wait(wait_type kind, std::function<void(boost::system::error_code)> handler);

 private:
  boost::asio::any_io_executor executor_;
  void* service_ = nullptr;
  native_handle_type handle_ = 0;
  bool open_ = false;
};
inline void lend_socket(LentSocket& socket, LentSocket::native_handle_type handle,
                        boost::system::error_code& ec) {
  socket.assign(handle, ec);
}
#else
using LentSocket = boost::asio::posix::stream_descriptor;
inline void lend_socket(LentSocket& socket, LentSocket::native_handle_type handle,
                        boost::system::error_code& ec) {
  socket.assign(handle, ec);
}
#endif

}  // namespace quilltap::platform
