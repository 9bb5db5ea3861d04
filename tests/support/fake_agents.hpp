#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_discovery.hpp"

namespace quilltap::testing_support {

// The entry that detection reports for `id`: an installed agent is active and has
// `folder`/<id> and `version`; one that is not installed has neither.
agents::agent_discovery::AgentEntry fake_agent(std::string id, std::string name, bool installed,
                                               std::string version = "1.2.3",
                                               std::string_view folder = "/usr/bin");

// One entry for each agent of the agent table, in its order, installed where its id is among
// `installed`.
std::vector<agents::agent_discovery::AgentEntry> fake_agent_table(
    std::initializer_list<std::string_view> installed);

}  // namespace quilltap::testing_support
