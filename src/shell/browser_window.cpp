/*
 * Stores the page address under a mutex and opens a copy, so the opener runs with the mutex
 * released.
 */
#include "shell/browser_window.hpp"

namespace quilltap::shell {

void BrowserWindow::set_address(std::string address) {
  std::lock_guard lock(mutex_);
  address_ = std::move(address);
}

bool BrowserWindow::open_page() {
  std::optional<std::string> address;
  {
    std::lock_guard lock(mutex_);
    address = address_;
  }
  return address.has_value() && open_(*address);
}

}  // namespace quilltap::shell
