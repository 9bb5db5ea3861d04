/*
 * Checks the argument list built for the Windows icacls tool, which leaves a file open to one user
 * and SYSTEM, and checks that a missing, empty or malformed user name gives no list.
 */
#include "platform/windows/access_list.hpp"

#include <gtest/gtest.h>

namespace quilltap::platform::windows {
namespace {

TEST(WindowsAccessList, IcaclsArgumentsGrantTheUserAndSystemOnly) {
  using Args = std::vector<std::string>;
  struct Case {
    std::optional<std::string> user;
    std::optional<Args> expected;
  };
  const std::string path = R"(C:\Users\Lin Wei\.quilltap\model_providers.json)";
  const Case cases[] = {
      {"lin", Args{path, "/inheritance:r", "/grant:r", "lin:F", "/grant:r", "SYSTEM:F"}},
      {"Lin Wei", Args{path, "/inheritance:r", "/grant:r", "Lin Wei:F", "/grant:r", "SYSTEM:F"}},
      {"林伟", Args{path, "/inheritance:r", "/grant:r", "林伟:F", "/grant:r", "SYSTEM:F"}},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {std::string("\xff\xfe"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(icacls_owner_only_arguments(path, c.user), c.expected) << c.user.value_or("<unset>");
  }
}

}  // namespace
}  // namespace quilltap::platform::windows
