/*
 * Assembles the status report as one JSON object from CoreState and the presence, and combines the
 * provider listing with the proxy's state. Shared values are read one by one into locals before
 * the object is filled, so the report is a series of separate readings and not one atomic
 * snapshot.
 */
#include "app/status.hpp"

#include "json/record.hpp"
#include "lan/pairing_store.hpp"
#include "records/desktop_replies.hpp"
#include "util/locked.hpp"

namespace quilltap::app {
namespace {

using agents::agent_discovery::AgentEntry;

// An id missing from the list, as when discovery has not filled it yet, is returned as its own
// name, so the session still has something to show.
std::string agent_name_for(const std::vector<AgentEntry>& agents, const std::string& agent_id) {
  for (const auto& agent : agents) {
    if (agent.id == agent_id) {
      return agent.name;
    }
  }
  return agent_id;
}

// Null both when no conversation is active and when the active id no longer leads to a stored
// conversation, so a stale id does not fail the report.
json::Value session_value(const CoreState& core, const std::optional<std::string>& active_id) {
  if (!active_id) {
    return nullptr;
  }
  const auto conversation = core.api.conversations->find_conversation_summary(*active_id);
  if (!conversation) {
    return nullptr;
  }
  const auto agents = core.api.agents.get();
  json::Value session = json::Value::object();
  session["agent"] = conversation->agent_id;
  session["agentName"] = agent_name_for(agents, conversation->agent_id);
  session["id"] = conversation->id;
  session["status"] = "running";
  return session;
}

}  // namespace

json::Value build_status_json(const CoreState& core, const Presence& presence) {
  const std::string host = presence.device_name();
  const std::string default_agent = core.api.default_agent.get();
  json::Value session = session_value(core, core.api.active_conversation_id.get());
  const auto active_conversation = core.api.active_conversation_id.get();
  const auto agents = core.api.agents.get();
  const std::uint16_t port = core.port.get();
  const std::string lan_ip = core.lan_ip.get();
  const bool mdns_running = core.mdns_running.get();
  const std::string active_agent = core.active_agent_id.get();
  const std::string& device_id = core.api.device.device_id;
  // A runtime state whose lock broke reads as idle; the rest of the status still answers.
  records::RuntimeState runtime_state = records::RuntimeState::kIdle;
  try {
    runtime_state = core.runtime_state.get();
  } catch (const util::PoisonedLock&) {
  }

  json::Value items = json::Value::array();
  for (const auto& agent : agents) {
    const auto api = agents::agent_discovery::to_agent_entry_api(agent);
    records::AgentEntryApiForm form{api.id,         api.name,    api.installed, api.active,
                                    api.executable, api.version, api.workdir};
    // The general entry's active flag and workdir are replaced here. Active means installed and
    // default: with default "opencode" not installed, no entry is active. Using the local
    // default_agent keeps the flags in step with the "defaultAgent" field below.
    form.active = agent.installed && agent.id == default_agent;
    form.workdir = core.api.workdir_prefs->preferred_workdir(agent.id);
    items.push_back(json::to_value(form));
  }

  json::Value status = json::Value::object();
  status["activeAgentId"] = active_agent;
  // The key stays present with null when nothing is active, unlike "dataFolderProblem" below,
  // which is left out altogether when there is no problem.
  status["activeConversationId"] =
      active_conversation ? json::Value(*active_conversation) : json::Value(nullptr);
  status["agents"] = std::move(items);
  status["defaultAgent"] = default_agent;
  status["deviceId"] = device_id;
  status["host"] = host;
  status["lanIp"] = lan_ip;
  status["mdnsRunning"] = mdns_running;
  status["platform"] = "windows";
  status["port"] = port;
  status["runtimeState"] = std::string(json::enum_text(runtime_state));
  status["session"] = std::move(session);
  status["version"] = std::string(kAppVersion);
  if (const auto problem = lan::pairing_store::data_folder_problem(*core.api.pairing)) {
    json::Value value = json::Value::object();
    value["folder"] = problem->folder;
    value["reason"] = problem->reason;
    value["unreadable"] = problem->unreadable;
    status["dataFolderProblem"] = std::move(value);
  }
  return status;
}

// The running flag and the error come from a single ProxyStatus, so they belong to the same
// reading; the provider listing is taken just before and may be slightly older.
providers::model_provider_store::ProviderStateResponse provider_state_snapshot(
    const CoreState& core) {
  auto listing = core.model_providers->list_model_providers();
  const proxy::ProxyStatus proxy = core.model_proxy->model_proxy_status();
  return providers::model_provider_store::provider_state_response(std::move(listing), proxy.running,
                                                                  proxy.error);
}

}  // namespace quilltap::app
