#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "records/enums.hpp"
#include "util/result.hpp"

// The records of model_providers.json. Plain values; copies are deep.
namespace quilltap::records {

// One model provider. Every key is defaulted.
struct ModelProviderConfig {
  std::string id;
  std::string agent_id;  // empty: belongs to no agent in particular
  std::string name;
  std::string base_url;  // with is_full_url, the complete request URL
  std::string api_key;
  ApiFormat api_format = ApiFormat::kAnthropic;
  AuthStyle auth_style = AuthStyle::kAuto;
  bool is_full_url = false;
  std::optional<std::string> model;
  std::optional<std::string> notes;
  std::int64_t created_at_ms = 0;
  std::size_t sort_index = 0;
  bool operator==(const ModelProviderConfig&) const = default;

  static constexpr std::string_view kJsonName = "ModelProviderConfig";
  static constexpr auto json_fields() {
    using M = ModelProviderConfig;
    return std::tuple{
        json::field("id", &M::id, json::kDefault),
        json::field("agentId", &M::agent_id, json::kDefault),
        json::field("name", &M::name, json::kDefault),
        json::field("baseUrl", &M::base_url, json::kDefault),
        json::field("apiKey", &M::api_key, json::kDefault),
        json::field("apiFormat", &M::api_format, json::kDefault),
        json::field("authStyle", &M::auth_style, json::kDefault),
        json::field("isFullUrl", &M::is_full_url, json::kDefault),
        json::field("model", &M::model, json::kDefault),
        json::field("notes", &M::notes, json::kDefault),
        json::field("createdAtMs", &M::created_at_ms, json::kDefault),
        json::field<json::UsizeCodec>("sortIndex", &M::sort_index, json::kDefault),
    };
  }
};

namespace model_provider_store {

// The port of the model proxy when the file does not say.
inline constexpr std::uint16_t kDefaultProxyPort = 15721;

// The whole of model_providers.json. Every key is defaulted.
struct Stored {
  std::vector<ModelProviderConfig> providers;
  std::optional<std::string> current_id;
  std::map<std::string, std::string> current_by_agent;
  bool proxy_enabled = false;
  std::uint16_t proxy_port = kDefaultProxyPort;
  bool failover_enabled = false;
  bool operator==(const Stored&) const = default;

  static constexpr std::string_view kJsonName = "Stored";
  static constexpr auto json_fields() {
    return std::tuple{
        json::field("providers", &Stored::providers, json::kDefault),
        json::field("currentId", &Stored::current_id, json::kDefault),
        json::field("currentByAgent", &Stored::current_by_agent, json::kDefault),
        json::field("proxyEnabled", &Stored::proxy_enabled, json::kDefault),
        json::field("proxyPort", &Stored::proxy_port, json::kDefault),
        json::field("failoverEnabled", &Stored::failover_enabled, json::kDefault),
    };
  }
};

}  // namespace model_provider_store

// The text of model_providers.json as its record. On failure: code json::kSyntaxError or
// json::kDataError, the message with its position. Pure; any thread.
Result<model_provider_store::Stored> read_model_provider_store(std::string_view text);
// The pretty text of model_providers.json: every key, providers in list order, no final newline.
std::string write_model_provider_store(const model_provider_store::Stored& stored);

// One provider from text, or from a JSON value (the `provider` argument of save_model_provider;
// a key repeated in the argument's text has already kept its last value). Pure; any thread.
Result<ModelProviderConfig> read_model_provider_config(std::string_view text);
Result<ModelProviderConfig> model_provider_config_from_value(const json::Value& value);

// A copy of all twelve fields.
ModelProviderConfig clone_model_provider_config(const ModelProviderConfig& config);

}  // namespace quilltap::records
