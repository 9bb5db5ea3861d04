#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "environment/cli_install.hpp"
#include "environment/setup_host.hpp"
#include "fakes/recording_events.hpp"
#include "platform/download_file.hpp"
#include "platform/paths.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::environment {
namespace {

struct PlainFolder {
  std::filesystem::path path =
      platform::temp_folder() /
      ("quilltap-env-peers-" +
       std::to_string(std::chrono::system_clock::now().time_since_epoch().count()));
  PlainFolder() {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~PlainFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The real npm installs the real OpenCode CLI through the install job, into a global prefix of
// the test's own; the job, and a detection afterwards, find it there. The registry's data comes
// through npm's own cache, which scripts/install-peers fills with the pinned agent CLIs: a fresh
// download of the package takes many minutes here, so npm runs offline from that cache.
TEST(EnvironmentPeers, InstallAgentCliReallyInstallsOpencodeFromNpm) {
  auto peers = testing_support::install_peers();
  ASSERT_TRUE(peers.ok()) << peers.error().message;
  // npm refuses to print a prefix holding anything that looks like a token (the UUID of a
  // TempDir's name), which would hide the install from the search; so the folder is named plainly.
  const PlainFolder dir;
  const auto prefix = dir.path / "prefix";
  const auto home = dir.path / "home";
  std::filesystem::create_directories(home);
  const auto user_home = platform::home_folder();
  platform::MapEnvironment environment({
      {"PATH", "/usr/bin:/bin"},
      {"HOME", home.string()},
      {"npm_config_prefix", prefix.string()},
      {"npm_config_cache", ((user_home ? *user_home : home) / ".npm").string()},
      {"npm_config_offline", "true"},
      {"npm_config_update_notifier", "false"},
      {"npm_config_fund", "false"},
      {"npm_config_audit", "false"},
  });
  auto machine = agents::agent_discovery::this_machine();
  machine.environment = &environment;
  machine.home = [home = home.string()]() -> std::optional<std::string> { return home; };
  const auto host = make_setup_host(agents::agent_discovery::AgentDiscovery(machine));

  const auto before = host.discovery.detect_agent(agents::agent_discovery::agent_table()[0]);
  ASSERT_FALSE(before.installed) << "opencode must not be found before the install";

  fakes::RecordingEvents events;
  const auto installed = cli_install_job(host, "opencode", "npm", events.sink());
  std::string log;
  for (const auto& event : events.events()) {
    log += event.payload + "\n";
  }
  ASSERT_TRUE(installed.ok()) << installed.error().message << "\n" << log;
  const std::string executable = (prefix / "bin" / "opencode").string();
  EXPECT_EQ(installed->path, executable);
  ASSERT_TRUE(installed->version.has_value());
  EXPECT_TRUE(std::regex_match(*installed->version, std::regex(R"(\d+\.\d+\.\d+.*)")))
      << *installed->version;
  const auto names = events.names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "env-setup-done");
  EXPECT_EQ(events.events().back().payload, R"({"error":null,"ok":true,"task":"cli:opencode"})");
  EXPECT_EQ(events.events().at(1).value()["line"], "$ npm install -g opencode-ai");

  const auto after = host.discovery.detect_agent(agents::agent_discovery::agent_table()[0]);
  EXPECT_TRUE(after.installed);
  EXPECT_EQ(after.executable, executable);
  EXPECT_EQ(after.version, installed->version);
}

}  // namespace
}  // namespace quilltap::environment
