/*
 * Looks up and changes the working folder kept per agent, leaving locking, file writing and
 * rollback to the StoredFile it wraps. Lookups copy out of the record under the lock, and changes
 * edit the record in a step that the store then saves.
 */
#include "providers/workdir_prefs.hpp"

#include "platform/paths.hpp"

namespace quilltap::providers::workdir_prefs {
namespace {

constexpr log::Target kLog("quilltap_lib::providers::workdir_prefs");

}  // namespace

WorkdirPrefs::WorkdirPrefs(std::filesystem::path path, util::Clock& clock, platform::FileOps& ops)
    : file_(std::move(path), clock, ops, {"workdir prefs poisoned", kLog}) {}

std::optional<std::string> WorkdirPrefs::preferred_workdir(std::string_view agent_id) const {
  return file_.read([&](const Stored& stored) -> std::optional<std::string> {
    auto it = stored.workdirs.find(std::string(agent_id));
    if (it == stored.workdirs.end()) {
      return std::nullopt;
    }
    // Returned as a copy, since a reference into the map could dangle once the lock is released.
    return it->second;
  });
}

Result<void> WorkdirPrefs::set_preferred_workdir(std::string_view agent_id,
                                                 const std::optional<std::string>& path) {
  return file_.change([&](Stored& stored) {
    // An absent path and an empty one both remove the entry; erasing an unknown agent does nothing
    // to the map.
    if (path && !path->empty()) {
      stored.workdirs[std::string(agent_id)] = *path;
    } else {
      stored.workdirs.erase(std::string(agent_id));
    }
  });
}

Stored WorkdirPrefs::snapshot() const { return file_.snapshot(); }

}  // namespace quilltap::providers::workdir_prefs
