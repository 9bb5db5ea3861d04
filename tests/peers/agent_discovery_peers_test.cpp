#include <gtest/gtest.h>

#include "agents/agent_discovery.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::agents::agent_discovery {
namespace {

// The real Claude Code CLI installed the way `npm install -g` does it, found through the npm
// prefix that the real npm reports, and probed for its version.
TEST(AgentDiscoveryPeers, FindsRealClaudeCodeThroughTheNpmPrefix) {
  auto cache = testing_support::install_peers();
  ASSERT_TRUE(cache.ok()) << cache.error().message;
  testing_support::TempDir home;
  const auto prefix = (cache.value() / "agents").string();
  platform::MapEnvironment environment({
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home.path().string()},
      {"npm_config_prefix", prefix},
      {"DISABLE_AUTOUPDATER", "1"},
  });
  Machine machine = this_machine();
  machine.environment = &environment;
  machine.home = [&] { return std::optional<std::string>(home.path().string()); };
  AgentDiscovery discovery(machine);

  const auto entry = discovery.detect_agent(agent_table()[1]);
  EXPECT_EQ(entry, (AgentEntry{"claude-code", "Claude Code", prefix + "/bin/claude", "2.1.347",
                               true, true}));
}

}  // namespace
}  // namespace quilltap::agents::agent_discovery
