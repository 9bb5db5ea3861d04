#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "platform/files.hpp"
#include "providers/store_file.hpp"
#include "records/model_provider.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

// The user's model providers, the current provider (globally and per agent) and the proxy
// settings, kept in model_providers.json (owner-only). Keys leave the store only in the full
// copies that the model proxy asks for; every listing masks them.
namespace quilltap::providers::model_provider_store {

using records::ApiFormat;
using records::AuthStyle;
using records::ModelProviderConfig;
using Stored = records::model_provider_store::Stored;

// The port of an empty or unreadable store, and what port 0 stores.
using records::model_provider_store::kDefaultProxyPort;

// The listing form of one provider: every key but the API key, which is masked.
struct ModelProviderSummary {
  std::string id;
  std::string agent_id;
  std::string name;
  std::string base_url;
  std::string api_key_masked;
  bool has_key = false;
  ApiFormat api_format = ApiFormat{};
  AuthStyle auth_style = AuthStyle{};
  bool is_full_url = false;
  std::optional<std::string> model;
  std::optional<std::string> notes;
  std::int64_t created_at_ms = 0;
  std::size_t sort_index = 0;

  bool operator==(const ModelProviderSummary&) const = default;
  static constexpr std::string_view kJsonName = "ModelProviderSummary";
  static constexpr auto json_fields() {
    using T = ModelProviderSummary;
    return std::tuple{json::field("id", &T::id, json::kRequired),
                      json::field("agentId", &T::agent_id, json::kRequired),
                      json::field("name", &T::name, json::kRequired),
                      json::field("baseUrl", &T::base_url, json::kRequired),
                      json::field("apiKeyMasked", &T::api_key_masked, json::kRequired),
                      json::field("hasKey", &T::has_key, json::kRequired),
                      json::field("apiFormat", &T::api_format, json::kRequired),
                      json::field("authStyle", &T::auth_style, json::kRequired),
                      json::field("isFullUrl", &T::is_full_url, json::kRequired),
                      json::field("model", &T::model, json::kDefault),
                      json::field("notes", &T::notes, json::kDefault),
                      json::field("createdAtMs", &T::created_at_ms, json::kRequired),
                      json::field<json::UsizeCodec>("sortIndex", &T::sort_index, json::kRequired)};
  }
};

// The result of list_model_providers, copied under the lock.
struct ProviderListing {
  std::vector<ModelProviderSummary> providers;
  std::optional<std::string> current_id;
  std::map<std::string, std::string> current_by_agent;
  bool proxy_enabled = false;
  std::uint16_t proxy_port = kDefaultProxyPort;
  bool failover_enabled = false;

  bool operator==(const ProviderListing&) const = default;
};

// The reply of the provider commands: the listing plus the proxy's own state.
struct ProviderStateResponse {
  std::vector<ModelProviderSummary> providers;
  std::optional<std::string> current_id;
  std::map<std::string, std::string> current_by_agent;
  bool proxy_enabled = false;
  std::uint16_t proxy_port = kDefaultProxyPort;
  bool proxy_running = false;
  bool failover_enabled = false;
  std::optional<std::string> proxy_error;

  static constexpr std::string_view kJsonName = "ProviderStateResponse";
  static constexpr auto json_fields() {
    using T = ProviderStateResponse;
    return std::tuple{json::field("providers", &T::providers, json::kRequired),
                      json::field("currentId", &T::current_id, json::kDefault),
                      json::field("currentByAgent", &T::current_by_agent, json::kRequired),
                      json::field("proxyEnabled", &T::proxy_enabled, json::kRequired),
                      json::field("proxyPort", &T::proxy_port, json::kRequired),
                      json::field("proxyRunning", &T::proxy_running, json::kRequired),
                      json::field("failoverEnabled", &T::failover_enabled, json::kRequired),
                      json::field("proxyError", &T::proxy_error, json::kDefault)};
  }
};
ProviderStateResponse provider_state_response(ProviderListing listing, bool proxy_running,
                                              std::optional<std::string> proxy_error);
// Compact, declaration order.
std::string write_provider_state_response(const ProviderStateResponse& response);

// The key as listings show it: trimmed; "" when blank; eight "•" under 12 characters; else the
// first 3 characters, eight "•" and the last 4. Pure.
std::string mask_api_key(std::string_view key);

// Whether `key` holds the mask glyph "•": it came from a listing, not from the user, and is never
// stored as a key.
bool shows_mask(std::string_view key);
inline constexpr std::string_view kMaskedKeyMessage =
    "the API key is shown masked; type the key again";

// What the model proxy tries for one request, in order, and the id it counts as chosen.
struct ResolvedProviders {
  std::vector<ModelProviderConfig> providers;
  std::optional<std::string> chosen_id;
};

class ModelProviderStore {
 public:
  // Loads `path` once (an empty state with port 15721 when it is missing or unusable).
  ModelProviderStore(std::filesystem::path path, util::Clock& clock,
                     platform::FileOps& ops = platform::real_file_ops());

  // Every operation may be called from any thread and holds the store's lock to its end (the
  // file write included). An exception escaping under it poisons it (every later
  // operation throws util::PoisonedLock "model provider store poisoned"). A failed write is logged
  // and fails the call with a kCodeSaveFailed error
  // ("could not save: <reason>"); the change is then undone in memory.

  ProviderListing list_model_providers() const;
  // A full copy (key included) of the provider named by currentId.
  std::optional<ModelProviderConfig> current_model_provider() const;
  // The chosen provider is the agent's entry in currentByAgent (even one naming a provider that
  // is gone), else currentId. Failover off: that provider alone, or none. Failover on: every
  // provider, those bound to the agent first, then unbound ones, then those of other agents,
  // each group by sortIndex; the chosen provider keeps its place in that order.
  ResolvedProviders resolve_agent_providers(std::string_view agent_id) const;

  // "name is required"; "base_url must start with http:// or https://" (both before the lock).
  // A blank key, or one holding the mask glyph, keeps the key stored under the same id; a masked
  // key with no stored key to keep fails with kMaskedKeyMessage and changes nothing.
  Result<ModelProviderConfig> upsert_model_provider(ModelProviderConfig provider);
  // "unknown provider id: {}".
  Result<void> remove_model_provider(std::string_view id);
  // "unknown provider id: {}". With an agent id, a provider bound to another agent is not
  // recorded and the call still succeeds.
  Result<void> set_current_provider(std::string_view agent_id, std::string_view id);
  // Port 0 stores 15721.
  Result<ProviderListing> set_proxy_settings(bool enabled, std::uint16_t port);
  Result<ProviderListing> set_failover_enabled(bool enabled);

  const std::filesystem::path& path() const { return file_.path(); }

 private:
  util::Clock& clock_;
  store_file::StoredFile<Stored> file_;
};

}  // namespace quilltap::providers::model_provider_store
