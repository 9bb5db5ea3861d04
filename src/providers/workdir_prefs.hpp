#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "providers/store_file.hpp"
#include "records/stored_settings.hpp"
#include "util/clock.hpp"

// The working folder of each agent, kept in workdirs.json. Paths are stored exactly as given.
namespace quilltap::providers::workdir_prefs {

// The file's record.
using Stored = records::workdir_prefs::Stored;

class WorkdirPrefs {
 public:
  WorkdirPrefs(std::filesystem::path path, util::Clock& clock,
               platform::FileOps& ops = platform::real_file_ops());

  // Any thread; as ModelPrefs, with the poison message "workdir prefs poisoned".
  std::optional<std::string> preferred_workdir(std::string_view agent_id) const;
  // A non-empty path sets the agent's folder, else removes it. Always rewrites workdirs.json.
  // A failed write fails the call (kCodeSaveFailed) and changes nothing.
  Result<void> set_preferred_workdir(std::string_view agent_id,
                                     const std::optional<std::string>& path);
  Stored snapshot() const;

 private:
  store_file::StoredFile<Stored> file_;
};

}  // namespace quilltap::providers::workdir_prefs
