#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <string>

#include "http/router.hpp"
#include "lan/api_state.hpp"
#include "lan/folder_browser.hpp"
#include "lan/http_server.hpp"
#include "providers/agent_config.hpp"

// The LAN API router over the shared state: every handler set of the LAN modules behind the one
// authentication layer.
namespace quilltap::lan::lan_api {

using api_state::ApiState;
using http_server::LanHandlers;

// What the routes need besides the state. Both must outlive every router built over them.
struct LanRouterContext {
  boost::asio::thread_pool::executor_type blocking_pool;
  std::shared_ptr<const folder_browser::FolderBrowser> folders;
  std::function<std::string()> device_name;  // device_display_name when empty
  // The agent detection behind POST /api/discovery/refresh; blocking, run on `blocking_pool`.
  std::function<std::vector<agents::agent_discovery::AgentEntry>()> detect_agents;
  // Where the agents' own configuration files are looked for (the models route).
  providers::agent_config::ConfigFolders config_folders;
};

// A browser over this machine's folder system, which it keeps alive.
std::shared_ptr<const folder_browser::FolderBrowser> native_folder_browser();

// The part of the state that this module's own routes and the authentication layer read.
std::shared_ptr<const http_server::LanApiState> lan_api_state(const ApiState& state,
                                                              const LanRouterContext& context);

// GET /api/folders/roots and GET /api/folders over the context's browser and pool.
LanHandlers folder_handlers(const LanRouterContext& context);

// Every LAN module's handlers over `state`, by their names in kLanRoutes: one for each route.
LanHandlers lan_handlers(const ApiState& state, const LanRouterContext& context);

// The router of the LAN API over `state`: pairing, folders, status and agents, conversations,
// behind the authentication layer, and the fallback. Does not fail; a fresh router shares the
// state.
http::Router api_router(const ApiState& state, const LanRouterContext& context);

}  // namespace quilltap::lan::lan_api
