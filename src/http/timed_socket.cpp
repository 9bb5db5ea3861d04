#include "http/timed_socket.hpp"

namespace quilltap::http {

TimedSocket::TimedSocket(boost::asio::ip::tcp::socket socket)
    : state_(std::make_shared<State>(std::move(socket))) {}

TimedSocket::~TimedSocket() {
  // The armed wait (if any) still holds the state; it must not act on a stream that has gone.
  ++state_->generation;
  state_->deadline = Clock::time_point::max();
  state_->timer.cancel();
  boost::system::error_code ignored;
  state_->socket.close(ignored);
}

void TimedSocket::expires_after(Clock::duration timeout) {
  state_->deadline = Clock::now() + timeout;
  state_->timed_out = false;
  // A wait armed for a later time would notice this deadline too late.
  if (state_->armed_for > state_->deadline) {
    arm(state_, state_->deadline);
  }
}

void TimedSocket::expires_never() {
  // The armed wait stays; when it wakes it finds no deadline and ends.
  state_->deadline = Clock::time_point::max();
}

void TimedSocket::arm(const std::shared_ptr<State>& state, Clock::time_point at) {
  const std::uint64_t generation = ++state->generation;
  state->armed_for = at;
  state->timer.expires_at(at);
  state->timer.async_wait(
      [state, generation](const boost::system::error_code&) { woke(state, generation); });
}

void TimedSocket::woke(const std::shared_ptr<State>& state, std::uint64_t generation) {
  if (generation != state->generation) {
    return;  // replaced by a newer wait, or the stream has gone
  }
  state->armed_for = Clock::time_point::max();
  if (state->deadline == Clock::time_point::max()) {
    return;
  }
  if (Clock::now() < state->deadline) {
    arm(state, state->deadline);
    return;
  }
  state->timed_out = true;
  boost::system::error_code ignored;
  state->socket.close(ignored);
}

}  // namespace quilltap::http
