/*
 * Serves the agents' model choices and working folders in two layers. Plain functions check the
 * input, use the preference stores and build the reply; coroutine handlers read the request and
 * run those functions on the blocking pool. The handler closures share ownership of one state and
 * context, the coroutines refer to that pair, and the blocking jobs refer to values in the
 * coroutine frame. Input checks come before writes, so a request refused by them leaves the stores
 * as they were.
 */
#include "lan/agent_model_routes.hpp"

#include <utility>

#include "http/json_record_body.hpp"
#include "http/replies.hpp"
#include "http/runtime.hpp"
#include "lan/folder_api.hpp"
#include "log/log.hpp"
#include "records/lan_requests.hpp"
#include "util/text.hpp"

namespace quilltap::lan::agent_model_routes {
namespace {

namespace asio = boost::asio;
namespace config = providers::agent_config;
using http::Request;
using http::Response;

constexpr log::Target kLog("quilltap_lib::services::http_server");
// Working-folder changes are logged under this target, default-model changes under the one above.
constexpr log::Target kFolderLog("quilltap_lib::services::folder_api");

// An absent text becomes JSON null, so its key still appears in the reply; an empty text stays an
// empty string.
json::Value optional_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

Response agent_models_reply(const ApiState& state, const AgentModelRouteContext& context,
                            const std::string& agent_id) {
  // Checked first, so the scan and the preference lookups run only for a known id.
  if (!config::is_known_agent(agent_id)) {
    return http::error_reply(404, "unknown agent");
  }
  const auto scan = config::scan_agent_config(agent_id, context.config_folders);
  const auto model = state.model_prefs->preferred_model(agent_id);
  const auto provider = state.model_prefs->preferred_provider(agent_id);
  json::Value reply = json::Value::object();
  // The order of these assignments does not affect the text, since the object sorts its keys.
  reply["activeModelId"] = optional_value(scan.active_model_id);
  reply["agentId"] = agent_id;
  reply["configVersion"] = scan.config_version;
  reply["preferredModelId"] = optional_value(model);
  reply["preferredProviderId"] = optional_value(provider);
  reply["providers"] = config::provider_list_items(scan.providers, model);
  return http::json_reply(200, reply);
}

Response set_default_model_reply(const ApiState& state, std::string agent_id,
                                 std::optional<std::string> model_id,
                                 std::optional<std::string> provider_id) {
  // Trimming only decides whether the id is blank; the id with its spaces is what is stored,
  // logged and answered.
  if (util::trim(agent_id).empty()) {
    return http::error_reply(400, R"(expected JSON body {"agentId": "...", "modelId": "..."})");
  }
  // Stored before anything is logged or answered, so a failed write gives a 500 with the store's
  // message and no log line claiming the change.
  if (auto stored = state.model_prefs->set_preferred_model(agent_id, model_id, provider_id);
      !stored) {
    return http::error_reply(500, stored.error().message);
  }
  kLog.info("Default model for '{}' set to {} (provider {})", agent_id,
            log::debug_optional(model_id ? &*model_id : nullptr),
            log::debug_optional(provider_id ? &*provider_id : nullptr));
  json::Value reply = json::Value::object();
  // The id is moved away here, so any use of it has to come before this line.
  reply["agentId"] = std::move(agent_id);
  reply["modelId"] = optional_value(model_id);
  reply["success"] = true;
  return http::json_reply(200, reply);
}

Response set_agent_workdir_reply(const ApiState& state, const AgentModelRouteContext& context,
                                 const std::string& raw_agent_id,
                                 const std::optional<std::string>& path) {
  // Unlike the default-model route, this one goes on with the trimmed id: " opencode " is
  // compared, stored and answered as "opencode".
  const std::string agent_id(util::trim(raw_agent_id));
  if (agent_id.empty()) {
    return http::error_reply(400, R"(expected JSON body {"agentId": "...", "path": "..." | null})");
  }
  if (!config::is_known_agent(agent_id)) {
    return http::error_reply(404, "unknown agent");
  }
  if (agent_id == "opencode") {
    return http::error_reply(400, "opencode does not support workdir yet");
  }
  // A missing path and one of nothing but spaces both end up empty here, and both select the
  // clearing branch below.
  const std::string_view trimmed = path ? util::trim(*path) : std::string_view();
  // Shared by the clearing and the storing branch, which differ only in the "workdir" they add.
  json::Value reply = json::Value::object();
  reply["agentId"] = agent_id;
  reply["success"] = true;
  if (trimmed.empty()) {
    // nullopt removes the preference; an empty string is not stored in its place.
    if (auto stored = state.workdir_prefs->set_preferred_workdir(agent_id, std::nullopt); !stored) {
      return http::error_reply(500, stored.error().message);
    }
    kFolderLog.info("Workdir for '{}' cleared", agent_id);
    reply["workdir"] = nullptr;
    return http::json_reply(200, reply);
  }
  const auto checked = context.folders->validate_workdir(trimmed);
  if (!checked) {
    // A fresh object, because `reply` already says success is true. The status and the code both
    // come from the same error value.
    json::Value refusal = json::Value::object();
    refusal["error"] = std::string(folder_api::folder_error_code(checked.error()));
    refusal["success"] = false;
    return http::json_reply(folder_api::folder_error_status(checked.error()), refusal);
  }
  // Stores the folder that validate_workdir returned and not the text of the request, so the
  // store, the log line and the reply agree.
  if (auto stored = state.workdir_prefs->set_preferred_workdir(agent_id, checked.value());
      !stored) {
    return http::error_reply(500, stored.error().message);
  }
  kFolderLog.info("Workdir for '{}' set to {}", agent_id, checked.value());
  reply["workdir"] = checked.value();
  return http::json_reply(200, reply);
}

asio::awaitable<Response> handle_get_agent_models(const ApiState& state,
                                                  const AgentModelRouteContext& context,
                                                  Request& request) {
  const std::string* agent_id = request.param("agent_id");
  // A missing route parameter becomes an empty id and goes through the same known-agent check as
  // any other.
  const std::string id = agent_id ? *agent_id : std::string();
  // The job refers to the frame's values: g++ 12 may relocate a job's own texts bitwise.
  co_return co_await http::Runtime::run_blocking_on(context.blocking_pool, [&state, &context, &id] {
    return agent_models_reply(state, context, id);
  });
}

asio::awaitable<Response> handle_set_default_model(const ApiState& state,
                                                   const AgentModelRouteContext& context,
                                                   Request& request) {
  auto body = co_await http::read_json_body<records::SetModelBody>(request, http::kLanBodyLimit);
  // No value means the body was refused, and the ready-made refusal is the answer; the stores have
  // not been touched yet.
  if (!body.value) {
    co_return std::move(body.refusal);
  }
  // Refers into `body`, which stays in the coroutine frame while the job is awaited, so the job
  // can capture it by reference. Do not let the job outlive this co_await.
  const records::SetModelBody& value = *body.value;
  co_return co_await http::Runtime::run_blocking_on(context.blocking_pool, [&state, &value] {
    return set_default_model_reply(state, value.agent_id, value.model_id, value.provider_id);
  });
}

asio::awaitable<Response> handle_set_agent_workdir(const ApiState& state,
                                                   const AgentModelRouteContext& context,
                                                   Request& request) {
  auto body = co_await http::read_json_body<records::SetWorkdirBody>(request, http::kLanBodyLimit);
  if (!body.value) {
    // Returns before the blocking pool is used, so a refused body costs no pool work.
    co_return std::move(body.refusal);
  }
  const records::SetWorkdirBody& value = *body.value;
  co_return co_await http::Runtime::run_blocking_on(
      context.blocking_pool, [&state, &context, &value] {
        // Hands over the raw id and path; trimming and the folder check happen inside the job,
        // because the check may wait on the disk.
        return set_agent_workdir_reply(state, context, value.agent_id, value.path);
      });
}

LanHandlers agent_model_handlers(ApiState state, AgentModelRouteContext context) {
  // One shared copy: the handlers' coroutines refer to it for as long as the router lives.
  auto shared = std::make_shared<const std::pair<ApiState, AgentModelRouteContext>>(
      std::move(state), std::move(context));
  LanHandlers handlers;
  // `shared` is captured by value, so each closure keeps the pair alive. The coroutine gets only
  // references into it, hence a handler must stay in place until its coroutine ends.
  handlers.emplace("handle_get_agent_models", [shared](Request& request) {
    return handle_get_agent_models(shared->first, shared->second, request);
  });
  handlers.emplace("handle_set_default_model", [shared](Request& request) {
    return handle_set_default_model(shared->first, shared->second, request);
  });
  handlers.emplace("handle_set_agent_workdir", [shared](Request& request) {
    return handle_set_agent_workdir(shared->first, shared->second, request);
  });
  return handlers;
}

}  // namespace quilltap::lan::agent_model_routes
