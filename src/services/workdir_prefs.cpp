/*
 * Remembers one working folder per agent in a map that is loaded once, at construction, and
 * written back whole on each change. Lookups, changes and saves run inside state_.with, and
 * callers receive copies, not references into the map.
 */
#include "services/workdir_prefs.hpp"

#include "platform/paths.hpp"
#include "services/store_file.hpp"

namespace quilltap::services::workdir_prefs {
namespace {

constexpr log::Target kLog("quilltap_lib::services::workdir_prefs");

}  // namespace

WorkdirPrefs::WorkdirPrefs(std::filesystem::path path, util::Clock& clock, platform::FileOps& ops)
    : path_(std::move(path)), clock_(clock), ops_(ops), state_("workdir prefs poisoned") {
  auto loaded = store_file::load<Stored>(path_);
  state_.with([&](State& state) {
    state.stored = std::move(loaded.value);
    state.file_unparsable = loaded.unusable;
  });
}

std::optional<std::string> WorkdirPrefs::preferred_workdir(std::string_view agent_id) const {
  // The return type is spelled out because std::nullopt and a std::string would otherwise deduce
  // two different types.
  return state_.with([&](const State& state) -> std::optional<std::string> {
    auto it = state.stored.workdirs.find(std::string(agent_id));
    if (it == state.stored.workdirs.end()) {
      return std::nullopt;
    }
    return it->second;
  });
}

void WorkdirPrefs::set_preferred_workdir(std::string_view agent_id,
                                         const std::optional<std::string>& path) {
  state_.with([&](State& state) {
    // An absent or empty path removes the entry, so this method never stores an empty folder. The
    // path itself is not checked.
    if (path && !path->empty()) {
      state.stored.workdirs[std::string(agent_id)] = *path;
    } else {
      state.stored.workdirs.erase(std::string(agent_id));
    }
    // Runs even when nothing was erased. A failed write is only logged, so memory keeps the change
    // and the next save writes it again.
    save_locked(state);
  });
}

Stored WorkdirPrefs::snapshot() const {
  return state_.with([](const State& state) { return state.stored; });
}

void WorkdirPrefs::save_locked(State& state) {
  store_file::save(path_, json::write_pretty(state.stored), state.file_unparsable, clock_, ops_,
                   kLog);
}

std::shared_ptr<WorkdirPrefs> open_workdir_prefs(util::Clock& clock) {
  return std::make_shared<WorkdirPrefs>(platform::data_folder() / "workdirs.json", clock);
}

}  // namespace quilltap::services::workdir_prefs
