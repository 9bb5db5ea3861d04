/*
 * Carries a change to a CLI's config files through as one transaction, with the settings file as
 * its journal. `commit` saves the intended slot values as `pending`, writes the files, then saves
 * the final settings over the journal; a failure on the way runs `put_back` from the bytes held in
 * memory. `settled_settings` handles the other case, where the process died in between: it finds
 * `pending` on load and lets `undo_pending` reverse it slot by slot. Both keep `stored` in step
 * with the disk through `save_settings`, and both count on the caller holding the settings mutex.
 */
#include "providers/cli_takeover/journal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "json/record.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "providers/config_files.hpp"
#include "util/text.hpp"

namespace quilltap::providers::cli_takeover {
namespace {

namespace fs = std::filesystem;
using config_files::display_path;
using records::cli_takeover::PendingChange;
using records::cli_takeover::PendingValue;
using records::cli_takeover::TakenOverCli;

constexpr log::Target kLog("quilltap_lib::services::cli_takeover");

// Replaces takeover.json with `value`; on success `stored` holds it.
Result<void> save_settings(const TakeoverFiles& files, store_file::Loaded<TakeoverSettings>& stored,
                           const TakeoverSettings& value) {
  if (!store_file::save(files.settings, json::write_pretty(value), stored.unusable, files.clock,
                        files.ops, kLog)) {
    return make_error("write", fmt::format("write {}: not saved", display_path(files.settings)));
  }
  // The content is already saved at this point, so a failure to narrow the permissions is logged
  // and the save still counts as done.
  if (auto restricted = platform::restrict_to_owner(files.settings); !restricted) {
    kLog.warn("{}", restricted.error().message);
  }
  stored.value = value;
  return {};
}

// `put` takes an empty optional as "remove the slot", so a value that had no usable predecessor is
// deleted on undo instead of being set to null.
std::optional<json::Value> before_of(const PendingValue& v) {
  return v.had_before ? std::optional<json::Value>(v.before) : std::nullopt;
}

// Puts back the previous bytes and mode of each file (a file that did not exist goes again),
// the last written first. False when one could not be put back.
bool put_back(const TakeoverFiles& files, const std::vector<const CliFile*>& written) {
  bool all = true;
  // One file that fails does not stop the loop: the rest are still restored, and the false result
  // tells `commit` to leave the journal in place.
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    const CliFile& file = **it;
    std::error_code ec;
    if (!file.bytes) {
      fs::remove(file.path, ec);
    } else if (auto restored =
                   platform::replace_file_keeping_mode(file.path, *file.bytes, {}, files.ops);
               !restored) {
      ec = std::make_error_code(std::errc::io_error);
    } else if (file.mode) {
      // The mode is set only after the bytes went back, and only when one was recorded on load.
      fs::permissions(file.path, *file.mode, ec);
    }
    if (ec) {
      kLog.warn("{} could not be put back after a failed takeover change; the next start does it",
                display_path(file.path));
      all = false;
    }
  }
  return all;
}

// Whether the change gives `file` one of the user's own keys back (anything but the
// placeholder): such a file is made owner-only as it is written.
bool gives_real_key(const CliRules& rules, const std::vector<PendingValue>& changes,
                    const std::string& file, const std::string& placeholder) {
  return std::any_of(changes.begin(), changes.end(), [&](const PendingValue& v) {
    // The test for an empty key has to come before `v.key.back()` below, which is undefined on an
    // empty vector.
    if (v.file != file || !v.has_after || !v.after.is_string() || v.key.empty()) {
      return false;
    }
    // Only the last key segment is compared, so the slot {"env", "ANTHROPIC_AUTH_TOKEN"} matches
    // the credential key "ANTHROPIC_AUTH_TOKEN" at whatever depth it sits.
    const std::string& name = v.key.back();
    const bool key_slot = std::find(rules.credential_keys.begin(), rules.credential_keys.end(),
                                    name) != rules.credential_keys.end();
    return key_slot && v.after.get_ref<const std::string&>() != placeholder;
  });
}

// Undoes the change a killed process left half done: each value that holds what the change
// was writing gets back what was there before. takeover.json forgets the change once every
// file is back. Under the settings mutex.
void undo_pending(const TakeoverFiles& files, store_file::Loaded<TakeoverSettings>& stored) {
  // A copy, because `save_settings` overwrites `stored.value` further down while `pending.cli` is
  // still needed for the log line.
  const PendingChange pending = *stored.value.pending;
  const CliRules* rules = rules_of_id(pending.cli);
  std::vector<CliFile> loaded;
  // An id that no rule knows loads no files, so each value below is skipped and the pending entry
  // is simply dropped.
  if (rules != nullptr) {
    loaded = load_cli_files(*rules, files.home);
  }
  for (const PendingValue& value : pending.values) {
    CliFile* file = file_named(loaded, value.file);
    if (file == nullptr || !file->usable()) {
      continue;
    }
    const Slot now = slot_of(*file, value.key);
    // A slot is reverted only while it still shows the change's own result: the written value, or
    // absence where the change was a removal. If the change was to turn A into B, a slot holding B
    // goes back to A; one holding A was never written, and one holding C was edited since, so both
    // stay.
    if (value.has_after ? holds(now, value.after) : !now.present) {
      if (auto r = put(*file, value.key, before_of(value)); !r) {
        kLog.warn("an interrupted takeover change of {} could not be undone: {}", value.file,
                  r.error().message);
      }
    }
  }
  bool all = true;
  for (const CliFile& file : loaded) {
    if (file.changed) {
      if (auto w = write_takeover_file(file.path, rendered(file), files.ops); !w) {
        kLog.warn("{}", w.error().message);
        all = false;
      }
    }
  }
  // With `pending` still in the settings file, the next `settled_settings` tries again. Slots
  // already reverted no longer match the change's result and are passed over then.
  if (!all) {
    return;
  }
  TakeoverSettings settled = stored.value;
  settled.pending.reset();
  if (save_settings(files, stored, settled)) {
    kLog.info("an interrupted takeover change of {} was undone", pending.cli);
  }
}

}  // namespace

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}

store_file::Loaded<TakeoverSettings> load_settings(const fs::path& path) {
  auto loaded = store_file::load<TakeoverSettings>(path);
  if (util::trim(loaded.value.placeholder_key).empty()) {
    loaded.value.placeholder_key = std::string(records::cli_takeover::kDefaultPlaceholderKey);
  }
  return loaded;
}

// The pointer goes into `settings.taken_over`, so it is good only while that vector lives and is
// not modified.
const TakenOverCli* record_of(const TakeoverSettings& settings, const CliRules& rules) {
  for (const TakenOverCli& record : settings.taken_over) {
    if (record.cli == rules.id) {
      return &record;
    }
  }
  return nullptr;
}

TakeoverSettings with_record(TakeoverSettings settings, const CliRules& rules,
                             std::optional<TakenOverCli> record) {
  // Erasing before adding keeps at most one record per CLI, even if the file held duplicates; a
  // replaced record moves to the end of the list.
  std::erase_if(settings.taken_over, [&](const TakenOverCli& r) { return r.cli == rules.id; });
  if (record) {
    settings.taken_over.push_back(std::move(*record));
  }
  if (!rules.kept_key_file.empty()) {
    settings.codex_api_key.reset();
  }
  return settings;
}

PendingValue pending_value(const std::string& file, const Key& key, const Slot& before,
                           const std::optional<json::Value>& after) {
  PendingValue out;
  out.file = file;
  out.key = key;
  // `had_before` false makes a later undo remove the slot, which is also the outcome for a value
  // that was present but not keepable.
  out.had_before = before.present && before.keepable;
  if (out.had_before) {
    out.before = before.value;
  }
  out.has_after = after.has_value();
  if (after) {
    out.after = *after;
  }
  return out;
}

Result<void> commit(const TakeoverFiles& files, const CliRules& rules,
                    const std::vector<CliFile>& loaded,
                    store_file::Loaded<TakeoverSettings>& stored, std::vector<PendingValue> changes,
                    const TakeoverSettings& after) {
  const bool any =
      std::any_of(loaded.begin(), loaded.end(), [](const CliFile& f) { return f.changed; });
  if (!any) {
    return after == stored.value && !stored.unusable ? Result<void>()
                                                     : save_settings(files, stored, after);
  }
  // A copy is needed: the journal save replaces `stored.value`, and this is what `undo` writes
  // back.
  const TakeoverSettings before = stored.value;
  std::vector<bool> holds_key;
  // Worked out before `changes` is moved into the journal below. Unchanged files get an entry too,
  // so that `holds_key[i]` lines up with `loaded[i]`.
  for (const CliFile& file : loaded) {
    holds_key.push_back(gives_real_key(rules, changes, file.name, before.placeholder_key));
  }
  TakeoverSettings journal = before;
  journal.pending = PendingChange{std::string(rules.id), std::move(changes)};
  // If the journal cannot be saved, the function returns before any CLI file is touched, so there
  // is nothing to undo.
  if (auto saved = save_settings(files, stored, journal); !saved) {
    return saved.error();
  }
  std::vector<const CliFile*> written;
  const auto undo = [&](const Error& error) -> Result<void> {
    // The old settings return only when each written file was restored. Otherwise `pending` stays
    // on disk, and the next `settled_settings` finishes the job.
    if (put_back(files, written)) {
      (void)save_settings(files, stored, before);
    }
    return error;
  };
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    const CliFile& file = loaded[i];
    if (!file.changed) {
      continue;
    }
    if (auto w = write_takeover_file(file.path, rendered(file), files.ops, holds_key[i]); !w) {
      return undo(w.error());
    }
    written.push_back(&file);
  }
  // This save replaces the journal whole, which is what ends the transaction, so `after` must not
  // carry a `pending` of its own. If it fails, the files are rolled back even though each was
  // written.
  if (auto saved = save_settings(files, stored, after); !saved) {
    return undo(saved.error());
  }
  return {};
}

store_file::Loaded<TakeoverSettings> settled_settings(const TakeoverFiles& files) {
  auto stored = load_settings(files.settings);
  if (stored.value.pending) {
    undo_pending(files, stored);
  }
  return stored;
}

}  // namespace quilltap::providers::cli_takeover
