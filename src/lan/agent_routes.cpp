/*
 * Answers the status and agent-list routes, and changes the default agent and the list itself. The
 * handlers turn a request into arguments and the resulting record into JSON text, while the plain
 * functions between them read or change the shared state. Both list replies build their items
 * through agent_list_items, so they show agents the same way. The parts of the state are read one
 * after another and not under a common lock, so a reply can mix values from before and after a
 * concurrent change.
 */
#include "lan/agent_routes.hpp"

#include <optional>
#include <utility>

#include "http/json_record_body.hpp"
#include "http/replies.hpp"
#include "http/runtime.hpp"
#include "log/log.hpp"
#include "records/lan_requests.hpp"

namespace quilltap::lan::agent_routes {
namespace {

namespace asio = boost::asio;
using agents::agent_discovery::AgentEntry;
using agents::agent_discovery::AgentEntryApi;
using http::Request;
using http::Response;

constexpr log::Target kLog("quilltap_lib::services::http_server");

records::AgentsReply agents_reply_of(const ApiState& state, const std::vector<AgentEntry>& agents) {
  // Read once and used for both the active flags and the reply's own field, so the two agree even
  // if the default changes meanwhile.
  const std::string default_agent = state.default_agent.get();
  return {agent_list_items(agents, default_agent, *state.workdir_prefs), default_agent};
}

}  // namespace

std::vector<AgentEntryApi> agent_list_items(
    const std::vector<AgentEntry>& agents, std::string_view default_agent,
    const providers::workdir_prefs::WorkdirPrefs& workdirs) {
  std::vector<AgentEntryApi> items;
  items.reserve(agents.size());
  for (const auto& agent : agents) {
    AgentEntryApi item = agents::agent_discovery::to_agent_entry_api(agent);
    // A default agent that is not installed is listed as inactive, so a list may have no active
    // entry at all.
    item.active = agent.installed && agent.id == default_agent;
    item.workdir = workdirs.preferred_workdir(agent.id);
    items.push_back(std::move(item));
  }
  return items;
}

records::StatusReply status_reply(const ApiState& state, std::string host) {
  records::StatusReply reply;
  reply.host = std::move(host);
  reply.default_agent = state.default_agent.get();
  const std::optional<std::string> active = state.active_conversation_id.get();
  // Both early returns leave `session` unset: here no conversation is active, below the active id
  // no longer matches a stored one.
  if (!active) {
    return reply;
  }
  const auto conversation = state.conversations->find_conversation(*active);
  if (!conversation) {
    return reply;
  }
  // The search runs inside the read and returns the name by value, so nothing refers into the list
  // afterwards. An agent missing from the list is shown by its id.
  std::string agent_name = state.agents.read([&](const std::vector<AgentEntry>& agents) {
    for (const auto& agent : agents) {
      if (agent.id == conversation->agent_id) {
        return agent.name;
      }
    }
    return conversation->agent_id;
  });
  reply.session = records::SessionInfo{conversation->id, conversation->agent_id,
                                       std::move(agent_name), "running"};
  return reply;
}

records::AgentsReply agents_reply(const ApiState& state) {
  // Works on a copy, so the list is not locked while the working folder of each agent is looked
  // up.
  const std::vector<AgentEntry> agents = state.agents.get();
  return agents_reply_of(state, agents);
}

records::AgentsReply replace_agent_list(ApiState state, std::vector<AgentEntry> detected) {
  // `detected` is passed on without a move because the reply and the log line still need it. The
  // reply thus describes this detection, even if another refresh replaces the list right after.
  state.agents.set(detected);
  auto reply = agents_reply_of(state, detected);
  kLog.info("Agent discovery refreshed: {} agents", detected.size());
  return reply;
}

records::ApiReply set_default_agent(ApiState state, std::string agent) {
  state.default_agent.update([&](std::string& current) {
    // Copied and not moved, since the reply below still takes the text.
    current = agent;
    // Under the lock, so a reader that sees the new agent also finds the line written.
    kLog.info("Default agent set to: {}", current);
  });
  records::ApiReply reply;
  reply.default_agent = std::move(agent);
  return reply;
}

asio::awaitable<Response> handle_get_status(const ApiState& state, const AgentRouteContext& context,
                                            Request&) {
  // An empty host_name function is allowed and gives this fixed name instead; calling it unchecked
  // would throw.
  std::string host = context.host_name ? context.host_name() : std::string("QuillTap");
  co_return http::json_text_reply(
      200, records::write_status_reply(status_reply(state, std::move(host))));
}

asio::awaitable<Response> handle_list_agents(const ApiState& state, Request&) {
  co_return http::json_text_reply(200, records::write_agents_reply(agents_reply(state)));
}

asio::awaitable<Response> handle_set_default_agent(ApiState state, Request& request) {
  auto body = co_await http::read_json_body<records::SetAgentBody>(request, http::kLanBodyLimit);
  if (!body.value) {
    co_return std::move(body.refusal);
  }
  // The agent text is moved out of the body, which is not used again.
  co_return http::json_text_reply(
      200, records::write_api_reply(set_default_agent(state, std::move(body.value->agent))));
}

asio::awaitable<Response> handle_refresh_discovery(ApiState state, const AgentRouteContext& context,
                                                   Request&) {
  // The job holds only a reference to the context, which the handler's shared pair keeps alive
  // while detection runs.
  auto job = [&context] { return context.detect_agents(); };
  std::vector<AgentEntry> detected =
      co_await http::Runtime::run_blocking_on(context.blocking_pool, std::move(job));
  // The state is first touched here, after the wait, so other requests go on reading the old list
  // during the probes.
  co_return http::json_text_reply(
      200, records::write_agents_reply(replace_agent_list(state, std::move(detected))));
}

LanHandlers agent_handlers(ApiState state, AgentRouteContext context) {
  // One shared copy: the handlers' coroutines refer to it for as long as the router lives.
  auto shared = std::make_shared<const std::pair<ApiState, AgentRouteContext>>(std::move(state),
                                                                               std::move(context));
  LanHandlers handlers;
  handlers.emplace("handle_get_status", [shared](Request& request) {
    return handle_get_status(shared->first, shared->second, request);
  });
  // Listing and setting the default work on the state alone, so these closures pass only the first
  // half of the pair.
  handlers.emplace("handle_list_agents", [shared](Request& request) {
    return handle_list_agents(shared->first, request);
  });
  handlers.emplace("handle_set_default_agent", [shared](Request& request) {
    return handle_set_default_agent(shared->first, request);
  });
  handlers.emplace("handle_refresh_discovery", [shared](Request& request) {
    return handle_refresh_discovery(shared->first, shared->second, request);
  });
  return handlers;
}

}  // namespace quilltap::lan::agent_routes
