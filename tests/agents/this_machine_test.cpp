// The real machine of the agent search: the disk read through paths that are UTF-8 text.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agents/agent_discovery.hpp"
#include "platform/utf8_path.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::agents::agent_discovery {
namespace {

using testing_support::TempDir;

TEST(ThisMachine, ReadsFoldersAndFilesNamedInAnyScript) {
  TempDir dir;
  // Creates the parent as well, so one call gives both the folder to list and a subfolder in it.
  std::filesystem::create_directories(dir / "代理 工具/v20.1.0");
  testing_support::write_text(dir / "代理 工具/опенкод.cmd", "");
  const Machine machine = this_machine();
#ifdef _WIN32
  EXPECT_EQ(machine.flavour, PathFlavour::windows);
  const std::string separator = "\\";
#else
  EXPECT_EQ(machine.flavour, PathFlavour::posix);
  const std::string separator = "/";
#endif
  // The machine takes paths as UTF-8 text, so the native path is converted once and children are
  // joined on with the platform's separator.
  const std::string folder = platform::path_to_utf8(dir / "代理 工具");
  EXPECT_TRUE(machine.exists(folder));
  EXPECT_TRUE(machine.exists(folder + separator + "опенкод.cmd"));
  EXPECT_FALSE(machine.exists(folder + separator + "缺"));
  auto names = machine.list_folder(folder);
  ASSERT_TRUE(names.has_value());
  // Directory order is unspecified. Sorted by bytes, "v" comes before the Cyrillic name, whose
  // first UTF-8 byte is higher.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"v20.1.0", "опенкод.cmd"}));
  // A folder that does not exist gives no value, which differs from an empty list.
  EXPECT_FALSE(machine.list_folder(folder + separator + "缺").has_value());
}

}  // namespace
}  // namespace quilltap::agents::agent_discovery
