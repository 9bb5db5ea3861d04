#include "platform/signals.hpp"

#include <csignal>

#include "platform/win32/win32.hpp"

namespace quilltap::platform {
namespace {

// The numbers a POSIX handler would see: Ctrl+C is SIGINT, Ctrl+Break and a service stop
// SIGTERM, a closed console, a log-off or a shut-down SIGHUP.
constexpr int kHangUp = 1;

// Set once, before the console handler is armed.
std::function<void(int)>* termination_handler = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  int signal = 0;
  switch (event) {
    case CTRL_C_EVENT:
      signal = SIGINT;
      break;
    case CTRL_BREAK_EVENT:
      signal = SIGTERM;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signal = kHangUp;
      break;
    default:
      return FALSE;
  }
  // The system calls this on a thread of its own for each event.
  (*termination_handler)(signal);
  return TRUE;
}

}  // namespace

Result<void> on_termination_signals(std::function<void(int signal)> handler) {
  termination_handler = new std::function<void(int)>(std::move(handler));
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    return make_error("signals", win32::error_text(::GetLastError()));
  }
  return {};
}

}  // namespace quilltap::platform
