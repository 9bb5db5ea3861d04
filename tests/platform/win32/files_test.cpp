/*
 * Runs the file helpers, the UTF-8 path conversion and the owner-only permissions against real
 * files, with a fresh TempDir for each test. Tests that replace or write files compare the whole
 * folder listing from names_in, so a leftover temporary file fails them. The permission test reads
 * access lists back through access_of and has expect_owner_only compare them with the two accounts
 * allowed.
 */
#include "platform/files.hpp"

// The Win32 headers in the order they need each other.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/paths.hpp"
#include "platform/permissions.hpp"
#include "platform/utf8_path.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::platform {
namespace {

using testing_support::current_user_sid;
using testing_support::sid_text;
using testing_support::TempDir;

// Sorted because directory_iterator promises no order; subfolders are named but not entered.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    out.push_back(path_to_utf8(entry.path().filename()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Win32Utf8Path, TextAndPathRoundTripThroughTheFileSystem) {
  TempDir dir;
  // Each name reaches the file system as the characters it spells, not as its bytes.
  for (const std::string name : {"plain.json", "数据.json", "Grüße ünd café.txt", "😀.md"}) {
    // Joining the narrow string directly would have Windows decode it by the active code page,
    // hence path_from_utf8.
    const auto path = dir.path() / path_from_utf8(name);
    ASSERT_TRUE(write_file_atomic(path, "x").ok()) << name;
    EXPECT_EQ(path_to_utf8(path.filename()), name);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::exists(path, ec)) << name;
    // Removed so that the next round's listing again holds a single name.
    std::filesystem::remove(path);
  }
  // The native name holds the characters as UTF-16, not one unit per byte.
  EXPECT_EQ(path_from_utf8("数据.json").native(), std::wstring(L"\u6570\u636e.json"));
}

TEST(Win32Files, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto path = dir / "store.json";
  ASSERT_TRUE(write_file_atomic(path, "first").ok());
  // The second write goes over an existing file, so this covers replacing as well as creating.
  ASSERT_TRUE(write_file_atomic(path, "second, longer").ok());
  auto read = read_file(path);
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read.value().has_value());
  EXPECT_EQ(*read.value(), "second, longer");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store.json"});
}

// Three outcomes are kept apart: a value with text, a success with no text for a missing file, and
// an error for something that is there but cannot be read as a file.
TEST(Win32Files, ReadFileTellsMissingFromNotRegular) {
  TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  auto missing = read_file(dir / "missing.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().has_value());
  // Here the parent folder is missing too, which Windows reports with a different error code than
  // a missing file; both must come back as "no file".
  auto below_missing = read_file(dir / "missing" / "x.json");
  ASSERT_TRUE(below_missing.ok());
  EXPECT_FALSE(below_missing.value().has_value());
  auto folder = read_file(dir / "folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().code, kNotRegularFile);
}

TEST(Win32Files, ReplaceRefusesAReadOnlyFileAndKeepsIt) {
  TempDir dir;
  const auto path = dir / "settings.json";
  testing_support::write_text(path, "mine");
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  auto replaced = replace_file_keeping_mode(path, "theirs");
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().code, kReplaceReadOnly);
  EXPECT_EQ(testing_support::read_text(path), "mine");
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  // The same call succeeds once the attribute is cleared, so the refusal came from the attribute
  // alone. The listing below then shows that neither attempt left a temporary file.
  auto again = replace_file_keeping_mode(path, "theirs");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(testing_support::read_text(path), "theirs");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(Win32Files, RenameAsideAndStaleTemporaryFiles) {
  TempDir dir;
  const auto path = dir / "c.json";
  testing_support::write_text(path, "{broken");
  // The number passed in becomes the suffix: 1234 gives "c.json.corrupt-1234" in the same folder.
  auto aside = rename_aside_corrupt(path, 1234);
  ASSERT_TRUE(aside.ok());
  EXPECT_EQ(path_to_utf8(aside.value().filename()), "c.json.corrupt-1234");
  EXPECT_EQ(testing_support::read_text(aside.value()), "{broken");
  EXPECT_FALSE(path_exists(path));

  // Three near matches: a file whose suffix is twelve hex digits, a file with another kind of
  // suffix, and a folder whose name does fit. The first alone may go, and skipping the other two
  // is not reported as an error.
  testing_support::write_text(dir / ".c.json.tmp-0123456789ab", "left over");
  testing_support::write_text(dir / ".c.json.tmp-notours", "not ours");
  std::filesystem::create_directories(dir / ".c.json.tmp-ba9876543210");
  const auto stale = remove_stale_temp_files(dir.path(), "c.json");
  ASSERT_EQ(stale.removed.size(), 1u);
  EXPECT_EQ(path_to_utf8(stale.removed[0].filename()), ".c.json.tmp-0123456789ab");
  EXPECT_TRUE(stale.errors.empty());
  EXPECT_TRUE(path_exists(dir / ".c.json.tmp-notours"));
  EXPECT_TRUE(path_exists(dir / ".c.json.tmp-ba9876543210"));
}

TEST(Win32Files, AppendAddsAtTheEnd) {
  TempDir dir;
  const auto path = dir / "journal.log";
  // No file exists yet, so the first append also has to create it.
  ASSERT_TRUE(append_to_file(path, "one\n").ok());
  ASSERT_TRUE(append_to_file(path, "two\n").ok());
  EXPECT_EQ(testing_support::read_text(path), "one\ntwo\n");
}

// The entries of a file's access list that let someone read or write its data, and whether the
// list is protected from inheritance.
struct Access {
  // Account SIDs as text, sorted, with duplicates kept.
  std::vector<std::string> readers;
  // Holds the account of an allow entry whatever its rights, so an extra entry without data rights
  // still shows in a comparison.
  std::vector<std::string> all;
  bool protected_list = false;
};

// If the security information can't be read, the result stays empty and unprotected, which
// expect_owner_only rejects. `list` points into `descriptor`, so the descriptor is freed after the
// loop and `list` is not freed by itself.
Access access_of(const std::filesystem::path& path) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  Access out;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS) {
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  out.protected_list = (control & SE_DACL_PROTECTED) != 0;
  // The generic rights are included because an entry can store them unmapped, without the specific
  // file bits set.
  constexpr ACCESS_MASK kData =
      FILE_READ_DATA | FILE_WRITE_DATA | GENERIC_READ | GENERIC_WRITE | GENERIC_ALL;
  // On Windows a null list grants everyone full access. The loop then adds nothing, and the empty
  // result can't equal the two accounts expected.
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* entry = nullptr;
    if (::GetAce(list, i, reinterpret_cast<void**>(&entry)) &&
        entry->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
      // SidStart is the first word of a SID of variable length stored inside the entry, so its
      // address is the address of the SID.
      const std::string who = sid_text(&entry->SidStart);
      out.all.push_back(who);
      if ((entry->Mask & kData) != 0) {
        out.readers.push_back(who);
      }
    }
  }
  ::LocalFree(descriptor);
  std::sort(out.readers.begin(), out.readers.end());
  std::sort(out.all.begin(), out.all.end());
  return out;
}

// Wine keeps no access lists of its own: it maps a list onto the POSIX mode of the file (which
// here leaves group and others their bits) and reads a list back from the mode.
bool under_wine() {
  // Wine's ntdll exports this function and the one in Windows does not.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// S-1-5-18 is the LocalSystem account. Comparing whole sorted lists rejects a third account, a
// missing one and a doubled entry alike.
void expect_owner_only(const std::filesystem::path& path, const std::string& user) {
  std::vector<std::string> expected = {user, "S-1-5-18"};
  std::sort(expected.begin(), expected.end());
  const Access access = access_of(path);
  EXPECT_TRUE(access.protected_list) << path_to_utf8(path);
  EXPECT_EQ(access.all, expected) << path_to_utf8(path);
  EXPECT_EQ(access.readers, expected) << path_to_utf8(path);
}

TEST(Win32Paths, PrivateFolderAndOwnerOnlyFileAreTheUserAndSystemAlone) {
  TempDir dir;
  // Neither "home" nor ".quilltap" exists yet, so ensure_private_folder must create the parent as
  // well.
  const auto folder = dir / "home" / ".quilltap";
  const auto store = folder / "pairing.json";
  const auto loose = dir / "loose.txt";
  testing_support::write_text(loose, "secret");
  const Access before = access_of(loose);
  EXPECT_GT(before.readers.size(), 2u) << "the fixture must start open to others";
  ASSERT_TRUE(ensure_private_folder(folder).ok());
  ASSERT_TRUE(write_file_atomic(store, "{}").ok());
  ASSERT_TRUE(restrict_to_owner(loose).ok());
  // The skip comes after the three calls, so under Wine they must still succeed; just the list
  // checks are left out.
  if (under_wine()) {
    GTEST_SKIP() << "Wine maps access lists onto POSIX modes and keeps no list to check";
  }
  const std::string user = current_user_sid();
  ASSERT_FALSE(user.empty());
  expect_owner_only(folder, user);
  // A store file made in it has the same two, passed on from the folder.
  expect_owner_only(store, user);
  // A file elsewhere, readable by everyone, is narrowed to the same two on its own.
  expect_owner_only(loose, user);
}

}  // namespace
}  // namespace quilltap::platform
