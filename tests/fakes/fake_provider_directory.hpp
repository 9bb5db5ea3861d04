/*
 * Answers which providers an agent's requests may go to and which one is current, from a list the
 * test fills. The global choice and the per-agent choices are kept apart: set_current_provider
 * writes one of them, and resolve_agent_providers prefers the agent's own. The methods share one
 * mutex but the public fields bypass it, so touch those only while no other thread is calling in.
 */
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxy/model_proxy.hpp"

namespace quilltap::fakes {

// An in-memory provider store with the store's routing rules and failover order (a test in
// model_provider_directory_test holds the two together); counts its current-id writes.
class FakeProviderDirectory final : public proxy::ProviderDirectory {
 public:
  // In sortIndex order.
  std::vector<proxy::ProxyProvider> providers;
  std::optional<std::string> current_id;
  std::map<std::string, std::string> current_by_agent;
  bool failover_enabled = false;
  int writes = 0;

  proxy::AgentProviders resolve_agent_providers(std::string_view agent) override {
    std::lock_guard lock(mutex_);
    proxy::AgentProviders out;
    std::optional<std::string> chosen = current_id;
    if (!agent.empty()) {
      if (auto it = current_by_agent.find(std::string(agent)); it != current_by_agent.end()) {
        // The agent's own choice wins even when its id is not in the list; the global one is not
        // tried after it.
        chosen = it->second;
      }
    }
    const auto has = [&](const std::string& id) {
      return std::any_of(providers.begin(), providers.end(),
                         [&](const auto& p) { return p.id == id; });
    };
    // Without failover the chosen provider is the sole candidate; no choice, or an id not in the
    // list, gives an empty result.
    if (!failover_enabled) {
      for (const auto& p : providers) {
        if (chosen && p.id == *chosen) {
          out.candidates.push_back(p);
          out.current_id = chosen;
          break;
        }
      }
      return out;
    }
    out.candidates = providers;
    // For agent "a", providers owned by "b", by nobody and by "a" rank 2, 1 and 0, so the order
    // becomes a's, the unowned one, b's. The stable sort keeps list order within a rank.
    const auto rank = [&](const proxy::ProxyProvider& p) {
      if (!agent.empty() && p.agent_id == agent) return 0;
      return p.agent_id.empty() ? 1 : 2;
    };
    std::stable_sort(out.candidates.begin(), out.candidates.end(),
                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    if (chosen && has(*chosen)) {
      out.current_id = chosen;
    }
    return out;
  }

  // Looks at the global choice alone; per-agent choices play no part.
  std::optional<proxy::ProxyProvider> current_model_provider() override {
    std::lock_guard lock(mutex_);
    for (const auto& p : providers) {
      if (current_id && p.id == *current_id) return p;
    }
    return std::nullopt;
  }

  Result<void> set_current_provider(std::string_view agent, std::string_view id) override {
    std::lock_guard lock(mutex_);
    const auto it =
        std::find_if(providers.begin(), providers.end(), [&](const auto& p) { return p.id == id; });
    if (it == providers.end()) {
      return make_error("store", "unknown provider id: " + std::string(id));
    }
    if (agent.empty()) {
      current_id = std::string(id);
    } else if (it->agent_id.empty() || it->agent_id == agent) {
      current_by_agent[std::string(agent)] = std::string(id);
    }
    ++writes;
    return {};
  }

 private:
  std::mutex mutex_;
};

}  // namespace quilltap::fakes
