#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "providers/config_files.hpp"
#include "records/agent_providers.hpp"
#include "util/result.hpp"

// Pi's providers (models.json, the "providers" object) and its default provider and model
// (settings.json beside it): a view, a save, a delete and the choice of the default. Both files
// are replaced through "<name>.json.quilltap-tmp" and a rename; models.json is written before
// settings.json. Every other key stays (objects come back with their keys in byte order). Views
// show API keys masked.
namespace quilltap::providers::pi_config {

// <home>/.pi/agent/models.json; .pi/agent/models.json without a home folder.
std::filesystem::path pi_models_location(const config_files::AgentConfigPlace& place);
// settings.json in the folder of `models`.
std::filesystem::path pi_settings_location(const std::filesystem::path& models);

// Never fails: an unusable models.json shows no providers (exists true), an unusable
// settings.json empty defaults. Takes no lock. Any thread.
records::PiProviderView read_pi_providers(const std::filesystem::path& models,
                                          const std::filesystem::path& settings);

// Replaces the provider entry.id by an object built from the entry; when settings name it the
// default and its default model is no longer among the saved models, the default model becomes
// the first saved one. An API key equal to the masked form of the stored one keeps it. The
// checks run before the lock. Any thread.
Result<records::PiProviderView> upsert_pi_provider(const records::PiProviderEntry& entry,
                                                   const config_files::EditorFiles& files);

// Removes the provider `id` when present, and the defaults when they name it.
Result<records::PiProviderView> remove_pi_provider(std::string_view id,
                                                   const config_files::EditorFiles& files);

// Makes `id` the default provider with `model` (config_files::trimmed; blank or none: its first
// model).
Result<records::PiProviderView> select_pi_provider(std::string_view id,
                                                   const std::optional<std::string>& model,
                                                   const config_files::EditorFiles& files);

}  // namespace quilltap::providers::pi_config
