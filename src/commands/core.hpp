#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "environment/setup_jobs.hpp"
#include "http/client.hpp"
#include "json/value.hpp"
#include "lan/api_state.hpp"
#include "lan/folder_browser.hpp"
#include "lan/pairing_store.hpp"
#include "providers/agent_config.hpp"
#include "providers/model_provider_store.hpp"
#include "proxy/model_proxy_lifecycle.hpp"
#include "records/desktop_replies.hpp"
#include "shell/event_sink.hpp"

// What the command bodies reach: the shared application state (as `core`) and the application
// handle (as `app`). The application layer fills both from its own state at start-up; every copy
// shares the same stores, locks and values.
namespace quilltap::commands {

// What the model proxy and CLI takeover commands drive besides the provider store (which keeps
// the proxy settings): the proxy itself, and takeover.json (the placeholder setting, the kept
// Codex key) in the data folder.
struct ProxyControl {
  std::shared_ptr<proxy::ModelProxy> proxy;
  std::filesystem::path takeover_settings;
};

using lan::api_state::SharedValue;

// What fetch_provider_models and get_provider_catalog work with. The application leaves the
// catalogue and the client empty (the built-in presets, the model proxy's shared client); tests
// point the presets' model-list URLs at servers of their own and shorten the limits.
struct ModelListSource {
  std::shared_ptr<const std::vector<records::ProviderCatalogEntry>> presets;
  std::shared_ptr<http::HttpClient> client;
  // The whole model-list request, connect included, and the most body bytes read.
  std::chrono::milliseconds deadline{30'000};
  std::size_t max_body = std::size_t{8} << 20;
};

struct Core {
  lan::api_state::ApiState api;
  // The LAN API port (8787 until the LAN API has bound) and the LAN address that the pairing
  // information refreshes; the same cells as the application state's.
  SharedValue<std::uint16_t> port{"port poisoned", 8787};
  SharedValue<std::string> lan_ip{"lan ip poisoned", "0.0.0.0"};
  // The status object (keys in byte order) and the pairing information, built afresh on each
  // call from the shared state. Any thread; they never fail.
  std::function<json::Value()> status;
  std::function<lan::pairing_store::PairingInfo()> pairing_info;
  // The folder browser of the LAN API (path rules, allowlist, listings).
  std::shared_ptr<const lan::folder_browser::FolderBrowser> folders;
  ProxyControl proxy_control;
  // Where the agents' own configuration files are looked for.
  providers::agent_config::ConfigFolders config_folders;
  // The model provider store, and its listing with the model proxy's running flag and last
  // error, built afresh on each call. Any thread.
  std::shared_ptr<providers::model_provider_store::ModelProviderStore> model_providers;
  std::function<providers::model_provider_store::ProviderStateResponse()> provider_state;
  ModelListSource model_lists;
  // The environment probes and set-up jobs; the Node.js version install_node last stored.
  environment::SetupJobs environment;
  SharedValue<std::optional<std::string>> node_version{"node version poisoned", std::nullopt};
};

struct AppHandle {
  // Sends a UI event to the main window's page (and every bridge subscriber); failures dropped.
  shell::EventSink emit;
  // Sets the tray's pairing line ("配对码：<code>", the placeholder without one); nothing
  // without a tray. Any thread.
  std::function<void(const std::optional<std::string>& code)> set_tray_pairing_line;
};

}  // namespace quilltap::commands
