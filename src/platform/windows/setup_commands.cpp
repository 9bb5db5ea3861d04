/*
 * Builds programs and their arguments as plain values for a caller to launch; nothing here starts
 * a process.
 */
#include "platform/windows/setup_commands.hpp"

namespace quilltap::platform::windows {

Invocation cmd_invocation(const std::vector<std::string>& args) {
  Invocation out{"cmd", {"/C"}};
  // "/C" has to come before the copied arguments, because cmd runs what follows it.
  out.args.insert(out.args.end(), args.begin(), args.end());
  return out;
}

std::string install_script_command(std::string_view script_url) {
  return "irm " + std::string(script_url) + " | iex";
}

Invocation powershell_install_script(std::string_view script_url) {
  // The whole pipeline is one argument, so PowerShell itself interprets the pipe.
  return {
      "powershell",
      {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", install_script_command(script_url)}};
}

std::vector<std::string> winget_install_args(std::string_view package_id) {
  return {"install",
          "-e",
          "--id",
          std::string(package_id),
          "--accept-source-agreements",
          "--accept-package-agreements",
          "--disable-interactivity"};
}

}  // namespace quilltap::platform::windows
