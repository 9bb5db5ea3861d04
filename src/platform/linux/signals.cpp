#include "platform/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace quilltap::platform {
namespace {

// Written by the handler, read by the watching thread; set once, before any handler is armed.
int signal_pipe_write = -1;

void forward_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  (void)!::write(signal_pipe_write, &byte, 1);
  errno = saved;
}

}  // namespace

Result<void> on_termination_signals(std::function<void(int signal)> handler) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return make_error("signals", std::strerror(errno));
  }
  // A burst of signals must never block the handler; the watcher needs only the first bytes.
  (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  signal_pipe_write = fds[1];
  try {
    std::thread([read_end = fds[0], handler = std::move(handler)] {
      for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(read_end, &byte, 1);
        if (n == 1) {
          handler(byte);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          return;
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    signal_pipe_write = -1;
    return make_error("signals", e.what());
  }
  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      return make_error("signals", std::strerror(errno));
    }
  }
  return {};
}

}  // namespace quilltap::platform
