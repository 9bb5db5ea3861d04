/*
 * These tests cover the device identity kept in device.json: an id and a creation time that are
 * read back on later starts, or made anew when the file is missing or unusable. A broken file is
 * renamed with the clock's milliseconds as a suffix, while one that cannot be opened stays where
 * it is. Saving writes a temporary file and links it into place, with a direct write as the
 * fallback. Real files in a temporary folder are used, a fake clock fixes times and names, and a
 * scripted set of file steps forces failures and races.
 */
#include "presence/device_identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fakes/fake_clock.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::presence::device_identity {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// This is the form of newly made ids only; an id read from a stored file is kept even when it does
// not match.
const std::regex kDeviceId("qt_win_[0-9a-f]{8}");
// The whole text must match, so a trailing newline or another key order fails. The two groups
// capture the id and the creation time.
const std::regex kPrettyFile(
    "\\{\n  \"device_id\": \"(qt_win_[0-9a-f]{8})\",\n  \"created_at\": \"([^\"]+)\"\n\\}");

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// Comparing the whole folder also reveals leftover temporary files.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// device.json holds `identity` in the exact pretty form, owner-only.
void expect_stored(const fs::path& folder, const DeviceIdentity& identity) {
  const std::string text = read_text(folder / "device.json");
  std::smatch match;
  // A failed ASSERT leaves only this helper; the calling test carries on with its own checks.
  ASSERT_TRUE(std::regex_match(text, match, kPrettyFile)) << text;
  EXPECT_EQ(match[1], identity.device_id);
  EXPECT_EQ(match[2], identity.created_at);
  testing_support::expect_owner_only_file(folder / "device.json");
}

TEST(DeviceIdentity, MissingFileIsCreatedInThePrettyForm) {
  TempDir home;
  const auto folder = home.path() / ".quilltap";
  // The last three digits are milliseconds and appear as `.123` in the creation time; a whole
  // second, as in the table test below, is written without a fraction.
  fakes::FakeClock clock(1'765'800'000'123);
  const DeviceIdentity identity = load_or_create_device_identity(folder, clock);
  EXPECT_TRUE(std::regex_match(identity.device_id, kDeviceId)) << identity.device_id;
  EXPECT_EQ(identity.created_at, "2025-12-15T12:00:00.123+00:00");
  expect_stored(folder, identity);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"device.json"});
  testing_support::expect_owner_only_folder(folder);
  // The next start reads it back.
  clock.advance(std::chrono::seconds(5));
  // The clock has moved by five seconds, so an identity made anew would carry another time and
  // fail the comparison.
  EXPECT_EQ(load_or_create_device_identity(folder, clock), identity);
}

TEST(DeviceIdentity, StoredFilesTable) {
  struct Case {
    const char* what;
    std::string contents;
    // Nothing: the file is set aside and replaced by a new identity.
    std::optional<DeviceIdentity> kept;
  };
  // A file is kept if it yields both values, whatever its layout, extra keys or id form, and then
  // its bytes are left untouched. A byte-order mark, a repeated key, a missing key or invalid
  // UTF-8 makes it unusable as a whole; nothing is salvaged from it.
  const Case cases[] = {
      {"extra keys and another layout",
       "{\"created_at\":\"2024-01-02T03:04:05+00:00\",\"x\":[1,2],\"device_id\":\"qt_win_abc\"}\n",
       DeviceIdentity{"qt_win_abc", "2024-01-02T03:04:05+00:00"}},
      {"the array form", "[\"qt_win_0000aaaa\", \"2024-01-02T03:04:05Z\"]",
       DeviceIdentity{"qt_win_0000aaaa", "2024-01-02T03:04:05Z"}},
      {"byte-order mark",
       "\xEF\xBB\xBF{\"device_id\": \"qt_win_abc\", \"created_at\": \"2024-01-02T03:04:05+00:00\"}",
       std::nullopt},
      {"invalid JSON", "{\"device_id\": \"qt_win_abc\",", std::nullopt},
      {"one key only", "{\"device_id\": \"qt_win_abc\"}", std::nullopt},
      {"a repeated key",
       "{\"device_id\": \"a\", \"device_id\": \"b\", \"created_at\": \"2024-01-02T03:04:05Z\"}",
       std::nullopt},
      {"invalid UTF-8", "{\"device_id\": \"qt\xff\", \"created_at\": \"x\"}", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const auto folder = home.path() / ".quilltap";
    write_text(folder / "device.json", c.contents);
    fakes::FakeClock clock(1'765'800'000'000);
    const DeviceIdentity identity = load_or_create_device_identity(folder, clock);
    if (c.kept) {
      EXPECT_EQ(identity, *c.kept);
      EXPECT_EQ(read_text(folder / "device.json"), c.contents);
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"device.json"});
    } else {
      EXPECT_TRUE(std::regex_match(identity.device_id, kDeviceId));
      EXPECT_EQ(identity.created_at, "2025-12-15T12:00:00+00:00");
      expect_stored(folder, identity);
      // The suffix is the fake clock's time in milliseconds, which makes the name predictable. The
      // old contents must survive there byte for byte.
      EXPECT_EQ(names_in(folder),
                (std::vector<std::string>{"device.json", "device.json.corrupt-1765800000000"}));
      EXPECT_EQ(read_text(folder / "device.json.corrupt-1765800000000"), c.contents);
    }
  }
}

// The real file steps, with the write or the link replaced.
class ScriptedLinkOps final : public platform::LinkFileOps {
 public:
  // An empty hook means the real step runs. A set hook replaces it and returns an errno value, as
  // ENOSPC and EPERM do in the tests.
  std::function<int(const fs::path&, std::string_view)> on_write;
  std::function<int(const fs::path&, const fs::path&)> on_link;

  int write_synced(const fs::path& p, std::string_view bytes) override {
    return on_write ? on_write(p, bytes) : platform::real_link_file_ops().write_synced(p, bytes);
  }
  int link(const fs::path& from, const fs::path& to) override {
    return on_link ? on_link(from, to) : platform::real_link_file_ops().link(from, to);
  }
  // Removal is always real, so the clean-up of temporary files can be observed in the folder.
  int remove(const fs::path& p) override { return platform::real_link_file_ops().remove(p); }
};

TEST(DeviceIdentity, TemporaryFileFailureWritesTheFileDirectly) {
  TempDir home;
  ScriptedLinkOps ops;
  ops.on_write = [](const fs::path& p, std::string_view bytes) {
    // A short write before the failure, as a full disk would leave it.
    platform::real_link_file_ops().write_synced(p, bytes.substr(0, 5));
    return ENOSPC;
  };
  fakes::FakeClock clock;
  const auto identity = load_or_create_device_identity(home.path(), clock, ops);
  expect_stored(home.path(), identity);
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"device.json"});
}

TEST(DeviceIdentity, NoHardLinksFallsBackToTheDirectWrite) {
  TempDir home;
  ScriptedLinkOps ops;
  // The temporary file is written in full here and only the link fails, as on a file system
  // without hard links.
  ops.on_link = [](const fs::path&, const fs::path&) { return EPERM; };
  fakes::FakeClock clock;
  const auto identity = load_or_create_device_identity(home.path(), clock, ops);
  expect_stored(home.path(), identity);
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"device.json"});
}

TEST(DeviceIdentity, AnotherProcessThatLinksFirstWins) {
  TempDir home;
  const std::string theirs =
      "{\n  \"device_id\": \"qt_win_0ther000\",\n  \"created_at\": "
      "\"2024-01-02T03:04:05+00:00\"\n}";
  ScriptedLinkOps ops;
  ops.on_link = [&](const fs::path& from, const fs::path& to) {
    // Writing the other file just before the real link recreates the race: the name was free when
    // the load began but is taken when the link is tried. The link does not replace an existing
    // file, so the loser must read and return the winner's identity and remove its own temporary
    // file.
    write_text(to, theirs);
    return platform::real_link_file_ops().link(from, to);
  };
  fakes::FakeClock clock;
  const auto identity = load_or_create_device_identity(home.path(), clock, ops);
  EXPECT_EQ(identity, (DeviceIdentity{"qt_win_0ther000", "2024-01-02T03:04:05+00:00"}));
  EXPECT_EQ(read_text(home.path() / "device.json"), theirs);
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"device.json"});
}

TEST(DeviceIdentity, UnreadableFileInTheWayOfTheLinkIsSetAsideAndReplaced) {
  TempDir home;
  ScriptedLinkOps ops;
  ops.on_link = [&](const fs::path& from, const fs::path& to) {
    // The hook plants this cut-off text before every link, so a link made through it always finds
    // the name taken. The new identity must therefore reach device.json another way, after the
    // fragment has been moved aside.
    write_text(to, "{\"device_id\":");
    return platform::real_link_file_ops().link(from, to);
  };
  fakes::FakeClock clock(1'765'800'000'000);
  const auto identity = load_or_create_device_identity(home.path(), clock, ops);
  expect_stored(home.path(), identity);
  EXPECT_EQ(names_in(home.path()),
            (std::vector<std::string>{"device.json", "device.json.corrupt-1765800000000"}));
}

TEST(DeviceIdentity, AFileThatExistsButCannotBeReadIsNeverWrittenOver) {
  TempDir home;
  const testing_support::UnopenableFile unopenable(home.path() / "device.json");
  ASSERT_TRUE(unopenable.made());
  fakes::FakeClock clock;
  // The caller still gets a usable identity, but it lives only in memory: the file may hold a good
  // identity, so it is neither renamed nor replaced. The `unreadable` text names the file so that
  // the problem can be reported.
  const auto loaded = load_device_identity(home.path(), clock);
  EXPECT_TRUE(std::regex_match(loaded.identity.device_id, kDeviceId));
  ASSERT_TRUE(loaded.unreadable.has_value());
  EXPECT_NE(loaded.unreadable->find("device.json"), std::string::npos);
  EXPECT_TRUE(unopenable.intact());
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"device.json"});
}

TEST(DeviceIdentity, AFifoIsSetAsideAndReplaced) {
  TempDir home;
  // Something that is not a regular file holds no identity to protect, so it is moved aside like
  // broken contents and neither problem field is set.
  ASSERT_TRUE(testing_support::make_non_regular_file(home.path() / "device.json"));
  fakes::FakeClock clock(1'765'800'000'000);
  const auto loaded = load_device_identity(home.path(), clock);
  EXPECT_EQ(loaded.unreadable, std::nullopt);
  EXPECT_EQ(loaded.not_saved, std::nullopt);
  expect_stored(home.path(), loaded.identity);
  EXPECT_TRUE(
      testing_support::is_made_non_regular_file(home.path() / "device.json.corrupt-1765800000000"));
}

TEST(DeviceIdentity, UnwritableFolderStillGivesAnIdentity) {
  TempDir home;
  // A regular file where the data folder should be: nothing can be created inside.
  write_text(home.path() / "blocked", "x");
  fakes::FakeClock clock;
  // The folder path names a regular file, so there is no stored identity to read and no place to
  // save one. That counts as not saved rather than unreadable, and the identity is still returned.
  const auto loaded = load_device_identity(home.path() / "blocked", clock);
  EXPECT_TRUE(std::regex_match(loaded.identity.device_id, kDeviceId));
  EXPECT_EQ(loaded.unreadable, std::nullopt);
  EXPECT_TRUE(loaded.not_saved.has_value());
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"blocked"});
}

}  // namespace
}  // namespace quilltap::presence::device_identity
