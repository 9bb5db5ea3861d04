#pragma once

#include <string>
#include <string_view>
#include <vector>

// The command lines and fixed places of the environment set-up on Windows: the command
// interpreter wrapper, the PowerShell one-liner of an install script, the winget install of a
// package and where Node.js and NVM for Windows keep their programs. Pure; any thread.
namespace quilltap::platform::windows {

// A program and its argument vector, each argument handed over as one.
struct Invocation {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Invocation&) const = default;
};

// "cmd" with "/C" followed by copies of `args`, in order (npm's .cmd shims need the
// interpreter).
Invocation cmd_invocation(const std::vector<std::string>& args);

// powershell -NoProfile -ExecutionPolicy Bypass -Command "irm <script_url> | iex".
Invocation powershell_install_script(std::string_view script_url);

// The PowerShell text that fetches and runs an install script: "irm <url> | iex".
std::string install_script_command(std::string_view script_url);

// The arguments of a silent winget install of `package_id` with its agreements accepted:
// install -e --id <id> --accept-source-agreements --accept-package-agreements
// --disable-interactivity.
std::vector<std::string> winget_install_args(std::string_view package_id);

// The one place a Node.js installation outside NVM is looked for.
inline constexpr std::string_view kSystemNodePath = "C:\\Program Files\\nodejs\\node.exe";
// The file names of the node and nvm executables.
inline constexpr std::string_view kNodeExecutable = "node.exe";
inline constexpr std::string_view kNvmExecutable = "nvm.exe";

}  // namespace quilltap::platform::windows
