/*
 * Builds the tray menu and later rewrites its information lines. The ids given to those lines must
 * match the defaults in TrayInfoItems, because the setters address each line by the id held there.
 * TrayInfoItems is registered in the shell's state only once the icon exists, and both setters
 * look it up first, so its presence is the sign that there is a menu to update.
 */
#include "app/tray.hpp"

#include <memory>

namespace quilltap::app::tray {

std::vector<shell::TrayEntry> tray_menu_entries() {
  // The first flag is false for an information line and true for an action; the second is true for
  // a separator alone.
  const auto info = [](std::string id, std::string text) {
    return shell::TrayEntry{std::move(id), std::move(text), false, false};
  };
  const auto action = [](std::string id, std::string text) {
    return shell::TrayEntry{std::move(id), std::move(text), true, false};
  };
  const shell::TrayEntry separator{"", "", false, true};
  return {
      info("status", "状态：启动中..."),
      info("device_info", "设备：-"),
      info("ip_info", "IP：-"),
      info("port_info", "端口：-"),
      info("pairing_info", std::string(kPairingPlaceholder)),
      separator,
      action("show", "显示主窗口"),
      action("show_pairing", "显示配对码"),
      action("refresh_agents", "刷新代理列表"),
      separator,
      action("quit", "退出"),
  };
}

Result<void> build_tray(shell::Shell& shell, shell::TrayHandler on_select) {
  // A failure returns before the registration below, so later line updates find no items and do
  // nothing.
  if (auto built = shell.build_tray(tray_menu_entries(), std::move(on_select)); !built) {
    return built;
  }
  shell.state().manage(std::make_shared<TrayInfoItems>());
  return {};
}

void set_tray_status(shell::Shell& shell, std::string_view status, std::uint16_t port,
                     std::string_view device_name, std::string_view ip) {
  const auto items = shell.state().try_state<TrayInfoItems>();
  if (!items) {
    return;
  }
  shell.set_tray_text(items->status, "状态：" + std::string(status));
  shell.set_tray_text(items->port, "端口：" + std::to_string(port));
  shell.set_tray_text(items->device, "设备：" + std::string(device_name));
  shell.set_tray_text(items->ip, "IP：" + std::string(ip));
}

void set_tray_pairing_line(shell::Shell& shell, const std::optional<std::string>& code) {
  const auto items = shell.state().try_state<TrayInfoItems>();
  if (!items) {
    return;
  }
  shell.set_tray_text(items->pairing, code && !code->empty() ? "配对码：" + *code
                                                             : std::string(kPairingPlaceholder));
}

}  // namespace quilltap::app::tray
