#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "lan/api_state.hpp"
#include "platform/network.hpp"
#include "providers/model_provider_store.hpp"
#include "proxy/model_proxy_lifecycle.hpp"
#include "records/enums.hpp"

// The shared application state of the desktop side: the LAN API's state plus what only the
// desktop needs. Built once by the setup step, registered with the shell and never torn down.
namespace quilltap::app {

using lan::api_state::SharedValue;

inline constexpr std::uint16_t kBaseLanPort = 8787;

// The LAN API's serve task: `finished` becomes ready when serving has ended.
struct ServerTask {
  std::shared_future<void> finished;
};

struct CoreState {
  lan::api_state::ApiState api;
  SharedValue<std::uint16_t> port{"port poisoned", kBaseLanPort};
  SharedValue<bool> mdns_running{"mdns flag poisoned", false};
  SharedValue<std::optional<ServerTask>> server_task{"server task poisoned", std::nullopt};
  // The LAN address as last detected; the pairing information refreshes it.
  SharedValue<std::string> lan_ip{"lan ip poisoned", "0.0.0.0"};
  std::shared_ptr<conversations::terminal_state::Terminals> terminals;  // the handle of `api`
  SharedValue<std::string> active_agent_id{"active agent poisoned", "opencode"};  // of `api`
  SharedValue<records::RuntimeState> runtime_state{"runtime state poisoned",
                                                   records::RuntimeState::kStarting};
  SharedValue<std::optional<std::string>> node_version{"node version poisoned", std::nullopt};
  std::shared_ptr<providers::model_provider_store::ModelProviderStore> model_providers;
  std::shared_ptr<proxy::ModelProxy> model_proxy;
};

// A state over `api` (sharing its terminals and active agent): port 8787, mDNS off, no serve
// task, `api.lan_ip` as the LAN address, "starting", no Node.js version.
CoreState make_core_state(
    lan::api_state::ApiState api,
    std::shared_ptr<providers::model_provider_store::ModelProviderStore> model_providers,
    std::shared_ptr<proxy::ModelProxy> model_proxy);

// What the status report and the pairing information ask of the machine on every call.
struct Presence {
  std::function<std::string()> device_name;
  std::function<std::optional<platform::Ipv4>()> lan_ip;
};

// device_display_name and presence::detect_lan_ip.
Presence real_presence();

}  // namespace quilltap::app
