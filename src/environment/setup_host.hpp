#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_discovery.hpp"
#include "platform/environment.hpp"
#include "util/result.hpp"

// What the environment probes and set-up jobs read of the machine and where they download
// from. Every piece can be replaced by a test; the jobs keep nothing between calls.
namespace quilltap::environment {

// The official Node.js distribution server; its release index is <base>/dist/index.json.
inline constexpr std::string_view kNodeDistBase = "https://nodejs.org";
// The newest NVM for Windows installer, its package id on winget and its project page.
inline constexpr std::string_view kNvmInstallerUrl =
    "https://github.com/coreybutler/nvm-windows/releases/latest/download/nvm-setup.exe";
inline constexpr std::string_view kNvmWingetId = "CoreyButler.NVMforWindows";
inline constexpr std::string_view kNvmProjectPage = "https://github.com/coreybutler/nvm-windows";
// What an NVM job ends with on a system where NVM for Windows cannot run.
inline constexpr std::string_view kNvmWindowsOnly = "NVM for Windows 仅适用于 Windows";
// The file name the installer is saved under in the user's temporary folder.
inline constexpr std::string_view kNvmInstallerFile = "quilltap-nvm-setup.exe";
// Claude Code's PowerShell install script as its vendor publishes it.
inline constexpr std::string_view kClaudeInstallScriptUrl = "https://claude.ai/install.ps1";

// The variables that move the two download addresses (for tests on loopback). Each must name
// an https address, or plain http on a loopback address.
inline constexpr std::string_view kNodeDistUrlVariable = "QUILLTAP_NODE_DIST_URL";
inline constexpr std::string_view kNvmInstallerUrlVariable = "QUILLTAP_NVM_INSTALLER_URL";

struct SetupHost {
  agents::agent_discovery::AgentDiscovery discovery;
  // The distribution server, without a trailing slash.
  std::string node_dist_base{kNodeDistBase};
  std::string nvm_installer_url{kNvmInstallerUrl};
  // Trust anchors (PEM) instead of the system bundle; tests only.
  std::optional<std::string> ca_file{};
  // The user's folder for temporary files.
  std::function<std::filesystem::path()> temp_folder{};
  // The one place a Node.js installation outside NVM is looked for.
  std::string system_node{};
  // True for an existing folder (links followed).
  std::function<bool(const std::string&)> is_folder{};
  // The path with every link resolved, or nothing when it cannot be resolved (missing).
  std::function<std::optional<std::string>(const std::string&)> canonical{};
  // True where NVM for Windows can run. Elsewhere the NVM jobs (NVM itself, a Node.js install
  // and the default switch through it) end at once with kNvmWindowsOnly, running and
  // downloading nothing.
  bool nvm_for_windows = false;

  bool windows() const {
    return discovery.machine().flavour == agents::agent_discovery::PathFlavour::windows;
  }
  // `folder` joined with `name` in the machine's path form.
  std::string join(std::string_view folder, std::string_view name) const;
  // The file name of node's and nvm's executable ("node.exe" and "nvm.exe" on Windows).
  std::string node_file() const;
  std::string nvm_file() const;
};

// A host over `discovery` with the real disk, the platform's temporary folder, the system
// Node.js at /usr/bin/node and the default download addresses; the NVM jobs run when the
// discovery's machine is Windows.
SetupHost make_setup_host(agents::agent_discovery::AgentDiscovery discovery);

// This machine: the real discovery, the temporary folder of the platform, the system Node.js
// at /usr/bin/node, and the download addresses of `environment` (the defaults when unset).
// Fails with "<variable>: <reason>" for an address the download rule refuses.
Result<SetupHost> setup_host_from(const platform::Environment& environment);

}  // namespace quilltap::environment
