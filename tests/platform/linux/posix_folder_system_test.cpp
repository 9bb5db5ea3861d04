/*
 * Checks the path rules on literal strings, so no folder has to exist: parents, joining, network
 * spellings and allowed roots.
 */
#include "platform/linux/posix_folder_system.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quilltap::platform::posix {
namespace {

TEST(PosixPathRules, ParentJoinAndAllowlist) {
  const PosixPathRules rules;
  // A trailing slash is dropped first, so "/home/me/" has the parent "/home", and "//" has none,
  // like "/".
  const std::vector<std::pair<std::string, std::optional<std::string>>> parents = {
      {"/", std::nullopt},    {"/home", "/"}, {"/home/me", "/home"},
      {"/home/me/", "/home"}, {"/:/x", "/:"}, {"//", std::nullopt},
  };
  for (const auto& [path, parent] : parents) {
    EXPECT_EQ(rules.parent(path), parent) << path;
  }
  EXPECT_EQ(rules.join("/", "a"), "/a");
  EXPECT_EQ(rules.join("/a", "b"), "/a/b");
  EXPECT_FALSE(rules.is_network_path("//server/share"));
  EXPECT_FALSE(rules.is_network_path(R"(\\?\C:\x)"));
  EXPECT_FALSE(rules.is_network_path("\\"));
  EXPECT_TRUE(rules.is_network_path(R"(\\server\share)"));
  EXPECT_TRUE(rules.is_network_path(R"(\\.\pipe\x)"));
  EXPECT_TRUE(rules.is_network_path(R"(\\)"));
  EXPECT_TRUE(rules.is_path_allowed("/anything", {"/"}));
  EXPECT_TRUE(rules.is_path_allowed("/srv/data", {}));
  // Roots match whole components and exact case: "/srv/data" does not admit "/srv/database". An
  // empty list, as above, admits the path.
  EXPECT_FALSE(rules.is_path_allowed("/srv/database", {"/srv/data"}));
  EXPECT_FALSE(rules.is_path_allowed("/SRV/data", {"/srv/data"}));
}

}  // namespace
}  // namespace quilltap::platform::posix
