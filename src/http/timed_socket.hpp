#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace quilltap::http {

// The server's TCP stream: a socket with the deadline the connection loop sets around its reads
// (expires_after before them, expires_never after). When a deadline passes the socket is
// closed, so the read in flight ends with operation_aborted and timed_out() tells why.
//
// Unlike beast::tcp_stream it starts no timer per operation: one wait stays armed per
// connection, and when it wakes before a deadline that moved on it waits again for the new one,
// so a kept-alive connection costs no timer work per request. Used from the socket's strand
// only; reads and writes go straight to the socket.
class TimedSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using Clock = std::chrono::steady_clock;

  explicit TimedSocket(boost::asio::ip::tcp::socket socket);
  // Closes the socket.
  ~TimedSocket();
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;

  executor_type get_executor() { return state_->socket.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return state_->socket; }

  // What is read from now on must arrive within `timeout`.
  void expires_after(Clock::duration timeout);
  // No deadline (what is read or written from now on may take as long as it takes).
  void expires_never();
  // Whether the socket was closed because a deadline passed.
  bool timed_out() const { return state_->timed_out; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return state_->socket.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return state_->socket.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  struct State {
    explicit State(boost::asio::ip::tcp::socket s)
        : socket(std::move(s)), timer(socket.get_executor()) {}
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armed_for = Clock::time_point::max();  // max: no wait armed
    std::uint64_t generation = 0;  // bumped by each wait, so a replaced one knows it is stale
    bool timed_out = false;
  };

  static void arm(const std::shared_ptr<State>& state, Clock::time_point at);
  static void woke(const std::shared_ptr<State>& state, std::uint64_t generation);

  // Shared with the armed wait, which may end after the stream.
  std::shared_ptr<State> state_;
};

}  // namespace quilltap::http
