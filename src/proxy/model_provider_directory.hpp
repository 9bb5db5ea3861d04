#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "providers/model_provider_store.hpp"
#include "proxy/model_proxy.hpp"

namespace quilltap::proxy {

// The model proxy's view of the provider store: the same providers and routing rules, each
// provider copied into the proxy's form (key included). Any thread; each call takes the store's
// lock once.
class StoreProviderDirectory final : public ProviderDirectory {
 public:
  explicit StoreProviderDirectory(
      std::shared_ptr<providers::model_provider_store::ModelProviderStore> store)
      : store_(std::move(store)) {}

  AgentProviders resolve_agent_providers(std::string_view agent_id) override;
  std::optional<ProxyProvider> current_model_provider() override;
  Result<void> set_current_provider(std::string_view agent_id,
                                    std::string_view provider_id) override;

 private:
  std::shared_ptr<providers::model_provider_store::ModelProviderStore> store_;
};

// One stored provider in the proxy's form. Pure.
ProxyProvider to_proxy_provider(const records::ModelProviderConfig& config);

}  // namespace quilltap::proxy
