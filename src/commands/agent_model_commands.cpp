// get_agent_models, set_default_model, get_agent_workdir and set_agent_workdir: the agent's own
// configuration beside the default model and working folder the system stores for it.
#include "commands/command_groups.hpp"
#include "lan/folder_api.hpp"
#include "log/log.hpp"
#include "providers/agent_config.hpp"
#include "util/text.hpp"

namespace quilltap::commands {
namespace {

namespace config = providers::agent_config;

constexpr log::Target kLog("quilltap_lib");

// Whether the stored default still names a model the configuration offers: under the stored
// provider when there is one (the first model of that id in each provider decides), else under
// any provider.
bool preferred_still_valid(const std::vector<config::ScannedProvider>& providers,
                           const std::optional<std::string>& model,
                           const std::optional<std::string>& provider) {
  // Without a stored model there is nothing to confirm, and a configuration with no providers
  // cannot offer one, so both give false.
  if (!model || providers.empty()) {
    return false;
  }
  for (const auto& candidate : providers) {
    for (const auto& scanned : candidate.models) {
      if (scanned.id != *model) {
        continue;
      }
      if (!provider || candidate.id == *provider) {
        return true;
      }
      // Leaves this provider only; the search goes on with the next. For stored model "m" under
      // provider "b", an "m" in provider "a" fails the provider test and ends up here, then the
      // "m" in "b" returns true. With no stored provider, the "m" in "a" is already enough.
      break;
    }
  }
  return false;
}

// Gives null for a missing text, so the key stays in the reply instead of disappearing.
json::Value optional_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

Reply get_agent_models(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(agent_id, args.required_text("agentId"));
  // Checked before the scan and the preferences are touched. The other three commands here do not
  // make this check, so they can hold or answer values for an id that this one refuses.
  if (!config::is_known_agent(agent_id)) {
    return fail("unknown agent");
  }
  // Scanned again on each call, so the validity below is judged against what this scan found and
  // not against the configuration at the time the default was stored.
  const auto scan = config::scan_agent_config(agent_id, c.core.config_folders);
  const auto model = c.core.api.model_prefs->preferred_model(agent_id);
  const auto provider = c.core.api.model_prefs->preferred_provider(agent_id);
  json::Value reply = json::Value::object();
  reply["activeModelId"] = optional_value(scan.active_model_id);
  reply["agentId"] = agent_id;
  reply["configVersion"] = scan.config_version;
  reply["preferredModelId"] = optional_value(model);
  reply["preferredProviderId"] = optional_value(provider);
  reply["preferredStillValid"] = preferred_still_valid(scan.providers, model, provider);
  reply["providers"] = config::provider_list_items(scan.providers, model);
  return ok_value(reply);
}

Reply set_default_model(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(agent_id, args.required_text("agentId"));
  QUILLTAP_ARG(model_id, args.optional_text("modelId"));
  // Model and provider are each optional and go to the store together as they came; neither is
  // compared with the agent's configuration here. A default the configuration does not offer shows
  // up later as preferredStillValid false.
  QUILLTAP_ARG(provider_id, args.optional_text("providerId"));
  if (util::trim(agent_id).empty()) {
    return fail("agentId is empty");
  }
  // Stored under the id as sent: the trimmed form only tells a blank one.
  if (auto stored = c.core.api.model_prefs->set_preferred_model(agent_id, model_id, provider_id);
      !stored) {
    return fail(stored.error().message);
  }
  kLog.info("Default model for '{}' set to {} (provider {})", agent_id,
            log::debug_optional(model_id ? &*model_id : nullptr),
            log::debug_optional(provider_id ? &*provider_id : nullptr));
  return ok_null();
}

Reply get_agent_workdir(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(agent_id, args.required_text("agentId"));
  // This body does not validate the folder again; no stored folder is answered with null, not with
  // an error.
  const auto folder = c.core.api.workdir_prefs->preferred_workdir(agent_id);
  return folder ? ok_text(*folder) : ok_null();
}

Reply set_agent_workdir(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(agent_id, args.required_text("agentId"));
  QUILLTAP_ARG(path, args.optional_text("path"));
  // An absent path, an empty one and one of blanks alone all become an empty view here, and all
  // three clear the stored folder.
  const std::string_view trimmed = path ? util::trim(*path) : std::string_view();
  if (trimmed.empty()) {
    if (auto stored = c.core.api.workdir_prefs->set_preferred_workdir(agent_id, std::nullopt);
        !stored) {
      return fail(stored.error().message);
    }
    return ok_null();
  }
  // The folder is validated before anything is stored, so a refused path leaves the earlier
  // setting in place. The validated form, not the text as sent, is what gets stored, logged and
  // answered.
  const auto checked = c.core.folders->validate_workdir(trimmed);
  if (!checked) {
    return fail("invalid workdir (" +
                std::string(lan::folder_api::folder_error_code(checked.error())) + ")");
  }
  if (auto stored = c.core.api.workdir_prefs->set_preferred_workdir(agent_id, checked.value());
      !stored) {
    return fail(stored.error().message);
  }
  kLog.info("Workdir for '{}' set to {}", agent_id, checked.value());
  return ok_text(checked.value());
}

}  // namespace

void add_agent_model_commands(CommandTable& table) {
  // The scan reads the agent's files; the setters write models.json and workdirs.json.
  table["get_agent_models"] = {Placement::kBlocking, true, get_agent_models};
  table["set_default_model"] = {Placement::kBlocking, true, set_default_model};
  // Inline, unlike the others here: it only asks the preference store and neither scans nor
  // writes.
  table["get_agent_workdir"] = {Placement::kInline, true, get_agent_workdir};
  table["set_agent_workdir"] = {Placement::kBlocking, true, set_agent_workdir};
}

}  // namespace quilltap::commands
