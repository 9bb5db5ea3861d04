#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace quilltap::shell {

// The main window of a shell that shows the page in the system's browser: showing or raising it
// opens the page's address there, which brings the browser forward; what only a window frame of
// its own could do (minimise, maximise, drag, close) is refused. Any thread.
class BrowserWindow final : public Window {
 public:
  // Hands an address to the system's browser; false when it could not. Any thread.
  using OpenAddress = std::function<bool(const std::string& address)>;

  explicit BrowserWindow(OpenAddress open) : open_(std::move(open)) {}

  // The page's address; until it is set, show and present_raise fail. Any thread.
  void set_address(std::string address);

  // Open the address in the browser.
  bool show() override { return open_page(); }
  bool present_raise() override { return open_page(); }
  // Nothing to do: the browser keeps its own window, and takes the focus when it opens a page.
  bool hide() override { return true; }
  bool set_focus() override { return true; }
  bool set_background(Rgba) override { return true; }
  // Refused.
  bool minimize() override { return false; }
  bool toggle_maximize() override { return false; }
  bool start_dragging() override { return false; }
  bool close() override { return false; }

 private:
  bool open_page();

  OpenAddress open_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<std::string> address_;
};

}  // namespace quilltap::shell
