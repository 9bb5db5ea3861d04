#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

// Which providers and models an agent CLI's own configuration files offer, and which model is
// active. Read afresh on every call: nothing is kept, written or locked, and no file fault is an
// error (a missing, unreadable or malformed file simply contributes nothing).
namespace quilltap::providers::agent_config {

struct ScannedModel {
  std::string id;
  std::string name;
  bool available = true;
  bool is_active = false;
  bool operator==(const ScannedModel&) const = default;
};

struct ScannedProvider {
  std::string id;
  std::string name;
  std::vector<ScannedModel> models;
  std::optional<std::string> base_url;
  bool operator==(const ScannedProvider&) const = default;
};

struct AgentConfigScan {
  std::string agent_id;
  std::vector<ScannedProvider> providers;
  // One stamp per candidate file joined by "|": "-" for a file whose metadata cannot be read,
  // else "<last write, ns since 1970 (0 before)>:<size in bytes>". Empty for an unknown agent.
  std::string config_version;
  std::optional<std::string> active_model_id;
};

// Where the candidate files are looked for; a folder that is not known drops its candidates.
struct ConfigFolders {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> appdata;
};

// The home folder of this process and APPDATA when it is set to non-empty UTF-8 text. Any
// thread.
ConfigFolders process_config_folders();

// "claude-code", "codex", "opencode" and "pi", byte for byte.
bool is_known_agent(std::string_view agent_id);

// The files of one agent, in reading order (Pi: settings.json, then models.json). Empty for an
// unknown agent. Pure.
std::vector<std::filesystem::path> config_candidates(std::string_view agent_id,
                                                     const ConfigFolders& folders);

// The text of the first candidate that exists and reads as UTF-8, a leading byte-order mark
// removed; nothing when none does. Not parsed here.
std::optional<std::string> read_first_json(const std::vector<std::filesystem::path>& candidates);

// The stamp of one file (see AgentConfigScan::config_version).
std::string file_stamp(const std::filesystem::path& path);

// The line reader the scan uses for config.toml (not a TOML parser): trimmed lines, "#" lines
// skipped, "[name]" switches the section (untrimmed; "[]" back to the top level), otherwise
// key = the trimmed text before the first "=", value = the trimmed rest with every leading and
// trailing double quote removed, trimmed again. A later key replaces an earlier one. Pure.
struct TomlLines {
  std::map<std::string, std::string> top;
  std::map<std::string, std::map<std::string, std::string>> sections;
};
TomlLines scan_toml_lines(std::string_view text);

// The scan of one agent. Never fails; blocks on the file system (call it off the I/O threads).
AgentConfigScan scan_agent_config(std::string_view agent_id, const ConfigFolders& folders);

// The "models" array of a models reply: per model {available, id, isActive, isDefault, name},
// isDefault exactly when `preferred_model` is set and equals the id. Pure.
json::Value model_list_items(const std::vector<ScannedModel>& models,
                             const std::optional<std::string>& preferred_model);
// The "providers" array: per provider {baseURL (only when known), id, models, name}. Pure.
json::Value provider_list_items(const std::vector<ScannedProvider>& providers,
                                const std::optional<std::string>& preferred_model);

}  // namespace quilltap::providers::agent_config
