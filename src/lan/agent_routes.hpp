#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_discovery.hpp"
#include "http/message.hpp"
#include "lan/api_state.hpp"
#include "lan/http_server.hpp"
#include "providers/workdir_prefs.hpp"
#include "records/lan_replies.hpp"

// GET /api/status, GET /api/agents, POST /api/agents/default and POST /api/discovery/refresh.
// None of them raises a UI event or writes a file. Each takes the state's locks one at a time,
// for one step each.
namespace quilltap::lan::agent_routes {

using api_state::ApiState;
using http_server::LanHandlers;

// What the agent routes need beyond the shared state.
struct AgentRouteContext {
  // One entry per known agent, installed or not, in table order. Blocking (it starts every
  // found agent with --version); called only on `blocking_pool`.
  std::function<std::vector<agents::agent_discovery::AgentEntry>()> detect_agents;
  boost::asio::thread_pool::executor_type blocking_pool;
  // The host name the status route reports, asked at each request (device_display_name).
  std::function<std::string()> host_name;
};

// The agents as both agent routes show them, in list order: active exactly when installed and
// the id equals `default_agent` byte for byte; "workdir" the agent's stored working folder, or
// left out. Reads `workdirs` once per entry; any thread.
std::vector<agents::agent_discovery::AgentEntryApi> agent_list_items(
    const std::vector<agents::agent_discovery::AgentEntry>& agents, std::string_view default_agent,
    const providers::workdir_prefs::WorkdirPrefs& workdirs);

// The body of GET /api/status: "online", the host, the default agent and the active
// conversation as a running session (null without one, or when it no longer exists).
records::StatusReply status_reply(const ApiState& state, std::string host);

// The body of GET /api/agents.
records::AgentsReply agents_reply(const ApiState& state);

// Replaces the agent list with `detected` and answers it; the default agent is kept even when it
// is no longer installed. Logs "Agent discovery refreshed: <n> agents".
records::AgentsReply replace_agent_list(ApiState state,
                                        std::vector<agents::agent_discovery::AgentEntry> detected);

// Stores `agent` as the default agent exactly as given (not trimmed, not checked against the
// agent list; "" included) and logs "Default agent set to: <agent>" under the write lock.
records::ApiReply set_default_agent(ApiState state, std::string agent);

boost::asio::awaitable<http::Response> handle_get_status(const ApiState& state,
                                                         const AgentRouteContext& context,
                                                         http::Request& request);
boost::asio::awaitable<http::Response> handle_list_agents(const ApiState& state,
                                                          http::Request& request);
// Body errors are the JSON reader's refusals (415, 400, 413, 422); nothing changes then.
boost::asio::awaitable<http::Response> handle_set_default_agent(ApiState state,
                                                                http::Request& request);
// Runs detection on the blocking pool, so no I/O thread waits for the version probes; the agent
// list is locked only to swap in the result.
boost::asio::awaitable<http::Response> handle_refresh_discovery(ApiState state,
                                                                const AgentRouteContext& context,
                                                                http::Request& request);

// The four handlers by their names in kLanRoutes; each keeps its own copy of the state.
LanHandlers agent_handlers(ApiState state, AgentRouteContext context);

}  // namespace quilltap::lan::agent_routes
