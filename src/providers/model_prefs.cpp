/*
 * Keeps a default model and a default provider for each agent in two maps keyed by agent id, both
 * held in one stored file. The getters copy values out through file_.read, and set_preferred_model
 * edits both maps inside one file_.change step, so a model and its provider are saved together.
 */
#include "providers/model_prefs.hpp"

#include "platform/paths.hpp"

namespace quilltap::providers::model_prefs {
namespace {

constexpr log::Target kLog("quilltap_lib::providers::model_prefs");

// The returned copy stays usable after the lock is released. The map compares std::string keys,
// hence the temporary.
std::optional<std::string> lookup(const std::map<std::string, std::string>& map,
                                  std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace

ModelPrefs::ModelPrefs(std::filesystem::path path, util::Clock& clock, platform::FileOps& ops)
    : file_(std::move(path), clock, ops, {"model prefs poisoned", kLog}) {}

std::optional<std::string> ModelPrefs::preferred_model(std::string_view agent_id) const {
  return file_.read([&](const Stored& stored) { return lookup(stored.default_models, agent_id); });
}

std::optional<std::string> ModelPrefs::preferred_provider(std::string_view agent_id) const {
  return file_.read(
      [&](const Stored& stored) { return lookup(stored.default_providers, agent_id); });
}

Result<void> ModelPrefs::set_preferred_model(std::string_view agent_id,
                                             const std::optional<std::string>& model,
                                             const std::optional<std::string>& provider) {
  const std::string agent(agent_id);
  return file_.change([&](Stored& stored) {
    if (model && !model->empty()) {
      stored.default_models[agent] = *model;
      if (provider && !provider->empty()) {
        stored.default_providers[agent] = *provider;
      } else {
        // A provider chosen for an earlier model must not stay paired with the new one: after "m1"
        // with "p1", setting "m2" alone leaves "m2" and no provider.
        stored.default_providers.erase(agent);
      }
    } else {
      stored.default_models.erase(agent);
      stored.default_providers.erase(agent);
    }
  });
}

Stored ModelPrefs::snapshot() const { return file_.snapshot(); }

}  // namespace quilltap::providers::model_prefs
