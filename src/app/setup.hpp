#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "app/core_state.hpp"
#include "app/startup_tasks.hpp"
#include "commands/test_bridge.hpp"
#include "environment/setup_jobs.hpp"
#include "http/runtime.hpp"
#include "lan/folder_browser.hpp"
#include "platform/multicast_socket.hpp"
#include "presence/device_identity.hpp"
#include "providers/agent_config.hpp"
#include "proxy/model_proxy_lifecycle.hpp"
#include "records/stored_settings.hpp"
#include "shell/event_sink.hpp"
#include "shell/shell.hpp"
#include "util/clock.hpp"

// The setup step: builds the shared application state, registers it with the shell, starts the
// three start-up tasks and fills the tray's first lines.
namespace quilltap::app {

inline constexpr shell::Rgba kWindowBackground{251, 248, 244, 255};

// Everything the setup step takes from the machine; tests replace single pieces.
struct AppServices {
  http::Runtime* runtime = nullptr;  // runs every task; must outlive them
  std::filesystem::path data_folder;
  util::Clock* clock = nullptr;
  std::function<presence::device_identity::LoadedIdentity()> load_identity;
  Presence presence;
  DetectAgents detect_agents;
  std::vector<std::uint16_t> lan_ports;
  platform::MulticastOptions mdns_transport;
  lan::api_state::AgentLaunch agent_launch;
  proxy::ModelProxyOptions proxy_options;
  std::shared_ptr<const lan::folder_browser::FolderBrowser> folders;
  // What the tray's enabled items do; the real menu handler when empty.
  shell::TrayHandler tray_handler;
  // Where the agents' own configuration files are looked for.
  providers::agent_config::ConfigFolders config_folders;
  // The environment probes and set-up jobs behind the environment commands.
  environment::SetupJobs setup_jobs;
  // The test bridge, started once the state is registered; off when empty.
  std::optional<commands::test_bridge::BridgeConfig> test_bridge;
};

// This machine: the data folder under the home folder, the system clock, the stored device
// identity, the real presence and agent detection, ports 8787-8790, mDNS on every multicast
// interface, the real process launcher and folder system, agent children whose PATH puts the
// agent search folders before the inherited PATH, the agents' configuration under the home
// folder (and APPDATA), the environment jobs over `setup_host`, no test bridge.
AppServices real_app_services(http::Runtime& runtime,
                              std::shared_ptr<const environment::SetupHost> setup_host);

// Sends the event to every page and listener of the shell; failures are dropped. Any thread.
shell::EventSink make_event_sink(shell::Shell& shell);

// Runs once on the shell's main thread when its loop is ready. Registers CoreState and the
// command dispatcher with the shell's state. Fails when the tray cannot be built or the test
// bridge cannot listen; the tasks spawned before then keep running.
Result<void> setup_app(shell::Shell& shell, const AppServices& services);

}  // namespace quilltap::app
