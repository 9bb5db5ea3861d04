// The folder service over an in-memory Windows-style file system: the Windows path rules as the
// service applies them (verbatim paths, drive roots, network paths, the hidden attribute).
#include <gtest/gtest.h>

#include "fakes/fake_folder_system.hpp"
#include "lan/folder_api.hpp"
#include "lan/folder_browser.hpp"

namespace quilltap::lan::folder_browser {
namespace {

using testing_support::FakeFolderSystem;

// Keeps the listing's order, so the comparisons below cover sorting too.
std::vector<std::string> listed_names(const FolderListing& listing) {
  std::vector<std::string> names;
  for (const auto& entry : listing.entries) {
    names.push_back(entry.name);
  }
  return names;
}

// The fake holds its folders under verbatim paths, the form that resolving gives, while the drives
// are in plain form. The home folder is not set here: the tests that expect C:\Users\Me use the
// one the fake starts with.
class WindowsFolderBrowser : public ::testing::Test {
 protected:
  WindowsFolderBrowser() {
    fs.drives = {R"(C:\)", R"(Z:\)"};
    fs.add(R"(\\?\C:\)");
    fs.add(R"(\\?\C:\Windows)");
    fs.add(R"(\\?\C:\Users)");
    fs.add(R"(\\?\C:\Users\Me)");
    fs.add(R"(\\?\C:\Users\Public)");
    fs.add(R"(\\?\C:\CON)");
    fs.add(R"(\\?\C:\CON\inner)");
    fs.add(R"(\\?\UNC\server\share)");
    // The root of Z: resolves to a share, as a mapped network drive does.
    fs.add(R"(\\?\Z:\)").link = R"(\\?\UNC\server\share)";
  }

  FakeFolderSystem fs;
  FolderBrowser browser{fs};
};

TEST_F(WindowsFolderBrowser, NetworkPathsAreRefusedBeforeAnyFileSystemCall) {
  // The spellings are the usual one, one with forward slashes, a verbatim one and a device path.
  // The last has blanks around it, so the text must be trimmed before its prefix is judged.
  for (const std::string path :
       {R"(\\server\share)", "//server/share", R"(\\?\UNC\server\share)", R"( \\.\pipe\x )"}) {
    // The count stays at 0 only if the refusal rests on the text alone. That order matters because
    // merely opening such a path can make Windows contact the server it names.
    fs.calls = 0;
    const auto listed = browser.list_directory(path, false, std::nullopt, std::nullopt);
    ASSERT_FALSE(listed) << path;
    EXPECT_EQ(listed.error(), FolderError::kUncNotAllowed) << path;
    const auto checked = browser.validate_workdir(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error(), FolderError::kUncNotAllowed) << path;
    EXPECT_EQ(fs.calls, 0) << path;
  }
}

TEST_F(WindowsFolderBrowser, VerbatimPathIsListedInPlainForm) {
  const auto listed =
      browser.list_directory(R"(\\?\C:\Windows)", false, std::nullopt, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->path, R"(C:\Windows)");
  EXPECT_EQ(listed->parent_path, std::optional<std::string>(R"(C:\)"));

  // Asked for as "c:\" and answered as "C:\": the reply uses the spelling of the resolved path.
  const auto root = browser.list_directory(R"(c:\)", false, std::nullopt, std::nullopt);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, R"(C:\)");
  EXPECT_EQ(root->parent_path, std::nullopt);
  EXPECT_EQ(listed_names(*root), (std::vector<std::string>{"CON", "Users", "Windows"}));
  EXPECT_EQ(root->entries[1].absolute_path, R"(C:\Users)");

  // A resolved path that keeps its verbatim prefix (a reserved name in it) matches no root.
  const auto reserved =
      browser.list_directory(R"(\\?\C:\CON\inner)", false, std::nullopt, std::nullopt);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error(), FolderError::kPathOutsideAllowlist);
}

TEST_F(WindowsFolderBrowser, MappedNetworkDriveIsListedButRefused) {
  // The drive is offered because the drive list is reported as it stands. Its text has no network
  // prefix, so the request gets past the check for network paths and fails only after resolving,
  // when the share lies under no allowed root. Hence the error differs from that of a path typed
  // as \\server\share.
  EXPECT_EQ(browser.platform_roots().drives, (std::vector<std::string>{R"(C:\)", R"(Z:\)"}));
  const auto listed = browser.list_directory(R"(Z:\)", false, std::nullopt, std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), FolderError::kPathOutsideAllowlist);
}

TEST_F(WindowsFolderBrowser, PlatformInfoUsesWindowsTexts) {
  const auto info = browser.platform_roots();
  // The raw literals join into one line, in which a doubled backslash is JSON's escape for a
  // single one.
  EXPECT_EQ(write_platform_info(info),
            R"({"platform":"windows","pathSeparator":"\\","homeDir":"C:\\Users\\Me",)"
            R"("drives":["C:\\","Z:\\"]})");
  // The browser reads the home folder when it is asked and keeps no copy, so the change shows at
  // once. A missing home is written as empty text.
  fs.home.reset();
  EXPECT_EQ(browser.platform_roots().home_dir, "");
}

TEST_F(WindowsFolderBrowser, AllowlistIgnoresAsciiCase) {
  fs.drives.clear();
  fs.add(R"(\\?\D:\)");
  fs.add(R"(\\?\D:\data)");
  const auto home = browser.validate_workdir(R"(  c:\users\me  )");
  ASSERT_TRUE(home);
  EXPECT_EQ(home.value(), R"(C:\Users\Me)");
  const auto outside = browser.validate_workdir(R"(C:\Users\Public)");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), FolderError::kPathOutsideAllowlist);
  EXPECT_FALSE(browser.validate_workdir(R"(D:\data)"));
}

TEST_F(WindowsFolderBrowser, HiddenAttributeFiltersEntriesAndMarksThem) {
  fs.add(R"(\\?\C:\Users\Me\Visible)");
  // Either sign hides an entry: the attribute, as here, or a leading dot, as in the next line.
  fs.add(R"(\\?\C:\Users\Me\AppData)").hidden = true;
  fs.add(R"(\\?\C:\Users\Me\.config)");
  auto plain = browser.list_directory(std::nullopt, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(listed_names(*plain), (std::vector<std::string>{"Visible"}));
  EXPECT_FALSE(plain->entries[0].hidden);

  auto all = browser.list_directory(std::nullopt, true, std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  // A dot sorts before any letter, so ".config" comes first.
  EXPECT_EQ(listed_names(*all), (std::vector<std::string>{".config", "AppData", "Visible"}));
  EXPECT_TRUE(all->entries[0].hidden);
  EXPECT_TRUE(all->entries[1].hidden);
  EXPECT_FALSE(all->entries[2].hidden);
}

TEST_F(WindowsFolderBrowser, JunctionIsListedWithItsTarget) {
  fs.add(R"(\\?\C:\Users\Me\Docs)").link = R"(\\?\C:\Users\Public)";
  // The target was never added, so the link leads nowhere and the entry is left out.
  fs.add(R"(\\?\C:\Users\Me\Gone)").link = R"(\\?\C:\Nowhere)";
  const auto listed = browser.list_directory(std::nullopt, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed_names(*listed), (std::vector<std::string>{"Docs"}));
  EXPECT_TRUE(listed->entries[0].is_symlink);
  EXPECT_EQ(listed->entries[0].absolute_path, R"(C:\Users\Public)");
}

TEST_F(WindowsFolderBrowser, SortIsStableAndUsesFullLowerCasing) {
  // "b" and "B" have the same sort key, so they show that the sort is stable: "b" was added first
  // and stays first, although "B" is the smaller byte.
  for (const char* name : {"b", "B", "iz",
                           "\xC4\xB0"
                           "b",
                           "ia", "A"}) {
    fs.add(std::string(R"(\\?\C:\Users\Me\)") + name);
  }
  const auto listed = browser.list_directory(std::nullopt, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(listed);
  // "İb" lowers to "i̇b" (i + U+0307), which sorts after "iz"; equal keys keep listing order.
  EXPECT_EQ(listed_names(*listed), (std::vector<std::string>{"A", "b", "B", "ia", "iz",
                                                             "\xC4\xB0"
                                                             "b"}));
}

TEST_F(WindowsFolderBrowser, ListingErrorsMapToCodes) {
  // The flag in the error picks the code: true gives a denied permission, false a failed
  // execution.
  fs.add(R"(\\?\C:\Users\Me\Locked)").list_error = platform::IoError{true, "access denied"};
  fs.add(R"(\\?\C:\Users\Me\Broken)").list_error = platform::IoError{false, "device error"};
  const auto locked =
      browser.list_directory(R"(C:\Users\Me\Locked)", false, std::nullopt, std::nullopt);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), FolderError::kPermissionDenied);
  const auto broken =
      browser.list_directory(R"(C:\Users\Me\Broken)", false, std::nullopt, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), FolderError::kExecutionFailed);

  // A folder that cannot be read does not spoil the listing of its parent. The entry stays and is
  // marked "unreadable", whichever of the two errors was the cause.
  const auto parent = browser.list_directory(std::nullopt, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(parent);
  ASSERT_EQ(parent->entries.size(), 2u);
  EXPECT_EQ(parent->entries[0].error, std::optional<std::string>("unreadable"));
  EXPECT_EQ(parent->entries[1].error, std::optional<std::string>("unreadable"));
}

TEST_F(WindowsFolderBrowser, NoHomeFolderAndNoPathIsInvalid) {
  fs.home.reset();
  const auto listed = browser.list_directory("   ", false, std::nullopt, std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), FolderError::kPathInvalid);
}

}  // namespace
}  // namespace quilltap::lan::folder_browser
