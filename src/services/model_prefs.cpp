/*
 * Keeps each agent's default model and provider in memory and mirrors them to one JSON file. The
 * constructor loads that file once; afterwards lookups and changes go through state_.with, and
 * each change rewrites the whole file. Edits made to the file meanwhile are not picked up, and the
 * next successful save replaces them.
 */
#include "services/model_prefs.hpp"

#include "platform/paths.hpp"
#include "services/store_file.hpp"

namespace quilltap::services::model_prefs {
namespace {

constexpr log::Target kLog("quilltap_lib::services::model_prefs");

std::optional<std::string> lookup(const std::map<std::string, std::string>& map,
                                  std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) {
    return std::nullopt;
  }
  // Copied while the caller is still inside state_.with, so the result does not point into the map
  // afterwards.
  return it->second;
}

}  // namespace

ModelPrefs::ModelPrefs(std::filesystem::path path, util::Clock& clock, platform::FileOps& ops)
    : path_(std::move(path)), clock_(clock), ops_(ops), state_("model prefs poisoned") {
  auto loaded = store_file::load<Stored>(path_);
  state_.with([&](State& state) {
    state.stored = std::move(loaded.value);
    state.file_unparsable = loaded.unusable;
  });
}

std::optional<std::string> ModelPrefs::preferred_model(std::string_view agent_id) const {
  return state_.with(
      [&](const State& state) { return lookup(state.stored.default_models, agent_id); });
}

std::optional<std::string> ModelPrefs::preferred_provider(std::string_view agent_id) const {
  return state_.with(
      [&](const State& state) { return lookup(state.stored.default_providers, agent_id); });
}

void ModelPrefs::set_preferred_model(std::string_view agent_id,
                                     const std::optional<std::string>& model,
                                     const std::optional<std::string>& provider) {
  const std::string agent(agent_id);
  state_.with([&](State& state) {
    // An absent and an empty model both clear the agent, and a provider given without a model is
    // ignored.
    if (model && !model->empty()) {
      state.stored.default_models[agent] = *model;
      if (provider && !provider->empty()) {
        state.stored.default_providers[agent] = *provider;
      } else {
        // Drops the provider of the earlier model: after "m1" with "p1", setting "m2" with no
        // provider must not leave "m2" paired with "p1".
        state.stored.default_providers.erase(agent);
      }
    } else {
      state.stored.default_models.erase(agent);
      state.stored.default_providers.erase(agent);
    }
    // Saving inside the same state_.with call keeps file writes in the order of the changes.
    save_locked(state);
  });
}

Stored ModelPrefs::snapshot() const {
  return state_.with([](const State& state) { return state.stored; });
}

void ModelPrefs::save_locked(State& state) {
  store_file::save(path_, json::write_pretty(state.stored), state.file_unparsable, clock_, ops_,
                   kLog);
}

std::shared_ptr<ModelPrefs> open_model_prefs(util::Clock& clock) {
  return std::make_shared<ModelPrefs>(platform::data_folder() / "models.json", clock);
}

}  // namespace quilltap::services::model_prefs
