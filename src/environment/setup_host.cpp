/*
 * Builds the host object that the probes and set-up jobs read the machine through. make_setup_host
 * fills the replaceable functions with ones that work on the real disk, and setup_host_from puts
 * the download addresses from the environment on top. Both addresses are checked before a host is
 * made, so a refused one yields an error and no half-configured host.
 */
#include "environment/setup_host.hpp"

#include "http/download.hpp"
#include "platform/download_file.hpp"
#include "platform/utf8_path.hpp"
#include "platform/windows/search_paths.hpp"
#include "platform/windows/setup_commands.hpp"

namespace quilltap::environment {
namespace {

// Where a Linux distribution's own Node.js package puts the program.
constexpr std::string_view kPosixSystemNode = "/usr/bin/node";

// An empty variable counts as unset. The fallback is returned without the check that a configured
// address must pass.
Result<std::string> address_from(const platform::Environment& environment,
                                 std::string_view variable, std::string_view fallback) {
  auto value = environment.get(variable);
  if (!value || value->empty()) {
    return std::string(fallback);
  }
  if (auto refused = http::refused_address(*value)) {
    return make_error("config", std::string(variable) + ": " + *refused);
  }
  return *value;
}

}  // namespace

std::string SetupHost::join(std::string_view folder, std::string_view name) const {
  if (windows()) {
    return platform::windows::path_join(folder, name);
  }
  // On this branch an absolute `name` replaces `folder`, as the path operator does: "/a" and "/b"
  // give "/b".
  return platform::path_to_utf8(platform::path_from_utf8(folder) / platform::path_from_utf8(name));
}

std::string SetupHost::node_file() const {
  return windows() ? std::string(platform::windows::kNodeExecutable) : "node";
}

std::string SetupHost::nvm_file() const {
  return windows() ? std::string(platform::windows::kNvmExecutable) : "nvm";
}

SetupHost make_setup_host(agents::agent_discovery::AgentDiscovery discovery) {
  SetupHost host{.discovery = std::move(discovery)};
  host.temp_folder = [] { return platform::temp_folder(); };
  host.system_node = std::string(kPosixSystemNode);
  // The error_code overloads here and in canonical turn a missing or unreadable path into false or
  // nullopt instead of an exception.
  host.is_folder = [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(platform::path_from_utf8(path), ec);
  };
  host.canonical = [](const std::string& path) -> std::optional<std::string> {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(platform::path_from_utf8(path), ec);
    if (ec) {
      return std::nullopt;
    }
    return platform::path_to_utf8(resolved);
  };
  // Read from the discovery's machine, not from the platform of the build, so it has to follow the
  // move of `discovery` into the host.
  host.nvm_for_windows = host.windows();
  return host;
}

Result<SetupHost> setup_host_from(const platform::Environment& environment) {
  auto dist = address_from(environment, kNodeDistUrlVariable, kNodeDistBase);
  if (!dist) {
    return dist.error();
  }
  auto installer = address_from(environment, kNvmInstallerUrlVariable, kNvmInstallerUrl);
  if (!installer) {
    return installer.error();
  }
  std::string base = std::move(dist).value();
  // Paths starting with '/' are appended to the base, so every trailing slash goes: a base ending
  // in "//" loses both. The installer address is a complete one and stays as it is.
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  SetupHost host = make_setup_host(agents::agent_discovery::AgentDiscovery());
  host.node_dist_base = std::move(base);
  host.nvm_installer_url = std::move(installer).value();
  return host;
}

}  // namespace quilltap::environment
