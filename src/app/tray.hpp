#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "util/result.hpp"

// The tray icon's menu: five read-only information lines and the actions.
namespace quilltap::app::tray {

inline constexpr std::string_view kPairingPlaceholder = "配对码：—— 点击「显示配对码」";

// The ids of the five information items, registered with the shell's state once the tray is
// built, so that line updates can find them.
struct TrayInfoItems {
  std::string status = "status";
  std::string port = "port_info";
  std::string device = "device_info";
  std::string ip = "ip_info";
  std::string pairing = "pairing_info";
};

// The eleven menu entries, top to bottom, with their initial texts. Pure.
std::vector<shell::TrayEntry> tray_menu_entries();

// Builds the tray icon with its menu and registers TrayInfoItems; the shell's error otherwise.
// Main thread, once.
Result<void> build_tray(shell::Shell& shell, shell::TrayHandler on_select);

// "状态：<status>", "端口：<port>", "设备：<device>", "IP：<ip>", in that order. Does nothing
// before the tray is built. Any thread.
void set_tray_status(shell::Shell& shell, std::string_view status, std::uint16_t port,
                     std::string_view device_name, std::string_view ip);

// "配对码：<code>", or the placeholder for no or an empty code. Any thread.
void set_tray_pairing_line(shell::Shell& shell, const std::optional<std::string>& code);

}  // namespace quilltap::app::tray
