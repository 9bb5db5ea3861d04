/*
 * Exercises the file helpers against real temporary folders, checking contents, permission bits
 * and the number of entries left after each call. Failures are injected through the FileOps
 * interface: one implementation breaks a chosen step and passes the rest to the real operations,
 * another imitates a crash that leaves its temporary file behind. The write tests share one
 * pattern, in which a good file is put in place, the write is made to fail, and the old bytes must
 * still be there with nothing extra beside them. The remaining tests cover stale file removal,
 * folder creation, reading and the data folder.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::platform {
namespace {

using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// Follows links, since it uses stat. The mask keeps the sticky, setuid and setgid bits as well as
// the permissions, so a mode such as 01777 can be compared whole. If stat fails, the zeroed struct
// gives 0 and the test is marked failed.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat info {};
  EXPECT_EQ(::stat(p.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// Counts direct children only, dot files included, so a hidden temporary file raises the count.
std::size_t entries_in(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) {
    ++n;
  }
  return n;
}

// Fails the Nth call of one chosen operation with EIO, otherwise does the real thing.
class FailingFileOps final : public FileOps {
 public:
  // Steps that can be made to fail. Removing a file and syncing the folder are not among them and
  // go to the real operations.
  enum class Step { create, write, sync, close, rename };
  explicit FailingFileOps(Step step) : step_(step) {}

  int create_exclusive(const std::filesystem::path& p, int& fd) override {
    // Operations answer 0 for success or an errno value. A failing create touches nothing, so no
    // file exists and fd is left as it was.
    return step_ == Step::create ? EIO : real_file_ops().create_exclusive(p, fd);
  }
  int write_all(int fd, std::string_view bytes) override {
    // Half of the bytes really land: a 28-byte text passed in one call leaves 14 bytes in the
    // temporary file, so the test would notice if a torn file took the target's place.
    if (step_ == Step::write) {
      // A short write before the failure, as a full disk would leave it.
      real_file_ops().write_all(fd, bytes.substr(0, bytes.size() / 2));
      return ENOSPC;
    }
    return real_file_ops().write_all(fd, bytes);
  }
  int sync(int fd) override { return step_ == Step::sync ? EIO : real_file_ops().sync(fd); }
  int close(int fd) override {
    // The descriptor is really closed even when this step is to fail; only the reported result
    // changes, so the test leaks no descriptor.
    const int rc = real_file_ops().close(fd);
    return step_ == Step::close ? EIO : rc;
  }
  int rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    // The real rename is not run, so the target keeps its old file and the complete temporary file
    // is left for the caller to clean up.
    return step_ == Step::rename ? EXDEV : real_file_ops().rename(a, b);
  }
  // Removal stays real because the tests check that the temporary file is gone after a failed
  // step.
  int remove(const std::filesystem::path& p) override { return real_file_ops().remove(p); }
  int sync_folder(const std::filesystem::path& f) override {
    return real_file_ops().sync_folder(f);
  }

 private:
  Step step_;
};

TEST(AtomicWrite, WritesOwnerOnlyFileAndLeavesNoTemp) {
  TempDir dir;
  const auto file = dir / "store.json";
  ASSERT_TRUE(write_file_atomic(file, "{\n  \"a\": 1\n}").ok());
  EXPECT_EQ(read_text(file), "{\n  \"a\": 1\n}");
  EXPECT_EQ(mode_of(file), 0600u);
  // The second write meets an existing file and must replace it, not append to it. The single
  // entry counted below covers both writes.
  ASSERT_TRUE(write_file_atomic(file, "second").ok());
  EXPECT_EQ(read_text(file), "second");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicWrite, PreviousFileSurvivesEachFailingStep) {
  using Step = FailingFileOps::Step;
  // Each step gets its own folder and old file, so what one failure leaves cannot affect the next.
  for (Step step : {Step::create, Step::write, Step::sync, Step::close, Step::rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    TempDir dir;
    const auto file = dir / "store.json";
    write_text(file, "old contents");
    FailingFileOps ops(step);
    const auto written = write_file_atomic(file, "new contents that never land", ops);
    ASSERT_FALSE(written.ok());
    // The error has to name the target the caller asked for, whichever step failed.
    EXPECT_NE(written.error().message.find("store.json"), std::string::npos)
        << written.error().message;
    EXPECT_EQ(read_text(file), "old contents");
    EXPECT_EQ(entries_in(dir.path()), 1u) << "temporary file left behind";
  }
}

// A streamed write lands its pieces in order; a failure at any step keeps the previous file and
// leaves no temporary file.
TEST(AtomicWrite, StreamedPiecesLandWholeOrNotAtAll) {
  TempDir dir;
  const auto file = dir / "store.json";
  // The empty middle piece must neither end the write nor add anything: 5, 0 and 6 bytes make the
  // 11 bytes expected below.
  const auto three_pieces = [](const std::function<void(std::string_view)>& put) {
    put("{\"a\":");
    put("");
    put("[1,2]}");
  };
  ASSERT_TRUE(write_file_atomic_streamed(file, three_pieces).ok());
  EXPECT_EQ(read_text(file), "{\"a\":[1,2]}");
  EXPECT_EQ(mode_of(file), 0600u);
  using Step = FailingFileOps::Step;
  // All five failures run against the file written above, so it has to survive each in turn, and a
  // temporary file left by one step would also fail the later counts.
  for (Step step : {Step::create, Step::write, Step::sync, Step::close, Step::rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    FailingFileOps ops(step);
    const auto written = write_file_atomic_streamed(file, three_pieces, ops);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(read_text(file), "{\"a\":[1,2]}");
    EXPECT_EQ(entries_in(dir.path()), 1u) << "temporary file left behind";
  }
}

TEST(AtomicWrite, DoesNotFollowALinkPlantedAtTheTarget) {
  TempDir dir;
  write_text(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "store.json");
  ASSERT_TRUE(write_file_atomic(dir / "store.json", "new").ok());
  // The rename replaces the link itself. Opening the target path for writing would have followed
  // the link and overwritten the victim.
  EXPECT_EQ(read_text(dir / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "store.json"));
}

// The atomic write as a crash after the create leaves it: the rename never happens and the
// temporary file is never removed.
class CrashBeforeRenameOps final : public FileOps {
 public:
  int create_exclusive(const std::filesystem::path& p, int& fd) override {
    return real_file_ops().create_exclusive(p, fd);
  }
  int write_all(int fd, std::string_view bytes) override {
    return real_file_ops().write_all(fd, bytes);
  }
  int sync(int fd) override { return real_file_ops().sync(fd); }
  int close(int fd) override { return real_file_ops().close(fd); }
  int rename(const std::filesystem::path&, const std::filesystem::path&) override { return EIO; }
  // Answers success without deleting, so the writer sees a normal cleanup while its temporary file
  // stays on disk.
  int remove(const std::filesystem::path&) override { return 0; }
  int sync_folder(const std::filesystem::path& f) override {
    return real_file_ops().sync_folder(f);
  }
};

// Sorted because directory iteration has no defined order and set_difference below needs sorted
// input.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StaleTempFiles, OnlyOurOwnPatternIsRemoved) {
  // Names that only look like a leftover of ours, kept in every case.
  const std::vector<std::string> foreign = {
      "store.json",
      "store.json.tmp-0123456789ab",    // no leading dot
      ".store.json.tmp-0123456789a",    // 11 digits
      ".store.json.tmp-0123456789abc",  // 13 digits
      ".store.json.tmp-0123456789AB",   // not our lower-case hex
      ".store.json.tmp_0123456789ab",
      "..tmp-0123456789ab",  // no name
      ".store.json.corrupt-1700000000123",
  };
  struct Case {
    // Limits the removal to leftovers of one target name; nullopt takes those of every name.
    std::optional<std::string_view> name;
    // Must be listed in sorted order, as it is compared with a sorted list and passed to
    // set_difference.
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {std::nullopt, {".other.json.tmp-a0a0a0a0a0a0", ".store.json.tmp-0123456789ab"}},
      {"store.json", {".store.json.tmp-0123456789ab"}},
      {"missing.json", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.value_or("(every name)")));
    TempDir dir;
    for (const auto& name : foreign) {
      write_text(dir / name, "x");
    }
    write_text(dir / ".store.json.tmp-0123456789ab", "torn");
    write_text(dir / ".other.json.tmp-a0a0a0a0a0a0", "torn");
    // A folder and a link with our names are not files we made.
    std::filesystem::create_directory(dir / ".folder.tmp-0123456789ab");
    // The name fits the pattern, so only the entry's type protects it. It points at store.json,
    // whose contents are checked at the end in case the link was followed.
    std::filesystem::create_symlink(dir / "store.json", dir / ".link.tmp-0123456789ab");

    const auto before = names_in(dir.path());
    const StaleTempFiles result = remove_stale_temp_files(dir.path(), c.name);
    EXPECT_TRUE(result.errors.empty());
    std::vector<std::string> removed;
    for (const auto& path : result.removed) {
      // Results are full paths inside the folder, not bare names.
      EXPECT_EQ(path.parent_path(), dir.path());
      removed.push_back(path.filename().string());
    }
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, c.removed);
    std::vector<std::string> expected;
    // What remains must be exactly what was there minus the expected removals. Where file names
    // are case-sensitive the folder starts with 12 entries (8 foreign, 2 torn, a folder and a
    // link), so 10 remain when every name is taken.
    std::set_difference(before.begin(), before.end(), c.removed.begin(), c.removed.end(),
                        std::back_inserter(expected));
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_EQ(read_text(dir / "store.json"), "x");
  }
}

TEST(StaleTempFiles, TheAtomicWritesOwnLeftoverIsFoundAndAMissingFolderGivesNothing) {
  TempDir dir;
  write_text(dir / "store.json", "old");
  CrashBeforeRenameOps crash;
  // Ties the two functions together: the leftover is named by the write itself, so a change to its
  // naming that the removal does not recognise fails here.
  ASSERT_FALSE(write_file_atomic(dir / "store.json", "new", crash).ok());
  ASSERT_EQ(entries_in(dir.path()), 2u) << "the crash left no temporary file to find";
  const StaleTempFiles result = remove_stale_temp_files(dir.path(), "store.json");
  ASSERT_EQ(result.removed.size(), 1u);
  EXPECT_TRUE(result.removed[0].filename().string().starts_with(".store.json.tmp-"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store.json"});
  EXPECT_EQ(read_text(dir / "store.json"), "old");

  const StaleTempFiles none = remove_stale_temp_files(dir / "missing");
  EXPECT_TRUE(none.removed.empty());
  EXPECT_TRUE(none.errors.empty());
}

// Files of other programs: the mode carries over, a link is replaced where it points, and each
// failing step is named by its code while the previous file survives.
TEST(ReplaceKeepingMode, KeepsModeAndLinksAndNamesTheFailingStep) {
  TempDir dir;
  const auto file = dir / "config.toml";
  ASSERT_TRUE(replace_file_keeping_mode(file, "one").ok());
  EXPECT_EQ(mode_of(file), 0600u);
  ::chmod(file.c_str(), 0644);
  // An existing file keeps its 0644, whereas the file created above started at 0600.
  ASSERT_TRUE(replace_file_keeping_mode(file, "two").ok());
  EXPECT_EQ(read_text(file), "two");
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(entries_in(dir.path()), 1u);

  write_text(dir / "config.toml.tmp", "stale");
  // The stale file is passed in the third argument and must be gone afterwards, taking the folder
  // from two entries back to one.
  ASSERT_TRUE(replace_file_keeping_mode(file, "three", {dir / "config.toml.tmp"}).ok());
  EXPECT_EQ(read_text(file), "three");
  EXPECT_EQ(entries_in(dir.path()), 1u);

  write_text(dir / "real" / "settings.json", "linked");
  std::filesystem::create_symlink(dir / "real" / "settings.json", dir / "settings.json");
  // Unlike write_file_atomic, which replaces a link at the target, this writes through to the
  // linked file and keeps the link.
  ASSERT_TRUE(replace_file_keeping_mode(dir / "settings.json", "through").ok());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "settings.json"));
  EXPECT_EQ(read_text(dir / "real" / "settings.json"), "through");

  using Step = FailingFileOps::Step;
  for (Step step : {Step::create, Step::write, Step::sync, Step::close, Step::rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    FailingFileOps ops(step);
    const auto written = replace_file_keeping_mode(file, "never", {}, ops);
    ASSERT_FALSE(written.ok());
    // Only a failed rename has its own code; create, write, sync and close all report
    // kReplaceWriteFailed.
    EXPECT_EQ(written.error().code,
              step == Step::rename ? kReplaceRenameFailed : kReplaceWriteFailed);
    EXPECT_FALSE(written.error().message.empty());
    EXPECT_EQ(read_text(file), "three");
    // The three entries are config.toml, the real folder and the settings.json link.
    EXPECT_EQ(entries_in(dir.path()), 3u) << "temporary file left behind";
  }
}

TEST(CreateFolders, MakesMissingOnesOwnerOnlyAndLeavesExistingOnes) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(create_folders(dir / "a/b/c").ok());
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b/c"), 0700u);
  // The parent was set to 0755 beforehand to show that only newly made folders become 0700.
  EXPECT_EQ(mode_of(dir.path()), 0755u);
  // Asking for a folder that already exists is a success, while a regular file in the middle of
  // the path, as below, is an error.
  ASSERT_TRUE(create_folders(dir / "a/b").ok());
  write_text(dir / "file", "x");
  EXPECT_FALSE(create_folders(dir / "file/sub").ok());
  EXPECT_TRUE(path_exists(dir / "file"));
  EXPECT_FALSE(path_exists(dir / "nothing"));
}

TEST(CorruptAside, RenamesWithTheMillisecondSuffix) {
  TempDir dir;
  write_text(dir / "index.json", "{trunc");
  // The caller supplies the time, and its digits become the suffix unchanged, which makes the new
  // name predictable.
  const auto moved = rename_aside_corrupt(dir / "index.json", 1'700'000'000'123);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->filename(), "index.json.corrupt-1700000000123");
  EXPECT_EQ(read_text(*moved), "{trunc");
  EXPECT_FALSE(std::filesystem::exists(dir / "index.json"));
  EXPECT_FALSE(rename_aside_corrupt(dir / "missing.json", 1).ok());
}

TEST(ReadFile, MissingIsNothingAndPresentIsItsBytes) {
  TempDir dir;
  auto missing = read_file(dir / "nope");
  ASSERT_TRUE(missing.ok());
  // A missing file is a successful result holding an empty optional, so callers can tell absence
  // from a failed read.
  EXPECT_FALSE(missing->has_value());
  // The explicit length keeps the zero byte; built from the literal alone, the string would stop
  // after "a".
  write_text(dir / "f", std::string("a\0b", 3));
  auto present = read_file(dir / "f");
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(**present, std::string("a\0b", 3));
}

TEST(ReadFile, AnythingButARegularFileIsRefusedWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "folder");
  write_text(dir / "regular", "r");
  std::filesystem::create_symlink(dir / "regular", dir / "link");
  // Shows that the check applies to what a link points at: this one is refused, while the link to
  // a regular file is read.
  std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");
  for (const char* name : {"fifo", "folder", "link-to-fifo"}) {
    // A FIFO without a writer would hold a blocking open for ever.
    const auto read = read_file(dir / name);
    ASSERT_FALSE(read.ok()) << name;
    EXPECT_EQ(read.error().code, kNotRegularFile) << name;
    EXPECT_EQ(read.error().message,
              "read " + (dir / name).string() + " failed: not a regular file");
  }
  EXPECT_EQ(read_file("/dev/null").error().code, kNotRegularFile);
  const auto linked = read_file(dir / "link");
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(**linked, "r");
}

TEST(ReplaceKeepingMode, LeavesAFifoAtTheTargetAlone) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "settings.json").c_str(), 0600), 0);
  const auto replaced = replace_file_keeping_mode(dir / "settings.json", "{}");
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().code, kReplaceWriteFailed);
  EXPECT_EQ(replaced.error().message, "not a regular file");
  // A rename over the target would have turned the FIFO into a regular file, so the refusal has to
  // come before it.
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "settings.json"));
}

TEST(DataFolder, LivesUnderHomeAndIsOwnerOnly) {
  TempDir dir;
  const char* old_home = std::getenv("HOME");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  const auto folder = ensure_data_folder();
  // HOME belongs to the whole process, so it is put back before any ASSERT can leave the test. An
  // unset variable is unset again rather than left empty.
  if (old_home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, dir.path() / ".quilltap");
  EXPECT_EQ(mode_of(*folder), 0700u);
}

TEST(DataFolder, ExistingLooseFolderIsTightened) {
  TempDir dir;
  std::filesystem::create_directory(dir / "data");
  ::chmod((dir / "data").c_str(), 0755);
  // Unlike create_folders, this tightens a folder that already exists, here from 0755 to 0700.
  ASSERT_TRUE(ensure_private_folder(dir / "data").ok());
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  write_text(dir / "plain", "x");
  // A regular file at the path is an error.
  EXPECT_FALSE(ensure_private_folder(dir / "plain").ok());
  // A shared sticky folder (what /tmp is) keeps its mode: a store file placed directly in it must
  // not lock other users out.
  std::filesystem::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 01777);
  ASSERT_TRUE(ensure_private_folder(dir / "shared").ok());
  EXPECT_EQ(mode_of(dir / "shared"), 01777u);
}

}  // namespace
}  // namespace quilltap::platform
