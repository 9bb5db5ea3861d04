#pragma once

#include <string>
#include <vector>

#include "providers/config_files.hpp"

// The API keys the agents' own configuration files hold, each with the base URL that agent sends
// it to, for the commands that reuse a stored key instead of one the user types again (the views
// only ever show keys masked).
namespace quilltap::providers::agent_keys {

struct AgentKey {
  std::string agent;  // "claude-code", "codex", "opencode" or "pi"
  std::string base_url;
  std::string api_key;  // exactly as the file holds it

  bool operator==(const AgentKey&) const = default;
};

// In this order: Claude Code's env token with its ANTHROPIC_BASE_URL; each Codex provider table
// (by id) with its own token, else the file's top-level one; each OpenCode provider (by id) with
// options.baseURL and options.apiKey; each Pi provider (by id) with baseUrl and apiKey. Keys that
// are blank, and entries without a base URL, are left out; a file that is missing or cannot be
// read or parsed gives nothing. Reads without the editors' locks. Any thread.
std::vector<AgentKey> agent_config_keys(const config_files::AgentConfigPlace& place);

}  // namespace quilltap::providers::agent_keys
