/*
 * These tables fix the text rules for Windows folder paths: which count as network paths, which
 * names a file may have, when the `\\?\` prefix can go, which paths lie under an allowed root, and
 * what a path's parent is. The functions are given strings only, and the drive listing takes its
 * drive types from a callback, so the expected results do not depend on the drives of the machine
 * running them.
 */
#include "platform/windows/folder_paths.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quilltap::platform::windows {
namespace {

TEST(WindowsFolderPaths, NetworkPathTest) {
  struct Case {
    std::string text;
    bool network;
  };
  const std::vector<Case> cases = {
      {R"(\\server\share)", true},
      {R"(\\server\share\folder)", true},
      {R"(\\.\pipe\x)", true},
      {R"(\\.\UNC\server\share)", true},
      {R"(\\)", true},
      {R"(\\?)", true},
      // Forward slashes and mixes reach the same shares.
      {"//server/share", true},
      {R"(/\server\share)", true},
      {R"(\/server/share)", true},
      // Verbatim forms: only the network namespaces are refused.
      {R"(\\?\UNC\server\share)", true},
      {R"(\\?\unc\server\share)", true},
      {R"(//?/UNC/server/share)", true},
      {R"(\\?\GLOBALROOT\Device\Mup\server\share)", true},
      {R"(\??\UNC\server\share)", true},
      {R"(\\?\C:\Windows)", false},
      {R"(\\?\Volume{0b1c}\x)", false},
      {R"(\\?\UNCLE\x)", false},
      {R"(\??\C:\x)", false},
      {R"(C:\Users)", false},
      {R"(\Users)", false},
      {"relative", false},
      {"", false},
      {"\\", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_network_path(c.text), c.network) << c.text;
  }
}

// A device name is reserved in any case and with any extension, judged by the text before the
// first dot: `nul.tar.gz` fails as `nul`. COM and LPT need exactly one digit from 1 to 9, so COM0
// and COM10 pass. Length is limited to 255 UTF-16 units, not bytes or characters.
TEST(WindowsFolderPaths, FileNameRules) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"Users", true},
      {"a b", true},
      {"Ünïcødé", true},
      {"con", false},
      {"CON", false},
      {"Con.txt", false},
      {"nul.tar.gz", false},
      {"PRN", false},
      {"aux", false},
      {"COM1", false},
      {"com9.log", false},
      {"LPT5", false},
      {"COM0", true},
      {"COM10", true},
      {"console", true},
      {"xcon", true},
      {"", false},
      {"trailing.", false},
      {"trailing ", false},
      {"a:b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"a/b", false},
      {"tab\tname", false},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      // 128 characters outside the BMP are 256 UTF-16 units.
      {[] {
         std::string s;
         for (int i = 0; i < 128; ++i) {
           s += "\xF0\x9F\x98\x80";
         }
         return s;
       }(),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_file_name(c.name), c.valid) << c.name;
  }
}

// The prefix goes only if the plain path would still name the same item. Device names, trailing
// dots, `..`, doubled separators and forward slashes are read differently without it, so those
// paths come back unchanged, as do UNC, volume and bare drive forms.
TEST(WindowsFolderPaths, VerbatimPrefixIsDroppedOnlyWhenSafe) {
  const std::string long_tail(250, 'y');
  struct Case {
    std::string path;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {R"(\\?\C:\Windows)", R"(C:\Windows)"},
      {R"(\\?\c:\Users\Public)", R"(c:\Users\Public)"},
      {R"(\\?\C:\)", R"(C:\)"},
      {R"(\\?\C:\Users\)", R"(C:\Users\)"},
      {R"(\\?\C:\CON\x)", R"(\\?\C:\CON\x)"},
      {R"(\\?\C:\a\nul.txt)", R"(\\?\C:\a\nul.txt)"},
      {R"(\\?\C:\dot.\x)", R"(\\?\C:\dot.\x)"},
      {R"(\\?\C:\a\..\b)", R"(\\?\C:\a\..\b)"},
      {R"(\\?\C:\a\\b)", R"(\\?\C:\a\\b)"},
      {R"(\\?\C:\a/b)", R"(\\?\C:\a/b)"},
      {R"(\\?\UNC\server\share)", R"(\\?\UNC\server\share)"},
      {R"(\\?\Volume{1}\x)", R"(\\?\Volume{1}\x)"},
      {R"(\\?\C:)", R"(\\?\C:)"},
      {R"(C:\plain)", R"(C:\plain)"},
      // 260 units in all is still shown plainly; 261 keeps the prefix.
      {R"(\\?\C:\)" + std::string(253, 'z'), R"(C:\)" + std::string(253, 'z')},
      {R"(\\?\C:\)" + std::string(254, 'z'), R"(\\?\C:\)" + std::string(254, 'z')},
      {R"(\\?\C:\a\)" + long_tail, R"(C:\a\)" + long_tail},
      {R"(\\?\C:\)" + std::string(256, 'q'), R"(\\?\C:\)" + std::string(256, 'q')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_verbatim(c.path), c.shown) << c.path;
  }
}

TEST(WindowsFolderPaths, AllowlistComparesAsciiCaseInsensitively) {
  // Roots are given with none, one and several trailing backslashes, since all of them must match
  // alike.
  const std::vector<std::string> roots = {R"(C:\Users\Me)", R"(D:\)", R"(E:\\\)"};
  const std::map<std::string, bool> cases = {
      {R"(C:\Users\Me)", true},
      {R"(c:\users\me\Projects)", true},
      {R"(C:\USERS\ME\)", true},
      {R"(C:\Users\Mel)", false},
      {R"(C:\Users)", false},
      {R"(D:\)", true},
      {R"(d:\anything\deep)", true},
      {R"(E:\x)", true},
      {R"(F:\x)", false},
      {R"(\\?\UNC\server\share)", false},
      {R"(\\?\D:\x)", false},
  };
  for (const auto& [path, allowed] : cases) {
    EXPECT_EQ(is_path_allowed(path, roots), allowed) << path;
  }
  // Only ASCII letters fold: a non-ASCII capital does not match its small letter.
  EXPECT_FALSE(is_path_allowed("C:\\\xC3\x84x\\y", {"C:\\\xC3\xA4x"}));
  // An empty list of roots means no restriction, not that everything is refused.
  EXPECT_TRUE(is_path_allowed(R"(Z:\anything)", {}));
}

// A root, a share or a drive-relative path such as `C:foo` has no parent. A trailing backslash is
// ignored first, so `C:\Users\` gives `C:\`. The drive root keeps its backslash because `C:` alone
// means the drive's current folder. A verbatim prefix stays on the parent.
TEST(WindowsFolderPaths, ParentRule) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"(C:\)", std::nullopt},
      {R"(C:\Users)", R"(C:\)"},
      {R"(C:\Users\)", R"(C:\)"},
      {R"(C:\Users\Public)", R"(C:\Users)"},
      {"C:", std::nullopt},
      {"C:foo", std::nullopt},
      {R"(\\?\C:\)", std::nullopt},
      {R"(\\?\C:\CON)", R"(\\?\C:\)"},
      {R"(\\?\UNC\server\share)", std::nullopt},
      {R"(\\?\UNC\server\share\x)", R"(\\?\UNC\server\share\)"},
      {R"(\\server\share)", std::nullopt},
      {R"(\\server\share\dir\sub)", R"(\\server\share\dir)"},
      {R"(\)", std::nullopt},
  };
  for (const auto& [path, parent] : cases) {
    EXPECT_EQ(parent_path(path), parent) << path;
  }
}

TEST(WindowsFolderPaths, DriveMask) {
  const auto type_of = [](std::string_view root) {
    switch (root[0]) {
      case 'A':
        return DriveType::kRemovable;
      case 'C':
        return DriveType::kFixed;
      case 'D':
        return DriveType::kCdRom;
      case 'E':
        return DriveType::kRamDisk;
      case 'Z':
        return DriveType::kRemote;
      default:
        return DriveType::kUnknown;
    }
  };
  // Bit 0 is A and bit 25 is Z. The set bits give A, C, D, E, G and Z, of which D, E and G drop
  // out by type; bits 26 and 31 stand for no letter and must be ignored.
  const std::uint32_t mask = (1u << 0) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 6) |
                             (1u << 25) | (1u << 26) | (1u << 31);
  EXPECT_EQ(drive_roots_from_mask(mask, type_of),
            (std::vector<std::string>{R"(A:\)", R"(C:\)", R"(Z:\)"}));
  EXPECT_TRUE(drive_roots_from_mask(0, type_of).empty());
}

TEST(WindowsFolderPaths, JoinAndUnits) {
  EXPECT_EQ(join_path(R"(C:\)", "Users"), R"(C:\Users)");
  EXPECT_EQ(join_path(R"(C:\Users)", "Me"), R"(C:\Users\Me)");
  // The characters take 1, 2, 3 and 4 bytes but 1, 1, 1 and 2 units, which makes 5.
  EXPECT_EQ(utf16_units("a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"), 5u);
}

}  // namespace
}  // namespace quilltap::platform::windows
