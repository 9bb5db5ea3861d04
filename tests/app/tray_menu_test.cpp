/*
 * Runs the tray menu's handler behind a headless shell, from click to effect. The setup callback
 * registers the core state, builds the tray and clicks four items in turn; the quit click ends the
 * run with code 0. Events are recorded as they arrive, while the agent detection goes to a
 * separate pool and may finish later.
 */
#include "app/tray_menu.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>

#include "app/tray.hpp"
#include "fakes/core_state_fixture.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/fake_agents.hpp"
#include "support/wait.hpp"

namespace quilltap::app::tray_menu {
namespace {

using tray::build_tray;

TEST(TrayMenu, PairingRefreshAndQuitThroughClicks) {
  fakes::CoreStateFixture f;
  auto core = std::make_shared<CoreState>(f.core);
  boost::asio::thread_pool pool(1);
  // Raised by the detection on the pool thread and read by the listener, so it has to be atomic.
  std::atomic<int> detections{0};
  shell::HeadlessShell shell;
  std::vector<std::string> order;
  // Notes with each event whether detection had begun, which makes the order of the two visible in
  // the text.
  shell.listen([&](std::string_view name, const json::Value& payload) {
    order.push_back(std::string(name) + " " + payload.dump() +
                    (detections.load() == 0 ? " (before detection)" : ""));
  });
  std::optional<std::string> pairing_line;
  const int code = shell.run([&](shell::Shell& s) -> Result<void> {
    s.state().manage(core);
    auto built = build_tray(s, tray_menu_handler(s, pool.get_executor(), [&] {
                              ++detections;
                              return std::vector{testing_support::fake_agent("pi", "pi", false)};
                            }));
    // The callback reads the line once the click has been handled, when the code is already in the
    // menu.
    s.click_tray_item("show_pairing",
                      [&](bool) { pairing_line = shell.tray_text("pairing_info"); });
    s.click_tray_item("show", nullptr);
    s.click_tray_item("refresh_agents", nullptr);
    s.click_tray_item("quit", nullptr);
    return built;
  });
  EXPECT_EQ(code, 0);
  const auto valid = lan::pairing_store::valid_pairing_code(*core->api.pairing);
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(pairing_line, "配对码：" + *valid);
  EXPECT_EQ(order.front(), "pairing-revealed null (before detection)");
  ASSERT_EQ(order.size(), 2u);
  // Just the start is compared: the pool may or may not have begun detecting when this event
  // arrives, so the suffix can differ between runs.
  EXPECT_TRUE(order[1].starts_with("refresh-agents null")) << order[1];
  // The new list is stored once detection ends; the default agent is left alone.
  EXPECT_TRUE(testing_support::wait_until([&] { return core->api.agents.get().size() == 1; },
                                          "the refreshed agent list"));
  EXPECT_EQ(core->api.default_agent.get(), "opencode");
  // Waits for the pool's work while the counter and the core state it uses are still alive.
  pool.join();
}

}  // namespace
}  // namespace quilltap::app::tray_menu
