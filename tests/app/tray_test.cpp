/*
 * Checks the tray's menu table, and the functions that write its information lines, on a headless
 * shell. Building the tray stores its items in the shell's state; before that, writing a line has
 * no effect, and afterwards the line shows the new text. Clicks are made ahead of the run and
 * their effect is read once it has ended.
 */
#include "app/tray.hpp"

#include <gtest/gtest.h>

#include "shell/headless/headless_shell.hpp"

namespace quilltap::app::tray {
namespace {

// Flattens each entry to one string: " + " marks an enabled item, " - " a disabled one and "---" a
// separator. A change of order, state or wording shows up as a single differing row.
TEST(Tray, MenuTableInOrder) {
  std::vector<std::string> rows;
  for (const auto& entry : tray_menu_entries()) {
    rows.push_back(entry.separator ? "---"
                                   : entry.id + (entry.enabled ? " + " : " - ") + entry.text);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "status - 状态：启动中...",
                      "device_info - 设备：-",
                      "ip_info - IP：-",
                      "port_info - 端口：-",
                      "pairing_info - 配对码：—— 点击「显示配对码」",
                      "---",
                      "show + 显示主窗口",
                      "show_pairing + 显示配对码",
                      "refresh_agents + 刷新代理列表",
                      "---",
                      "quit + 退出",
                  }));
}

TEST(Tray, LinesAreSkippedBeforeTheBuildAndWrittenAfter) {
  shell::HeadlessShell shell;
  set_tray_status(shell, "在线", 8788, "Desk", "192.0.2.1");
  set_tray_pairing_line(shell, std::string("123456"));
  EXPECT_TRUE(shell.journal().empty());

  std::vector<std::string> chosen;
  ASSERT_TRUE(build_tray(shell, [&](std::string_view id) { chosen.emplace_back(id); }).ok());
  EXPECT_NE(shell.state().try_state<TrayInfoItems>(), nullptr);
  // A second build is rejected and leaves the first handler in place, as the "quit" recorded at
  // the end shows.
  EXPECT_FALSE(build_tray(shell, {}).ok());

  set_tray_status(shell, "启动失败", 0, "Büro", "0.0.0.0");
  EXPECT_EQ(shell.tray_text("status"), "状态：启动失败");
  EXPECT_EQ(shell.tray_text("port_info"), "端口：0");
  EXPECT_EQ(shell.tray_text("device_info"), "设备：Büro");
  EXPECT_EQ(shell.tray_text("ip_info"), "IP：0.0.0.0");

  struct Case {
    std::optional<std::string> code;
    const char* line;
  };
  // The code is handled as text, so "012345" keeps its leading zero. Without a code the line
  // returns to the prompt of the menu table.
  const Case cases[] = {{std::string("012345"), "配对码：012345"},
                        {std::string(), "配对码：—— 点击「显示配对码」"},
                        {std::nullopt, "配对码：—— 点击「显示配对码」"}};
  for (const auto& c : cases) {
    set_tray_pairing_line(shell, c.code);
    EXPECT_EQ(shell.tray_text("pairing_info"), c.line);
  }

  // Clicks reach the handler on the main thread, for enabled items only.
  shell.select_tray_item("status");
  shell.select_tray_item("quit");
  shell.post([&shell] { shell.exit(0); });
  // The posted exit ends this run. The disabled "status" item was selected first, yet only "quit"
  // reaches the handler.
  EXPECT_EQ(shell.run([](shell::Shell&) -> Result<void> { return {}; }), 0);
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
}

}  // namespace
}  // namespace quilltap::app::tray
