#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/message.hpp"
#include "lan/api_state.hpp"
#include "lan/folder_browser.hpp"
#include "lan/http_server.hpp"
#include "providers/agent_config.hpp"

// GET /api/agents/{agent_id}/models, POST /api/agents/models/default and POST
// /api/agents/workdir: what an agent's own configuration offers, and the default model and
// working folder the system keeps for it. No UI event; only the preference stores are touched.
namespace quilltap::lan::agent_model_routes {

using api_state::ApiState;
using http_server::LanHandlers;

struct AgentModelRouteContext {
  // Where the agents' configuration files are looked for.
  providers::agent_config::ConfigFolders config_folders;
  // The folder rules of the working-folder route; must outlive the router.
  std::shared_ptr<const folder_browser::FolderBrowser> folders;
  // The file work (the scan, the folder check, the preference writes) runs here, so no I/O
  // thread waits on the disk.
  boost::asio::thread_pool::executor_type blocking_pool;
};

// The models reply (keys in byte order, no "success"): activeModelId, agentId, configVersion,
// preferredModelId, preferredProviderId, providers. 404 "unknown agent" for an id other than
// the four. Blocks on the file system.
http::Response agent_models_reply(const ApiState& state, const AgentModelRouteContext& context,
                                  const std::string& agent_id);
// 400 for a blank agent id; else stores the default under the id as sent and answers
// {"agentId","modelId","success":true}.
http::Response set_default_model_reply(const ApiState& state, std::string agent_id,
                                       std::optional<std::string> model_id,
                                       std::optional<std::string> provider_id);
// The trimmed agent id: 400 blank, 404 unknown, 400 for "opencode"; a blank or absent path
// clears; else validate_workdir's display path is stored ({"agentId","success","workdir"}) or
// its FolderError answered with the error's status and code.
http::Response set_agent_workdir_reply(const ApiState& state, const AgentModelRouteContext& context,
                                       const std::string& agent_id,
                                       const std::optional<std::string>& path);

boost::asio::awaitable<http::Response> handle_get_agent_models(
    const ApiState& state, const AgentModelRouteContext& context, http::Request& request);
// Body errors are the JSON reader's refusals (415, 400, 413, 422); nothing changes then.
boost::asio::awaitable<http::Response> handle_set_default_model(
    const ApiState& state, const AgentModelRouteContext& context, http::Request& request);
boost::asio::awaitable<http::Response> handle_set_agent_workdir(
    const ApiState& state, const AgentModelRouteContext& context, http::Request& request);

// The three handlers by their names in kLanRoutes.
LanHandlers agent_model_handlers(ApiState state, AgentModelRouteContext context);

}  // namespace quilltap::lan::agent_model_routes
