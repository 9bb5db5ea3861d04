/*
 * Assembles the desktop state around an existing API state and supplies the machine lookups that
 * status and pairing repeat on each call.
 */
#include "app/core_state.hpp"

#include "presence/device_identity.hpp"
#include "presence/lan_ip.hpp"

namespace quilltap::app {

CoreState make_core_state(
    lan::api_state::ApiState api,
    std::shared_ptr<providers::model_provider_store::ModelProviderStore> model_providers,
    std::shared_ptr<proxy::ModelProxy> model_proxy) {
  CoreState core;
  // These three reads of `api` come before the move below, which may leave it empty.
  core.lan_ip = SharedValue<std::string>("lan ip poisoned", api.lan_ip);
  core.terminals = api.terminals;
  core.active_agent_id = api.active_agent_id;
  core.api = std::move(api);
  core.model_providers = std::move(model_providers);
  core.model_proxy = std::move(model_proxy);
  return core;
}

Presence real_presence() {
  return {[] { return presence::device_identity::device_display_name(); },
          [] { return presence::detect_lan_ip(); }};
}

}  // namespace quilltap::app
