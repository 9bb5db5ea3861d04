#pragma once

#include <filesystem>
#include <string_view>

#include "providers/config_files.hpp"
#include "records/agent_providers.hpp"
#include "util/result.hpp"

// Codex CLI's custom model providers inside its own config.toml (the tables under
// "model_providers" and the top-level "model_provider"), edited through the format-preserving
// TOML document: everything the editor does not touch keeps its text, comments and order. The
// rendered text is checked by the strict TOML parser before it is written. Views show tokens
// masked. auth.json is never touched here.
namespace quilltap::providers::codex_provider_config {

// <home>/.codex/config.toml; .codex/config.toml without a home folder.
std::filesystem::path codex_config_location(const config_files::AgentConfigPlace& place);

// The wire API a provider table without "wire_api" gets from the pinned Codex CLI.
inline constexpr std::string_view kCodexDefaultWireApi = "responses";

// The providers of the file at `path`. Never fails: a file that cannot be read or parsed shows
// no providers (exists true). Takes no lock. Any thread.
records::CodexProviderView list_codex_providers(const std::filesystem::path& path);

// Adds or updates the provider table of entry.id (name, base_url, wire_api, token) and makes it
// the active provider; a blank wire API saves as "responses". A token equal to the masked form
// the view showed keeps the stored one (a masked top-level token is never copied into the
// table); a blank one removes the table's own token. A non-table "model_providers" is replaced
// by a table, with a warning. The checks run before the lock. Any thread.
Result<records::CodexProviderView> upsert_codex_provider(const records::CodexProviderEntry& entry,
                                                         const config_files::EditorFiles& files);

// Removes the provider entry (whatever its value), the active choice and model when it was
// active, the top-level token, and a "model_providers" left empty; writes only when the entry
// or the active choice was there. A missing file is not created. Any thread.
Result<records::CodexProviderView> remove_codex_provider(std::string_view id,
                                                         const config_files::EditorFiles& files);

// Makes `id` the top-level "model_provider"; the entry must exist under "model_providers".
Result<records::CodexProviderView> select_codex_provider(std::string_view id,
                                                         const config_files::EditorFiles& files);

}  // namespace quilltap::providers::codex_provider_config
