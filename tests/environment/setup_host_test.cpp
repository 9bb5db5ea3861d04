// The real set-up host: folders named by UTF-8 text are seen, resolved and compared as such.

#include "environment/setup_host.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "environment/node_versions.hpp"
#include "platform/utf8_path.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::environment {
namespace {

using testing_support::TempDir;

TEST(SetupHost, FoldersNamedInAnyScriptAreSeenResolvedAndCompared) {
  TempDir dir;
  std::filesystem::create_directories(dir / "节点/版本");
  const SetupHost host = make_setup_host(agents::agent_discovery::AgentDiscovery());
  const std::string root = platform::path_to_utf8(dir.path());
  const std::string folder = host.join(root, "节点");
  EXPECT_EQ(platform::path_from_utf8(folder), dir / "节点");
  EXPECT_TRUE(host.is_folder(folder));
  EXPECT_TRUE(host.is_folder(host.join(folder, "版本")));
  EXPECT_FALSE(host.is_folder(host.join(root, "缺")));
  const auto resolved = host.canonical(host.join(host.join(folder, "版本"), ".."));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(platform::path_from_utf8(*resolved), std::filesystem::canonical(dir / "节点"));
  EXPECT_FALSE(host.canonical(host.join(root, "缺")).has_value());
  // Two spellings of one folder, told apart only on the disk.
  EXPECT_TRUE(paths_equivalent(folder, host.join(host.join(folder, "版本"), "..")));
  EXPECT_FALSE(paths_equivalent(folder, host.join(folder, "版本")));
}

}  // namespace
}  // namespace quilltap::environment
