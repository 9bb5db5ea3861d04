#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <optional>
#include <string>

#include "fakes/failing_file_ops.hpp"
#include "providers/config_files.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::providers::testing {

// One editor's world: a home folder of its own, a lock of its own (so a poisoned lock stays in
// its test), the real file operations with a step that can be made to fail.
struct EditorWorld {
  testing_support::TempDir dir;
  config_files::ConfigLock lock;
  fakes::FailingFileOps ops;
  config_files::EditorFiles files{config_files::AgentConfigPlace{dir.path() / "home", std::nullopt},
                                  lock, ops};

  std::filesystem::path home() const { return dir.path() / "home"; }
};

// A file's content, or nothing when it does not exist.
inline std::optional<std::string> content(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) {
    return std::nullopt;
  }
  return testing_support::read_text(path);
}

#ifndef _WIN32
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}
#endif

// What a test that checks permission bits says on Windows, where a file has no mode: the
// owner-only access list of a new file is checked by the Win32 platform's own tests.
inline constexpr const char* kNoModesOnWindows =
    "file modes are POSIX; Win32Paths.PrivateFolderAndOwnerOnlyFileAreTheUserAndSystemAlone "
    "checks the owner-only access list";
// And one that makes symbolic links.
inline constexpr const char* kNoLinksOnWindows =
    "symbolic links: MinGW's std::filesystem cannot make them (create_symlink: Function not "
    "implemented), and Windows gives the right to make one to administrators alone";

// An invalid UTF-8 byte inside an otherwise well-formed text.
inline const std::string kInvalidUtf8 = "{\"env\": {\"A\": \"\xFF\"}}";
inline const std::string kBom = "\xEF\xBB\xBF";

}  // namespace quilltap::providers::testing
