#pragma once

#include <filesystem>
#include <string_view>

#include "providers/config_files.hpp"
#include "records/agent_providers.hpp"
#include "util/result.hpp"

// OpenCode's providers inside its own opencode.json (the "provider" object): a view, a save that
// rebuilds one provider object from the entry, and a delete. Every other key of the file stays
// (objects come back with their keys in byte order). Views show API keys masked.
namespace quilltap::providers::opencode_config {

// The schema a new opencode.json starts with.
inline constexpr std::string_view kOpenCodeSchemaUrl = "https://opencode.ai/config.json";

// The first existing of <home>/.config/opencode/opencode.json and
// <APPDATA>/opencode/opencode.json; else the first of them; else opencode.json. Chosen afresh
// on every call.
std::filesystem::path opencode_config_location(const config_files::AgentConfigPlace& place);

// The providers of the file at `path`. Never fails: a file that cannot be read or parsed shows
// no providers. Takes no lock. Any thread.
records::OpenCodeProviderView read_opencode_providers(const std::filesystem::path& path);

// Replaces the provider entry.id with an object built from the entry (other keys of the old
// object are dropped). An API key equal to the masked form of the stored one keeps it; a blank
// one leaves it out. The checks run before the lock. Any thread.
Result<records::OpenCodeProviderView> upsert_opencode_provider(
    const records::OpenCodeProviderEntry& entry, const config_files::EditorFiles& files);

// Removes the provider `id` when it is there (an emptied "provider" object stays); a missing
// file is not created. Any thread.
Result<records::OpenCodeProviderView> remove_opencode_provider(
    std::string_view id, const config_files::EditorFiles& files);

}  // namespace quilltap::providers::opencode_config
