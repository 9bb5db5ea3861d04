#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "providers/cli_takeover.hpp"
#include "providers/cli_takeover/rules.hpp"
#include "providers/cli_takeover/slots.hpp"
#include "providers/store_file.hpp"
#include "records/stored_settings.hpp"
#include "util/result.hpp"

// takeover.json as takeover keeps it: the placeholder setting, a record per taken-over CLI, and
// the journal that makes each change of a CLI's files all or nothing. A change is written down
// as `pending` before the first file write and replaced by its result once every file is
// written; a failed write puts the files already written back (bytes and mode); a change a
// killed process left pending is undone before the next one reads the files.
namespace quilltap::providers::cli_takeover {

using TakeoverSettings = records::cli_takeover::Stored;

// takeover.json is shared by every CLI: its read-modify-write cycles run one at a time under
// this mutex (inside the editor's lock where both are held, never the other way round).
std::mutex& settings_mutex();

// takeover.json, its placeholder "quilltap-proxy" when it holds a blank one. An unreadable file
// reads as the defaults, `unusable` set (the next save moves it aside). Any thread.
store_file::Loaded<TakeoverSettings> load_settings(const std::filesystem::path& path);

// takeover.json with a change a killed process left pending undone first. Under
// settings_mutex().
store_file::Loaded<TakeoverSettings> settled_settings(const TakeoverFiles& files);

// The CLI's record in `settings`; nullptr when it has none.
const records::cli_takeover::TakenOverCli* record_of(const TakeoverSettings& settings,
                                                     const CliRules& rules);

// `settings` with the CLI's record replaced by `record` (nothing: removed). The key an earlier
// version kept aside for the CLI goes: it is in the record now, or back in its file.
TakeoverSettings with_record(TakeoverSettings settings, const CliRules& rules,
                             std::optional<records::cli_takeover::TakenOverCli> record);

// The journal's entry for one slot: what it held before (a value takeover could not put back
// counts as nothing) and what the change leaves there.
records::cli_takeover::PendingValue pending_value(const std::string& file, const Key& key,
                                                  const Slot& before,
                                                  const std::optional<json::Value>& after);

// Writes the changed files of one CLI, all or none: `changes` goes into takeover.json as the
// pending change before the first file, `after` replaces it once every file is written. When a
// write fails, the files already written get their previous bytes and mode back, takeover.json
// its previous content, and the write's error is returned. With no file changed, only `after`
// is saved (when it differs). Under the CLI's editor lock and settings_mutex().
Result<void> commit(const TakeoverFiles& files, const CliRules& rules,
                    const std::vector<CliFile>& loaded,
                    store_file::Loaded<TakeoverSettings>& stored,
                    std::vector<records::cli_takeover::PendingValue> changes,
                    const TakeoverSettings& after);

}  // namespace quilltap::providers::cli_takeover
