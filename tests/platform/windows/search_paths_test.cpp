/*
 * These tests pin the exact text and order of the paths tried when looking for a program on
 * Windows, and the PATH value given to a child process. Order matters because it shows which
 * candidate comes first, so whole lists are compared.
 */
#include "platform/windows/search_paths.hpp"

#include <gtest/gtest.h>

namespace quilltap::platform::windows {
namespace {

using Strings = std::vector<std::string>;

// `join` adds a backslash even after an existing one, while `path_join` does not double it.
TEST(WindowsSearchPaths, JoinAlwaysAddsOneBackslash) {
  EXPECT_EQ(join("C:\\a", "b"), "C:\\a\\b");
  EXPECT_EQ(join("C:\\a\\", "b"), "C:\\a\\\\b");
  EXPECT_EQ(path_join("C:\\nvm", "v1"), "C:\\nvm\\v1");
  EXPECT_EQ(path_join("C:\\nvm\\", "v1"), "C:\\nvm\\v1");
}

TEST(WindowsSearchPaths, CandidateGroupsInOrder) {
  EXPECT_EQ(npm_prefix_candidates("C:\\Users\\u\\AppData\\Roaming\\npm", "claude"),
            (Strings{"C:\\Users\\u\\AppData\\Roaming\\npm\\node_modules\\.bin\\claude.cmd",
                     "C:\\Users\\u\\AppData\\Roaming\\npm\\node_modules\\.bin\\claude.exe",
                     "C:\\Users\\u\\AppData\\Roaming\\npm\\claude.cmd",
                     "C:\\Users\\u\\AppData\\Roaming\\npm\\claude"}));
  EXPECT_EQ(nvm_folder_candidates("C:\\nvm\\v22.1.0", "node"),
            (Strings{"C:\\nvm\\v22.1.0\\node.cmd", "C:\\nvm\\v22.1.0\\node.exe",
                     "C:\\nvm\\v22.1.0\\node"}));
  // The doubled backslash after `C:\A` comes from a folder that already ends in one.
  EXPECT_EQ(user_folder_candidates("C:\\Users\\u", "C:\\L", "C:\\A\\", "pi"),
            (Strings{"C:\\L\\Programs\\pi\\pi.exe", "C:\\A\\\\npm\\pi.cmd",
                     "C:\\Users\\u\\.local\\bin\\pi.exe", "C:\\Users\\u\\scoop\\shims\\pi.exe"}));
}

// Extensions vary fastest, so a folder is exhausted before the next one. The empty entry between
// the semicolons is skipped, and an empty extension list falls back to four defaults.
TEST(WindowsSearchPaths, PathLookupTriesEachExtensionPerFolder) {
  EXPECT_EQ(path_candidates("node", "C:\\a;;C:\\b\\", ".EXE;.CMD"),
            (Strings{"C:\\a\\node.EXE", "C:\\a\\node.CMD", "C:\\b\\node.EXE", "C:\\b\\node.CMD"}));
  EXPECT_EQ(path_candidates("node", "C:\\a", ""),
            (Strings{"C:\\a\\node.COM", "C:\\a\\node.EXE", "C:\\a\\node.BAT", "C:\\a\\node.CMD"}));
}

TEST(WindowsSearchPaths, ChildPathPutsExtraFoldersFirst) {
  EXPECT_EQ(child_path({"D:\\x", "D:\\y"}, "C:\\a"), "D:\\x;D:\\y;C:\\a");
  // With no extra folders the separator still stays in front.
  EXPECT_EQ(child_path({}, "C:\\a"), ";C:\\a");
}

}  // namespace
}  // namespace quilltap::platform::windows
