/*
 * Drives a `BrowserWindow` through an opener that records addresses and returns a result the test
 * controls. The calls build on each other: first without an address, then with one, then with an
 * opener that fails, while the length of `opened` shows which operations reached the browser.
 */
#include "shell/browser_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilltap::shell {
namespace {

TEST(BrowserWindow, ShowingOpensThePageAndTheFrameOperationsAreRefused) {
  std::vector<std::string> opened;
  // The opener captures this by reference, so changing it later alters the result of the same
  // window.
  bool browser_works = true;
  BrowserWindow window([&](const std::string& address) {
    opened.push_back(address);
    return browser_works;
  });
  EXPECT_FALSE(window.show()) << "no address yet";
  EXPECT_FALSE(window.present_raise());
  EXPECT_TRUE(opened.empty());

  const std::string address = "http://127.0.0.1:50000/#token=t&window=none";
  window.set_address(address);
  EXPECT_TRUE(window.show());
  EXPECT_TRUE(window.present_raise());
  // `show` and `present_raise` each open the page, so the address appears twice.
  EXPECT_EQ(opened, (std::vector<std::string>{address, address}));

  // The tray's show focuses after showing, and start-up sets the background: neither opens the
  // page again.
  EXPECT_TRUE(window.set_focus());
  EXPECT_TRUE(window.hide());
  EXPECT_TRUE(window.set_background({0, 0, 0, 255}));
  EXPECT_FALSE(window.minimize());
  EXPECT_FALSE(window.toggle_maximize());
  EXPECT_FALSE(window.start_dragging());
  EXPECT_FALSE(window.close());
  EXPECT_EQ(opened.size(), 2u);

  browser_works = false;
  EXPECT_FALSE(window.show()) << "a browser that could not be started is a failed show";
}

}  // namespace
}  // namespace quilltap::shell
