/*
 * Runs the folder browser on real folders on disk and checks its listings, paging, path
 * validation, allowlist and JSON text. Each test builds a small tree under a temporary root, which
 * the fixture also gives to the folder system as the home folder, then asks the browser about it
 * and compares the answers. The block chosen by platform supplies the folder system, separator,
 * drive list and link maker, so that most test bodies are common to Windows and POSIX. Expected
 * paths are built from the resolved root, because the browser answers with resolved paths and not
 * with the text it was asked for.
 */
#include "lan/folder_browser.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "lan/folder_api.hpp"
#include "platform/utf8_path.hpp"
#include "support/temp_dir.hpp"
#include "util/unicode_case.hpp"
#ifdef _WIN32
#include "fakes/native_folder_system.hpp"
#else
#include "platform/linux/posix_folder_system.hpp"
#endif

namespace quilltap::lan::folder_browser {
namespace {

namespace fs = std::filesystem;
using platform::path_from_utf8;
using platform::path_to_utf8;
using testing_support::TempDir;
using testing_support::write_text;

#ifdef _WIN32
// The Win32 folder system over the drives the OS reports (the test's current folder lies on
// another drive than its temporary tree under Wine).
using TreeFolderSystem = testing_support::NativeFolderSystem;
constexpr char kSeparator = '\\';
std::optional<std::vector<std::string>> every_drive() { return std::nullopt; }
// The final path of a folder as the OS gives it, in its plain form.
std::string final_path(const fs::path& folder) {
  auto system = platform::make_native_folder_system();
  // The folder must exist, since value() is taken without a check. Resolving can give a path with
  // a verbatim prefix, and the plain form is the one that listings return.
  return system->rules().plain_form(system->resolve(path_to_utf8(folder)).value());
}
// A folder link where the system can make one: Windows needs the symbolic-link privilege (or
// developer mode), and Wine 8 makes neither symbolic links nor junctions.
bool make_folder_link(const std::string& target, const std::string& link) {
  std::error_code error;
  // The overload with an error code reports a refusal instead of throwing, so a caller can skip
  // the cases that need a link.
  fs::create_directory_symlink(path_from_utf8(target), path_from_utf8(link), error);
  return !error;
}
#else
using TreeFolderSystem = platform::posix::PosixFolderSystem;
constexpr char kSeparator = '/';
std::vector<std::string> every_drive() { return {"/"}; }
// canonical() throws when the folder does not exist. It also follows links, so a temporary folder
// that is reached through a link still compares equal to the browser's resolved paths.
std::string final_path(const fs::path& folder) { return fs::canonical(folder).string(); }
bool make_folder_link(const std::string& target, const std::string& link) {
  // This overload throws, so a failure here fails the test with an exception and never comes back
  // as false.
  fs::create_directory_symlink(target, link);
  return true;
}
#endif

// A JSON string of `text`, as the listing writes a path.
std::string json_text(const std::string& text) { return json::write_compact(json::Value(text)); }

// `folder` and `name` joined as the OS joins them.
std::string under(const std::string& folder, const std::string& name) {
  return folder + kSeparator + name;
}

// Keeps the listing's order, so comparing the result with a literal vector checks the sorting as
// well as the contents.
std::vector<std::string> names_of(const FolderListing& listing) {
  std::vector<std::string> names;
  for (const auto& entry : listing.entries) {
    names.push_back(entry.name);
  }
  return names;
}

// A real tree under a temp folder that is also the home folder; "/" is the drive root (on Windows
// the drives the OS reports).
class FolderTree : public ::testing::Test {
 protected:
  FolderTree() : root(final_path(temp.path())), system(root, every_drive()), browser(system) {}

  // `relative` uses "/" on every system.
  std::string make_folder(const std::string& relative) {
    // make_preferred() gives the result the system's own separator, so the returned text can be
    // compared with listed paths. Missing parents are created too: "base/repo/.git" can make three
    // levels in one call, and a level that already exists is no error.
    const fs::path folder = (path_from_utf8(root) / path_from_utf8(relative)).make_preferred();
    fs::create_directories(folder);
    return path_to_utf8(folder);
  }

  // A failed listing is recorded with its error code and an empty listing is returned, because
  // EXPECT_TRUE does not stop the test.
  FolderListing list(const std::optional<std::string>& path, bool hidden = false,
                     std::optional<std::uint64_t> limit = std::nullopt,
                     const std::optional<std::string>& cursor = std::nullopt) {
    auto result = browser.list_directory(path, hidden, limit, cursor);
    EXPECT_TRUE(result) << (result ? "" : folder_api::folder_error_code(result.error()));
    return result ? std::move(result).value() : FolderListing{};
  }

  // The order of these four members matters, as they are built from top to bottom: the root is
  // resolved from a temporary folder that must already exist, the system takes the root as home,
  // and the browser works through the system. Destruction runs the other way, so the folders go
  // last.
  TempDir temp;
  std::string root;
  TreeFolderSystem system;
  FolderBrowser browser;
};

// 1005 folders exceed the largest page of 1000 and leave a short last page of five.
TEST_F(FolderTree, PagesThroughManyFolders) {
  const std::string big = make_folder("big");
  for (int i = 0; i < 1005; ++i) {
    char name[16];
    // Zero padding makes name order equal to number order, so the entry at index i is "d" followed
    // by i in four digits.
    std::snprintf(name, sizeof name, "d%04d", i);
    fs::create_directory(path_from_utf8(big) / name);
  }
  // If files were counted, this one would sort last at index 1005, and the page that starts there
  // would hold one entry instead of none.
  write_text(path_from_utf8(big) / "zz-file.txt", "not a folder");

  const auto first = list(big);
  // Without a limit a page holds 200 entries. The cursor is the index of the next page's first
  // entry, written as decimal text.
  ASSERT_EQ(first.entries.size(), 200u);
  EXPECT_EQ(first.entries.front().name, "d0000");
  EXPECT_EQ(first.entries.back().name, "d0199");
  EXPECT_TRUE(first.truncated);
  EXPECT_EQ(first.next_cursor, std::optional<std::string>("200"));

  const auto second = list(big, false, std::nullopt, "200");
  EXPECT_EQ(second.entries.front().name, "d0200");
  EXPECT_EQ(second.next_cursor, std::optional<std::string>("400"));

  // A row is one request and the page it must give. `next` is the start index plus the count while
  // more folders remain; its absence marks the last page and must agree with `truncated` being
  // false.
  struct Case {
    std::optional<std::uint64_t> limit;
    std::optional<std::string> cursor;
    std::size_t count;
    std::string first_name;
    std::optional<std::string> next;
  };
  // Limits are clamped to 1..1000, so 0 gives one entry and 5000 gives 1000. A cursor may carry
  // blanks and a plus sign: " +1000 " starts at d1000 and leaves five. A cursor that is negative,
  // empty, not a number or too large for 64 bits counts as 0, while a valid one at or past 1005
  // gives an empty page. The last row starts at 2^64-1, where adding the limit of 1000 would wrap
  // round to 999, so the page's end must not come from such a sum.
  const std::vector<Case> cases = {
      {0, std::nullopt, 1, "d0000", "1"},
      {5000, std::nullopt, 1000, "d0000", "1000"},
      {std::nullopt, " +1000 ", 5, "d1000", std::nullopt},
      {7, "+5", 7, "d0005", "12"},
      {std::nullopt, "-1", 200, "d0000", "200"},
      {std::nullopt, "abc", 200, "d0000", "200"},
      {std::nullopt, "", 200, "d0000", "200"},
      {std::nullopt, "99999999999999999999", 200, "d0000", "200"},
      {5, "1003", 2, "d1003", std::nullopt},
      {std::nullopt, "1005", 0, "", std::nullopt},
      {std::nullopt, "5000", 0, "", std::nullopt},
      {1000, "18446744073709551615", 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto page = list(big, false, c.limit, c.cursor);
    const std::string label = c.cursor.value_or("<none>");
    ASSERT_EQ(page.entries.size(), c.count) << label;
    // front() must not be called on an empty page, and the assertion above has made sure that the
    // count is the expected one.
    if (c.count > 0) {
      EXPECT_EQ(page.entries.front().name, c.first_name) << label;
    }
    EXPECT_EQ(page.truncated, c.next.has_value()) << label;
    EXPECT_EQ(page.next_cursor, c.next) << label;
  }
}

TEST_F(FolderTree, LinksFilesAndHints) {
#ifdef _WIN32
  if (!make_folder_link(root, under(root, "probe"))) {
    GTEST_SKIP() << "this system makes no symbolic links (Wine 8 has no reparse points; Windows "
                    "needs the symbolic-link privilege or developer mode)";
  }
  // This removes the link itself and leaves the root it points to alone. Left in place, the probe
  // would be one more entry in the root.
  fs::remove(path_from_utf8(under(root, "probe")));
#endif
  const std::string base = make_folder("base");
  const std::string target = make_folder("elsewhere/target");
  make_folder("base/plain");
  make_folder("base/repo/.git");
  make_folder("base/worktree");
  // Git puts such a file, in place of a .git folder, into a linked worktree.
  write_text(path_from_utf8(base) / "worktree" / ".git", "gitdir: ../repo/.git\n");
  write_text(path_from_utf8(base) / "file.txt", "x");
  write_text(path_from_utf8(root) / "elsewhere" / "target.txt", "x");
  ASSERT_TRUE(make_folder_link(target, under(base, "to-folder")));
  // One link leads to a file and the next one to nothing. Neither ends at a folder, so both must
  // be missing from the listing, just like file.txt.
  fs::create_symlink(path_from_utf8(root) / "elsewhere" / "target.txt",
                     path_from_utf8(base) / "to-file");
  fs::create_symlink(path_from_utf8(root) / "missing", path_from_utf8(base) / "broken");

  const auto listing = list(base);
  EXPECT_EQ(names_of(listing),
            (std::vector<std::string>{"plain", "repo", "to-folder", "worktree"}));
  ASSERT_EQ(listing.entries.size(), 4u);
  const auto& plain = listing.entries[0];
  EXPECT_EQ(plain.absolute_path, under(base, "plain"));
  EXPECT_FALSE(plain.is_symlink);
  EXPECT_FALSE(plain.git);
  EXPECT_FALSE(plain.hidden);
  EXPECT_EQ(plain.error, std::nullopt);
  EXPECT_TRUE(listing.entries[1].git);
  // The entry keeps the link's own name, "to-folder", but its path is that of the target. Whoever
  // picks the entry therefore gets the resolved folder and not the path through the link.
  const auto& link = listing.entries[2];
  EXPECT_TRUE(link.is_symlink);
  EXPECT_EQ(link.absolute_path, target);
  EXPECT_TRUE(listing.entries[3].git);  // a .git file counts

  EXPECT_EQ(listing.path, base);
  EXPECT_EQ(listing.parent_path, std::optional<std::string>(root));

  // The written form: declaration order, nextCursor left out.
  FolderListing one = listing;
  // The copy is cut down to "plain", while path, parent and `truncated` still describe the full
  // listing. An entry without an error writes no "error" key at all.
  one.entries.resize(1);
  EXPECT_EQ(
      write_folder_listing(one),
      "{\"path\":" + json_text(base) + ",\"parentPath\":" + json_text(root) +
          ",\"entries\":[{\"name\":\"plain\",\"absolutePath\":" + json_text(under(base, "plain")) +
          ",\"isSymlink\":false,\"hidden\":false,\"hints\":{\"git\":false}}],"
          "\"truncated\":false}");
}

// A leading dot is enough to hide an entry on either platform. Without the flag the entry is left
// out; with it the entry is listed and marked, so the two kinds can still be told apart.
TEST_F(FolderTree, HiddenEntriesOnlyWhenAsked) {
  const std::string base = make_folder("h");
  make_folder("h/.cache");
  make_folder("h/visible");
  const auto plain = list(base);
  EXPECT_EQ(names_of(plain), (std::vector<std::string>{"visible"}));
  const auto all = list(base, true);
  ASSERT_EQ(names_of(all), (std::vector<std::string>{".cache", "visible"}));
  EXPECT_TRUE(all.entries[0].hidden);
  EXPECT_FALSE(all.entries[1].hidden);
}

TEST_F(FolderTree, SortsByFullyLowerCasedName) {
  const std::string base = make_folder("s");
  // The literals are split because a hex escape runs on for as long as hex digits follow: the "c"
  // of "clair" or the "b" of "b\xC3\xA8ne" would otherwise be read as part of the escape before
  // it.
  for (const char* name : {"b", "B2", "a", "Zed", "apple",
                           "\xC3\x89"
                           "clair",
                           "\xC3\xA9"
                           "b\xC3\xA8ne",
                           "\xC4\xB0"
                           "b",
                           "iz", "ia"}) {
    fs::create_directory(path_from_utf8(base) / path_from_utf8(name));
  }
  // É lowers to é (so "ébène" < "éclair", both after ASCII); İ lowers to "i̇" (i + U+0307),
  // which sorts after "iz"; ASCII-only or simple case mapping would order both differently.
  EXPECT_EQ(names_of(list(base)), (std::vector<std::string>{"a", "apple", "b", "B2", "ia", "iz",
                                                            "\xC4\xB0"
                                                            "b",
                                                            "Zed",
                                                            "\xC3\xA9"
                                                            "b\xC3\xA8ne",
                                                            "\xC3\x89"
                                                            "clair"}));
  // Lower-casing depends on the position in the word: the first sigma becomes U+03C3, the last one
  // the final form U+03C2. The text must therefore be lowered as a whole and not one character at
  // a time.
  EXPECT_EQ(util::unicode_lower("\xCE\xA3\xCE\x91\xCE\xA3"),
            "\xCF\x83\xCE\xB1\xCF\x82");  // ΣΑΣ → σας
}

TEST_F(FolderTree, NamesThatAreNotUtf8AreShownLossilyAndMarkedInvalid) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names are UTF-16 text: no folder has a name of bytes that are not UTF-8";
#endif
  const std::string base = make_folder("bytes");
  // The byte E9 would open a three-byte UTF-8 sequence, but the name ends there, so it is not
  // valid UTF-8. Lossy text shows U+FFFD in its place, which is EF BF BD in UTF-8.
  fs::create_directory(path_from_utf8(base) / "caf\xE9");
  // A folder whose real name is the lossy text of the one above, and a link to the one above.
  fs::create_directory(path_from_utf8(base) / "caf\xEF\xBF\xBD");
  fs::create_directory_symlink(path_from_utf8(base) / "caf\xE9", path_from_utf8(base) / "link");
  const auto listing = list(base);
  ASSERT_EQ(listing.entries.size(), 3u);
  struct Expected {
    std::string name;
    std::string absolute_path;
    std::optional<std::string> error;
  };
  // The two folders show the same name and the same path, so only the error tells them apart. The
  // link's own name is valid; it is marked because the folder it resolves to has a name that text
  // cannot carry.
  const std::vector<Expected> expected = {
      {"caf\xEF\xBF\xBD", base + "/caf\xEF\xBF\xBD", "invalid-name"},
      {"caf\xEF\xBF\xBD", base + "/caf\xEF\xBF\xBD", std::nullopt},
      {"link", base + "/caf\xEF\xBF\xBD", "invalid-name"},
  };
  // The two lossy names sort alike and keep the order the OS listed them in.
  const bool invalid_first = listing.entries[0].error.has_value();
  for (std::size_t i = 0; i < 3; ++i) {
    // When the OS listed the valid folder first, the first two expectations trade places: index 0
    // takes expected[1] and index 1 takes expected[0]. Index 2 is left alone, since "link" sorts
    // after both.
    const auto& want = expected[i < 2 && !invalid_first ? 1 - i : i];
    EXPECT_EQ(listing.entries[i].name, want.name) << i;
    EXPECT_EQ(listing.entries[i].absolute_path, want.absolute_path) << i;
    EXPECT_EQ(listing.entries[i].error, want.error) << i;
  }
  EXPECT_NE(write_folder_listing(listing).find(R"("error":"invalid-name")"), std::string::npos);

  // Through the link the folder can be neither browsed nor chosen.
  EXPECT_EQ(browser.validate_workdir(base + "/link").error(), FolderError::kPathInvalid);
  const auto browsed = browser.list_directory(base + "/link", false, std::nullopt, std::nullopt);
  ASSERT_FALSE(browsed);
  EXPECT_EQ(browsed.error(), FolderError::kPathInvalid);
  // The same lossy text given directly names a real folder with a valid name, and that folder is
  // accepted.
  EXPECT_EQ(browser.validate_workdir(base + "/caf\xEF\xBF\xBD").value(), base + "/caf\xEF\xBF\xBD");
}

TEST_F(FolderTree, HomeAndRootListings) {
  make_folder("in-home");
  // Blank text counts as no path, and both mean the home folder.
  const auto home = list("   ");
  EXPECT_EQ(home.path, root);
  EXPECT_EQ(names_of(home), (std::vector<std::string>{"in-home"}));
  EXPECT_EQ(names_of(list(std::nullopt)), names_of(home));

#ifdef _WIN32
  // This relies on the root being in plain form, as a verbatim path would start with other
  // characters than the drive.
  const std::string drive = root.substr(0, 3);  // "C:\"
#else
  const std::string drive = "/";
#endif
  const auto top = list(drive);
  EXPECT_EQ(top.path, drive);
  // A drive root has no parent, so a client that walks upwards stops here.
  EXPECT_EQ(top.parent_path, std::nullopt);

  // Spells the root in a roundabout way: for a root of /tmp/t the request reads
  // /tmp/./t/in-home/.. and the answer must be /tmp/t.
  const auto tmp = list(under(under(under(path_to_utf8(path_from_utf8(root).parent_path()), "."),
                                    path_to_utf8(path_from_utf8(root).filename())),
                              "in-home") +
                        kSeparator + "..");
  EXPECT_EQ(tmp.path, root);

  // With neither a path nor a home folder there is nothing to fall back on. The answer is an
  // error, not an empty listing or a drive root.
  TreeFolderSystem homeless(std::nullopt, every_drive());
  FolderBrowser no_home(homeless);
  const auto listed = no_home.list_directory(std::nullopt, false, std::nullopt, std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), FolderError::kPathInvalid);
}

TEST_F(FolderTree, ValidateWorkdir) {
  const std::string work = make_folder("work space");
  write_text(path_from_utf8(root) / "file.txt", "x");
  // Where no link can be made, only the link's row is dropped and the others still run.
  const bool linked = make_folder_link(work, under(root, "link"));

  // `folder` is the resolved path to expect. When it is absent the call must fail with `error`,
  // which keeps its default in these rows.
  struct Case {
    std::string text;
    std::optional<std::string> folder;
    FolderError error = FolderError::kPathInvalid;
  };
  // Blanks around the text, ".." and a trailing separator disappear, but the blank inside "work
  // space" must stay. The length of 5 keeps the NUL in the text: without it the literal would end
  // at once, and the row would name the valid work folder. Blank text is refused here, whereas a
  // listing takes it to mean the home folder.
  std::vector<Case> cases = {
      {"  " + work + " \t", work},
      {under(under(under(root, "work space"), ".."), "work space") + kSeparator, work},
      {under(root, "file.txt"), std::nullopt},
      {under(root, "missing"), std::nullopt},
      {work + std::string("\0junk", 5), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  if (linked) {
    cases.push_back({under(root, "link"), work});
  }
  for (const auto& c : cases) {
    const auto result = browser.validate_workdir(c.text);
    if (c.folder) {
      ASSERT_TRUE(result) << c.text;
      EXPECT_EQ(result.value(), *c.folder) << c.text;
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error(), c.error) << c.text;
    }
  }
  // A relative path is resolved against the process's current folder. That folder need not lie
  // under the temporary root, and it is allowed because the system was given every drive.
  const auto relative = browser.validate_workdir(".");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative.value(), path_to_utf8(fs::current_path()));
}

TEST_F(FolderTree, AllowlistIsHomeAndDrivesCaseSensitive) {
  // The refused folders are created as well, since a missing one would fail as an invalid path and
  // say nothing about the allowlist.
  make_folder("home/me/sub");
  make_folder("drive/x");
  make_folder("drive2");
  make_folder("Drive");
  make_folder("other");
  // Here an ordinary folder plays the drive. Joining it with an empty name only adds the trailing
  // separator, so the drive reads <root>/drive/ as a real drive root would.
  TreeFolderSystem narrow(under(under(root, "home"), "me"),
                          std::vector<std::string>{under(under(root, "drive"), "")});
  FolderBrowser limited(narrow);
  struct Case {
    std::string relative;
    bool allowed;
  };
#ifdef _WIN32
  // Windows names ignore case: "Drive" is the folder "drive" and so lies in the allowlist.
  constexpr bool kOtherCaseAllowed = true;
#else
  constexpr bool kOtherCaseAllowed = false;
#endif
  // A home folder admits itself and what lies below it, but not its parent. "drive" is allowed
  // although the drive root has a trailing separator, and "drive2" is refused although its text
  // begins with "drive": a match has to end where a name ends.
  const std::vector<Case> cases = {
      {"home/me", true},
      {"home/me/sub", true},
      {"home", false},
      {"drive", true},
      {"drive/x", true},
      {"drive2", false},
      {"Drive", kOtherCaseAllowed},
      {"other", false},
  };
  for (const auto& c : cases) {
    const std::string path =
        path_to_utf8((path_from_utf8(root) / path_from_utf8(c.relative)).make_preferred());
    const auto result = limited.validate_workdir(path);
    EXPECT_EQ(result.ok(), c.allowed) << c.relative;
    if (!c.allowed) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), FolderError::kPathOutsideAllowlist) << c.relative;
      // Listing must refuse the same folders as validation, with the same error.
      const auto listed = limited.list_directory(path, false, std::nullopt, std::nullopt);
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error(), FolderError::kPathOutsideAllowlist) << c.relative;
    }
  }
}

TEST_F(FolderTree, PlatformInfoOnLinux) {
#ifdef _WIN32
  // The Win32 form: the backslash, and the drives of the logical-drive mask.
  std::string drives;
  // The drives differ between machines, so the expected array is built from the system itself. The
  // check after the loop requires the drive of the temporary tree to be among them, so an empty
  // list cannot simply match itself.
  for (const auto& drive : system.drive_roots()) {
    drives += (drives.empty() ? "" : ",") + json_text(drive);
  }
  ASSERT_NE(drives.find(json_text(root.substr(0, 3))), std::string::npos) << drives;
  EXPECT_EQ(write_platform_info(browser.platform_roots()),
            "{\"platform\":\"windows\",\"pathSeparator\":\"\\\\\",\"homeDir\":" + json_text(root) +
                ",\"drives\":[" + drives + "]}");
#else
  EXPECT_EQ(write_platform_info(browser.platform_roots()),
            "{\"platform\":\"windows\",\"pathSeparator\":\"/\",\"homeDir\":\"" + root +
                "\",\"drives\":[\"/\"]}");
#endif
}

}  // namespace
}  // namespace quilltap::lan::folder_browser
