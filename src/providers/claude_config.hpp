#pragma once

#include <filesystem>

#include "providers/config_files.hpp"
#include "records/agent_providers.hpp"
#include "util/result.hpp"

// Claude Code's provider keys inside its own user settings (~/.claude/settings.json, the "env"
// object): a view, a save and a clear. Every other key of the file stays (objects come back
// with their keys in byte order). Views show the token masked.
namespace quilltap::providers::claude_config {

// <home>/.claude/settings.json; .claude/settings.json without a home folder. Creates nothing.
std::filesystem::path claude_settings_location(const config_files::AgentConfigPlace& place);

// The provider keys of the file at `settings`. Never fails: a file that cannot be read or parsed
// shows as an unconfigured provider (exists true). Takes no lock. Any thread.
records::ClaudeProviderView read_claude_provider(const std::filesystem::path& settings);

// Writes the entry's base URL, token and tiers (name and otherKeys are ignored), drops the legacy
// format keys, and returns the view read back. A token equal to the masked form of the stored
// one keeps it; a blank one removes it. The URL checks run before the lock; a file that cannot
// be read or parsed is left alone and its error returned. Any thread.
Result<records::ClaudeProviderView> apply_claude_provider(const records::ClaudeProviderEntry& entry,
                                                          const config_files::EditorFiles& files);

// Removes the provider keys (and an "env" left empty) and the legacy keys, rewriting the file
// even when nothing changed; a missing file is not created. Any thread.
Result<records::ClaudeProviderView> clear_claude_provider(const config_files::EditorFiles& files);

}  // namespace quilltap::providers::claude_config
