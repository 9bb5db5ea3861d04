#pragma once

#include <filesystem>
#include <optional>
#include <string>

// What the stores' tests check of a file beyond its bytes, in each system's own form.
namespace quilltap::testing_support {

// Whether this process runs under Wine.
bool under_wine();

#ifdef _WIN32
// The text form ("S-1-5-...") of a security identifier (a PSID), empty when it has none.
std::string sid_text(void* sid);
// The security identifier of the user this process runs as, in text form.
std::string current_user_sid();
#endif

// Expects `path` open to the current user alone. On POSIX its permission bits are exactly 0600
// (a file) or 0700 (a folder); on Windows its access list is protected and names only the user
// and SYSTEM. Wine keeps no access lists (it reads one back from the POSIX mode, open to
// everyone), so there the test is marked skipped with that reason and goes on with its checks.
void expect_owner_only_file(const std::filesystem::path& path);
void expect_owner_only_folder(const std::filesystem::path& path);

// Makes, at `path`, something that is no regular file: a FIFO on POSIX (which a blocking open
// would wait on for ever), a folder on Windows, whose file system has no FIFOs. Returns whether
// it was made.
bool make_non_regular_file(const std::filesystem::path& path);
// Whether `path` holds the kind make_non_regular_file makes.
bool is_made_non_regular_file(const std::filesystem::path& path);

// A file at `path` that is there but cannot be opened by anyone for as long as the object
// lives: on POSIX a link to itself (ELOOP, also for root); on Windows a file this object holds
// open without sharing, so every other open, rename or delete of it is a sharing violation.
class UnopenableFile {
 public:
  explicit UnopenableFile(const std::filesystem::path& path);
  ~UnopenableFile();
  UnopenableFile(const UnopenableFile&) = delete;
  UnopenableFile& operator=(const UnopenableFile&) = delete;

  bool made() const { return made_; }
  // Whether it is still what the constructor made (no one replaced or moved it).
  bool intact() const;

 private:
  std::filesystem::path path_;
  bool made_ = false;
  void* handle_ = nullptr;
};

// Points the home folder of this process (HOME; USERPROFILE on Windows) at `home` until the
// object goes, then gives back the previous value or its absence.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home);
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::filesystem::path::string_type> saved_;
};

}  // namespace quilltap::testing_support
