// get_model_providers, save_model_provider, delete_model_provider, switch_model_provider,
// get_provider_catalog and fetch_provider_models: the provider store behind the UI's provider
// settings, the built-in presets and a preset's model list.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands/command_groups.hpp"
#include "providers/agent_keys.hpp"
#include "providers/provider_presets.hpp"
#include "proxy/model_proxy.hpp"
#include "records/desktop_replies.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quilltap::commands {
namespace {

namespace store = providers::model_provider_store;
namespace presets = providers::provider_presets;
using records::ProviderCatalogEntry;

// The mark of a masked key: a text holding it is never a real key.
constexpr std::string_view kMaskMark = "\u2022";

Reply snapshot(const CallContext& c) {
  return ok_json(store::write_provider_state_response(c.core.provider_state()));
}

Reply snapshot_after(const Result<void>& changed, const CallContext& c) {
  return changed ? snapshot(c) : fail(changed.error().message);
}

const std::vector<ProviderCatalogEntry>& catalog_of(const CallContext& c) {
  const auto& custom = c.core.model_lists.presets;
  return custom ? *custom : presets::provider_catalog();
}

Reply get_model_providers(const CallArgs&, const CallContext& c) { return snapshot(c); }

Reply save_model_provider(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(provider, args.record<records::ModelProviderConfig>("provider"));
  auto saved = c.core.model_providers->upsert_model_provider(std::move(provider));
  if (!saved) {
    return fail(saved.error().message);
  }
  return snapshot(c);
}

Reply delete_model_provider(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(id, args.required_text("id"));
  return snapshot_after(c.core.model_providers->remove_model_provider(id), c);
}

Reply switch_model_provider(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(id, args.required_text("id"));
  QUILLTAP_ARG(agent, args.optional_text("agentId"));
  return snapshot_after(c.core.model_providers->set_current_provider(agent.value_or(""), id), c);
}

Reply get_provider_catalog(const CallArgs&, const CallContext& c) {
  return ok_json(records::serialize_provider_catalog(catalog_of(c)));
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') {
    url.remove_suffix(1);
  }
  return url;
}

// The key of a stored provider for the preset's endpoint: first the model providers in the
// order the proxy would try them (base URL against the preset's), then the agents' own files
// (each agent's base URL against the preset's row for that agent). Letter case counts.
std::optional<std::string> stored_key(const ProviderCatalogEntry& preset, const CallContext& c) {
  const std::string_view base = without_trailing_slashes(preset.base_url);
  for (const auto& provider : c.core.model_providers->resolve_agent_providers("").providers) {
    if (!provider.api_key.empty() && without_trailing_slashes(provider.base_url) == base) {
      return provider.api_key;
    }
  }
  const providers::config_files::AgentConfigPlace place{c.core.config_folders.home,
                                                        c.core.config_folders.appdata};
  for (const auto& key : providers::agent_keys::agent_config_keys(place)) {
    for (const records::ProviderEndpoint& row : preset.endpoints) {
      if (row.agent == key.agent && !row.base_url.empty() &&
          without_trailing_slashes(key.base_url) == without_trailing_slashes(row.base_url)) {
        return key.api_key;
      }
    }
  }
  return std::nullopt;
}

Reply fetch_provider_models(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(provider_id, args.required_text("providerId"));
  QUILLTAP_ARG(given_key, args.optional_text("apiKey"));
  const auto preset = presets::provider_preset(provider_id, catalog_of(c));
  if (!preset) {
    return fail("unknown provider: " + provider_id);
  }
  if (preset->models_url.empty()) {
    return fail("no models endpoint for this provider");
  }
  std::string key(util::trim(given_key.value_or("")));
  if (key.empty() || key.find(kMaskMark) != std::string::npos) {
    auto stored = stored_key(*preset, c);
    if (!stored) {
      return fail("missing api key: fill it in the form first");
    }
    key = std::move(*stored);
  }
  std::string authorization = "Bearer " + key;
  // A line break in the key would add header lines of its own to the request.
  if (!proxy::is_valid_header_value(authorization)) {
    return fail("request failed: the api key holds characters that cannot be sent in a header");
  }
  const ModelListSource& source = c.core.model_lists;
  const auto client = source.client ? source.client : proxy::proxy_http_client();
  auto response =
      client->fetch({"GET", preset->models_url, {{"Authorization", std::move(authorization)}}, ""},
                    source.deadline, source.max_body);
  if (!response) {
    return fail("request failed: " + response.error().message);
  }
  const unsigned status = response->status;
  if (status == 401 || status == 403) {
    return fail(fmt::format("upstream {}: invalid api key", status));
  }
  if (status < 200 || status > 299) {
    return fail(fmt::format("upstream returned {}", status));
  }
  if (response->body_error) {
    return fail("read body failed: " + *response->body_error);
  }
  const auto ids = presets::parse_model_list(util::lossy_utf8(response->body));
  if (ids.empty()) {
    return fail("no models parsed from upstream response");
  }
  return ok_json(records::write_model_ids(ids));
}

}  // namespace

void add_model_provider_commands(CommandTable& table) {
  // The store's operations write its file (and may wait on another one's write).
  table["get_model_providers"] = {Placement::kBlocking, false, get_model_providers};
  table["save_model_provider"] = {Placement::kBlocking, true, save_model_provider};
  table["delete_model_provider"] = {Placement::kBlocking, true, delete_model_provider};
  table["switch_model_provider"] = {Placement::kBlocking, true, switch_model_provider};
  table["get_provider_catalog"] = {Placement::kInline, false, get_provider_catalog};
  // Reads the agents' files and waits on the network.
  table["fetch_provider_models"] = {Placement::kBlocking, true, fetch_provider_models};
}

}  // namespace quilltap::commands
