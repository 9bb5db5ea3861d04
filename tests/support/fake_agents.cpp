/*
 * Fills in agent entries from given values; the table form takes ids and names from agent_table()
 * and builds each entry through fake_agent.
 */
#include "support/fake_agents.hpp"

#include <algorithm>
#include <utility>

namespace quilltap::testing_support {

using agents::agent_discovery::AgentEntry;

AgentEntry fake_agent(std::string id, std::string name, bool installed, std::string version,
                      std::string_view folder) {
  AgentEntry entry;
  entry.id = std::move(id);
  entry.name = std::move(name);
  entry.installed = installed;
  entry.active = installed;
  // A version passed for an agent that is not installed is dropped. For an installed "abc" the
  // default folder gives "/usr/bin/abc".
  if (installed) {
    entry.executable = std::string(folder) + "/" + entry.id;
    entry.version = std::move(version);
  }
  return entry;
}

std::vector<AgentEntry> fake_agent_table(std::initializer_list<std::string_view> installed) {
  std::vector<AgentEntry> out;
  for (const auto& spec : agents::agent_discovery::agent_table()) {
    // An id that the table does not have adds no entry.
    const bool is_installed = std::ranges::find(installed, spec.id) != installed.end();
    out.push_back(fake_agent(std::string(spec.id), std::string(spec.name), is_installed));
  }
  return out;
}

}  // namespace quilltap::testing_support
