/*
 * Translates the provider store's records into the types the model proxy works with, so that the
 * proxy's failover code doesn't depend on the store's own structs. Each lookup asks the store
 * first, then copies the records field by field, mapping the two enums by name. Setting the
 * current provider goes straight through to the store.
 */
#include "proxy/model_provider_directory.hpp"

namespace quilltap::proxy {
namespace {

ProxyApiFormat proxy_format(records::ApiFormat format) {
  switch (format) {
    case records::ApiFormat::kAnthropic:
      return ProxyApiFormat::kAnthropic;
    case records::ApiFormat::kOpenaiChat:
      return ProxyApiFormat::kOpenaiChat;
    case records::ApiFormat::kOpenaiResponses:
      return ProxyApiFormat::kOpenaiResponses;
  }
  // Reached when the value matches none of the named cases, as a number cast into the enum could.
  return ProxyApiFormat::kAnthropic;
}

ProxyAuthStyle proxy_auth(records::AuthStyle style) {
  switch (style) {
    case records::AuthStyle::kAuto:
      return ProxyAuthStyle::kAuto;
    case records::AuthStyle::kBearer:
      return ProxyAuthStyle::kBearer;
    case records::AuthStyle::kXApiKey:
      return ProxyAuthStyle::kXApiKey;
  }
  return ProxyAuthStyle::kAuto;
}

}  // namespace

ProxyProvider to_proxy_provider(const records::ModelProviderConfig& config) {
  ProxyProvider provider;
  provider.id = config.id;
  provider.agent_id = config.agent_id;
  provider.name = config.name;
  provider.base_url = config.base_url;
  provider.api_key = config.api_key;
  provider.api_format = proxy_format(config.api_format);
  provider.auth_style = proxy_auth(config.auth_style);
  provider.is_full_url = config.is_full_url;
  provider.model = config.model;
  return provider;
}

AgentProviders StoreProviderDirectory::resolve_agent_providers(std::string_view agent_id) {
  auto resolved = store_->resolve_agent_providers(agent_id);
  AgentProviders out;
  out.current_id = std::move(resolved.chosen_id);
  out.candidates.reserve(resolved.providers.size());
  // The store's order is kept, because failover tries the candidates in this order once the chosen
  // one has been moved to the front.
  for (const auto& config : resolved.providers) {
    out.candidates.push_back(to_proxy_provider(config));
  }
  return out;
}

std::optional<ProxyProvider> StoreProviderDirectory::current_model_provider() {
  auto current = store_->current_model_provider();
  if (!current) {
    return std::nullopt;
  }
  return to_proxy_provider(*current);
}

Result<void> StoreProviderDirectory::set_current_provider(std::string_view agent_id,
                                                          std::string_view provider_id) {
  return store_->set_current_provider(agent_id, provider_id);
}

}  // namespace quilltap::proxy
