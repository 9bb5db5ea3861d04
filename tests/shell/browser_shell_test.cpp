/*
 * Runs a `BrowserShell` whose browser and tray are replaced by recorders. `recorded_parts` builds
 * both around one `Outside`, which notes the opened addresses, the threads they were opened on,
 * the tray menu and the number of living icons. The first test takes a tray choice from a foreign
 * thread through the shell's loop to the browser; the second checks which links get that far.
 * `Outside` must be declared before the shell, since the parts hold references to it.
 */
#include "shell/browser_shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <thread>

#include "app/tray.hpp"
#include "app/tray_menu.hpp"

namespace quilltap::shell {
namespace {

// What the browser and the system tray were handed, from any thread.
struct Outside {
  std::mutex mutex;
  std::vector<std::string> opened;
  // Filled together with `opened` under the mutex, so equal indexes describe the same call.
  std::vector<std::thread::id> opened_on;
  SystemTrayMenu menu;
  // Raised and lowered by `RecordedTray`'s constructor and destructor without the mutex, hence
  // atomic.
  std::atomic<int> trays_alive = 0;
};

class RecordedTray final : public SystemTray {
 public:
  explicit RecordedTray(Outside& outside) : outside_(outside) { ++outside_.trays_alive; }
  ~RecordedTray() override { --outside_.trays_alive; }

 private:
  Outside& outside_;
};

BrowserShellParts recorded_parts(Outside& outside) {
  BrowserShellParts parts;
  parts.open = [&outside](const std::string& address) {
    std::lock_guard lock(outside.mutex);
    outside.opened.push_back(address);
    outside.opened_on.push_back(std::this_thread::get_id());
    return true;
  };
  parts.tray = [&outside](SystemTrayMenu menu) -> std::unique_ptr<SystemTray> {
    outside.menu = std::move(menu);
    return std::make_unique<RecordedTray>(outside);
  };
  return parts;
}

TEST(BrowserShell, TheTraysShowOpensThePageAddressOnTheMainThread) {
  Outside outside;
  BrowserShell shell(recorded_parts(outside));
  EXPECT_TRUE(shell.page_in_browser());
  EXPECT_NE(shell.window("main"), nullptr);
  EXPECT_EQ(shell.window("settings"), nullptr);
  boost::asio::thread_pool pool(1);
  const std::string address = "http://127.0.0.1:50000/#token=t&window=none";
  std::thread::id main_thread;
  const Shell* seen_by_setup = nullptr;
  std::thread chooser;
  const int code = shell.run([&](Shell& s) -> Result<void> {
    main_thread = std::this_thread::get_id();
    seen_by_setup = &s;
    // Set before the tray exists, so a choice of show already finds an address to open.
    s.set_page_address(address);
    auto built = app::tray::build_tray(
        s, app::tray_menu::tray_menu_handler(s, pool.get_executor(), app::DetectAgents{}));
    if (!built) {
      return built;
    }
    EXPECT_EQ(outside.trays_alive, 1);
    // The system's icon reads the menu as the shell holds it, and a choice comes from its own
    // thread.
    const auto entries = outside.menu.entries();
    EXPECT_EQ(entries.size(), 11u);
    EXPECT_EQ(entries.at(6).text, "显示主窗口");
    // The choices may arrive while setup is still running. Show comes before quit, so the page is
    // expected to open before the loop ends.
    chooser = std::thread([&] {
      outside.menu.select("show");
      outside.menu.select("quit");
    });
    return {};
  });
  // `run` can return while the chooser is still inside its last `select`, so it is joined before
  // `outside` is read.
  chooser.join();
  pool.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen_by_setup, &shell);
  EXPECT_EQ(outside.opened, std::vector<std::string>{address});
  // The chooser made the choice, yet the browser must be called on the thread that ran setup. One
  // entry also means that show opened the page just once.
  EXPECT_EQ(outside.opened_on, std::vector<std::thread::id>{main_thread});
  EXPECT_EQ(outside.trays_alive, 0) << "the icon outlived the loop";
}

TEST(BrowserShell, LinksInTheOpenScopeGoToTheBrowser) {
  Outside outside;
  BrowserShell shell(recorded_parts(outside));
  EXPECT_TRUE(shell.open_link("https://example.com/docs"));
  // A refused link must not reach the opener, which the single recorded address below confirms.
  EXPECT_FALSE(shell.open_link("file:///etc/passwd"));
  EXPECT_EQ(outside.opened, std::vector<std::string>{"https://example.com/docs"});
}

}  // namespace
}  // namespace quilltap::shell
