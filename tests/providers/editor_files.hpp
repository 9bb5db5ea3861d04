#pragma once

#include <sys/stat.h>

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

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// An invalid UTF-8 byte inside an otherwise well-formed text.
inline const std::string kInvalidUtf8 = "{\"env\": {\"A\": \"\xFF\"}}";
inline const std::string kBom = "\xEF\xBB\xBF";

}  // namespace quilltap::providers::testing
