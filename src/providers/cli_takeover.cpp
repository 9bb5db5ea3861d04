/*
 * Points CLI configuration files at a local proxy port and gives the earlier values back later.
 * Enable and release share one shape: take the CLI's editor lock, then the settings mutex, load
 * the files, edit them in memory while collecting the pending changes, and hand everything to
 * commit. The per-CLI differences sit behind CliRules, so the code here is the same for each CLI.
 * Moving and restoring are built from enable calls and take no editor lock themselves.
 */
#include "providers/cli_takeover.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "providers/cli_takeover/journal.hpp"
#include "providers/cli_takeover/rules.hpp"
#include "providers/cli_takeover/slots.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

// Enable, release and the status over the rules of each CLI (cli_takeover/rules), the key slots of
// its files (cli_takeover/slots) and the journal in takeover.json (cli_takeover/journal).
namespace quilltap::providers::cli_takeover {
namespace {

namespace fs = std::filesystem;
using config_files::display_path;
using records::cli_takeover::PendingValue;
using records::cli_takeover::TakenOverCli;
using records::cli_takeover::TakenValue;

constexpr log::Target kLog("quilltap_lib::services::cli_takeover");

// Whether a call writes its files or only makes every read and check of them.
enum class Mode { kWrite, kCheck };

// Enable under the CLI's editor lock. Every value it sets is recorded with what was there
// before: the record's own previous value while the file still holds what takeover wrote, none
// for a value an earlier version of takeover wrote (the Codex key that version kept aside
// excepted), else the file's value.
Result<void> enable_locked(const TakeoverFiles& files, const CliRules& rules, std::uint16_t port,
                           Mode mode) {
  // A check must not create anything, so the folders are made only in write mode. A null
  // made_first means the CLI needs none.
  if (rules.made_first != nullptr && mode == Mode::kWrite) {
    if (auto made = platform::create_folders(rules.made_first(files.home)); !made) {
      return make_error("create", made.error().message);
    }
  }
  // The editor locks differ per CLI but takeover.json is shared, so this mutex is held from
  // reading it until commit returns. It is taken after the editor lock; another order elsewhere
  // could deadlock.
  std::lock_guard guard(settings_mutex());
  // Writing first settles a change left half done, so the slots read below are not those of an
  // interrupted call. A check only loads, as settling may write.
  auto stored = mode == Mode::kWrite ? settled_settings(files) : load_settings(files.settings);
  const std::string placeholder = stored.value.placeholder_key;
  // These are copies in memory: put edits them, and an error before commit discards them with the
  // CLI's files untouched.
  std::vector<CliFile> loaded = load_cli_files(rules, files.home);
  auto wanted = rules.wanted(loaded, port, placeholder);
  if (!wanted) {
    return wanted.error();
  }
  const TakenOverCli* record = record_of(stored.value, rules);
  TakenOverCli next{std::string(rules.id), port, {}};
  std::vector<PendingValue> changes;
  for (const Wanted& w : *wanted) {
    // A rule may only ask for files that are among the loaded ones, since the result is used
    // without a null test.
    CliFile& file = *file_named(loaded, w.file);
    // Taken before put changes the slot, because both the record and the pending change need the
    // old state.
    const Slot now = slot_of(file, w.key);
    // Starts out as "nothing was there before", which a release answers by removing the key.
    TakenValue taken{w.file, w.key, false, nullptr, w.value};
    const TakenValue* earlier = nullptr;
    if (record != nullptr) {
      for (const TakenValue& v : record->values) {
        if (v.file == w.file && v.key == w.key) {
          earlier = &v;
        }
      }
    }
    // Keeps the user's value across repeated enables. If the user had URL X and takeover wrote
    // port 8080, enabling on 9090 finds the 8080 URL still in place and carries X over, instead of
    // recording the 8080 URL as the user's. Had the user meanwhile set Y, this test fails and Y is
    // judged as a new previous value.
    if (earlier != nullptr && holds(now, earlier->written)) {
      taken.had_previous = earlier->had_previous;
      taken.previous = earlier->previous;
    } else if (rules.unrecorded(loaded, w.key, now, placeholder)) {
      // The value now in the file came from takeover, so it is not recorded as the user's; only
      // the Codex key kept aside can supply a previous value here.
      if (w.file == rules.kept_key_file && stored.value.codex_api_key) {
        taken.had_previous = true;
        taken.previous = *stored.value.codex_api_key;
      }
    } else if (!now.keepable) {
      // A value that could not be given back later stops the whole call, before commit has written
      // anything.
      return cannot_keep(w.key);
    } else if (now.present) {
      taken.had_previous = true;
      taken.previous = now.value;
    }
    // Holds the state just before this call, which undoing this one change needs. It can differ
    // from the record's previous value: on a repeated enable it is the old proxy URL, while the
    // record still names the user's.
    changes.push_back(pending_value(w.file, w.key, now, w.value));
    if (auto r = put(file, w.key, w.value); !r) {
      return r.error();
    }
    next.values.push_back(std::move(taken));
  }
  // Placed after the loop so that a check also meets the errors of wanted, the slots and put.
  if (mode == Mode::kCheck) {
    return {};
  }
  return commit(files, rules, loaded, stored, std::move(changes),
                with_record(stored.value, rules, std::move(next)));
}

// ---- release --------------------------------------------------------------------------------

// Release under the CLI's editor lock: each recorded value that the file still holds as
// takeover wrote it gets back what was there before (absent: removed); a value the user
// changed since stays. A file that cannot be read or parsed has nothing to give back.
Result<void> release_locked(const TakeoverFiles& files, const CliRules& rules, std::uint16_t port) {
  std::lock_guard guard(settings_mutex());
  auto stored = settled_settings(files);
  std::vector<CliFile> loaded = load_cli_files(rules, files.home);
  // A config.toml that does not parse stops the release: what takeover set in it could not be
  // given back, and the other files would be released without it.
  for (const CliFile& file : loaded) {
    // Only a parse failure stops the call here. A file with another error is passed over in the
    // loop below.
    if (file.is_toml && file.error && file.error->code == kCodeToml) {
      return make_error(kCodeToml, "codex config.toml parse failed");
    }
  }
  std::vector<PendingValue> changes;
  if (const TakenOverCli* record = record_of(stored.value, rules)) {
    for (const TakenValue& value : record->values) {
      CliFile* file = file_named(loaded, value.file);
      if (file == nullptr || !file->usable()) {
        continue;
      }
      const Slot now = slot_of(*file, value.key);
      // The user or another tool has changed this value since, so it stays and no change is noted.
      if (!holds(now, value.written)) {
        continue;
      }
      // An empty optional makes put remove the key, which differs from a recorded previous value
      // of JSON null.
      const auto previous =
          value.had_previous ? std::optional<json::Value>(value.previous) : std::nullopt;
      changes.push_back(pending_value(value.file, value.key, now, previous));
      if (auto r = put(*file, value.key, previous); !r) {
        return r;
      }
    }
  } else {
    // Handed to the CLI's own rules, which pick the entries to release when no record exists. Each
    // call notes the pending change before it edits the slot; the other order would note the new
    // value as the old one. A value passed in is put in place, an empty one removes the key.
    const ReleaseStep remove = [&](CliFile& file, const Key& key,
                                   std::optional<json::Value> value) -> Result<void> {
      changes.push_back(pending_value(file.name, key, slot_of(file, key), value));
      return put(file, key, value);
    };
    if (auto r = rules.release_unrecorded(loaded, port, stored.value, remove); !r) {
      return r;
    }
  }
  // The empty record drops this CLI's entry from takeover.json in the same commit that gives its
  // values back.
  return commit(files, rules, loaded, stored, std::move(changes),
                with_record(stored.value, rules, std::nullopt));
}

Result<void> run_enable(const TakeoverFiles& files, const CliRules& rules, std::uint16_t port,
                        Mode mode) {
  // Tested before the lock is asked for: TakeoverFiles carries locks for Claude Code, Codex and Pi
  // only.
  if (!rules.supported()) {
    return unsupported(rules);
  }
  return rules.lock(files).with([&] { return enable_locked(files, rules, port, mode); });
}

}  // namespace

std::optional<TakeoverCli> parse_takeover_cli(std::string_view name) {
  // The status id is the underscore form; the other two spellings are accepted as input only.
  if (name == "claudeCode" || name == "claude-code" || name == "claude_code") {
    return TakeoverCli::kClaudeCode;
  }
  if (name == "codex") {
    return TakeoverCli::kCodex;
  }
  if (name == "opencode") {
    return TakeoverCli::kOpenCode;
  }
  if (name == "pi") {
    return TakeoverCli::kPi;
  }
  return std::nullopt;
}

std::string_view takeover_cli_id(TakeoverCli cli) { return rules_of(cli).id; }
std::string_view takeover_cli_name(TakeoverCli cli) { return rules_of(cli).name; }

fs::path takeover_paths(TakeoverCli cli, const fs::path& home) {
  return rules_of(cli).status_file(home);
}

std::string takeover_proxy_url(TakeoverCli cli, std::uint16_t port) {
  const std::string_view path = rules_of(cli).proxy_path;
  return path.empty() ? std::string() : fmt::format("http://127.0.0.1:{}{}", port, path);
}

fs::path takeover_settings_location(const fs::path& data_folder) {
  return data_folder / "takeover.json";
}

TakeoverFiles user_takeover_files(fs::path home, fs::path settings) {
  // Filled by position, so the order must follow the fields of TakeoverFiles. The file operations,
  // clock and locks are bound as references.
  return TakeoverFiles{std::move(home),
                       std::move(settings),
                       platform::process_environment().get("PATH").value_or(""),
                       platform::real_file_ops(),
                       util::system_clock(),
                       config_files::claude_config_lock(),
                       config_files::codex_config_lock(),
                       config_files::pi_config_lock()};
}

std::string takeover_placeholder_key(const fs::path& settings) {
  return load_settings(settings).value.placeholder_key;
}

Result<std::optional<json::Value>> read_takeover_json(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    return make_error(kCodeRead, bytes.error().message);
  }
  // A missing file is a success without a value, unlike the failed read above; blank text below is
  // treated the same way.
  if (!bytes->has_value()) {
    return std::optional<json::Value>();
  }
  const std::string& text = **bytes;
  if (!util::is_valid_utf8(text)) {
    return make_error(kCodeRead, fmt::format("read {} failed: stream did not contain valid UTF-8",
                                             display_path(path)));
  }
  if (util::trim(text).empty()) {
    return std::optional<json::Value>();
  }
  auto value = json::parse_value(text);
  if (!value) {
    return make_error(
        "json", fmt::format("{} is not valid JSON: {}", display_path(path), value.error().message));
  }
  return std::optional<json::Value>(std::move(value).value());
}

Result<void> write_takeover_file(const fs::path& path, std::string_view bytes,
                                 platform::FileOps& ops, bool holds_key) {
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) {
    if (auto made = platform::create_folders(path.parent_path()); !made) {
      return make_error("create", made.error().message);
    }
  }
  platform::ReplaceOptions options;
  options.owner_only = holds_key;
  auto written = platform::replace_file_keeping_mode(path, bytes, options, ops);
  if (!written) {
    return make_error("write",
                      fmt::format("write {}: {}", display_path(path), written.error().message));
  }
  config_files::log_if_narrowed(written.value());
  return {};
}

records::TakeoverStatusItem cli_takeover_status(const TakeoverFiles& files, TakeoverCli cli,
                                                std::uint16_t port) {
  const CliRules& rules = rules_of(cli);
  const fs::path config = rules.status_file(files.home);
  records::TakeoverStatusItem item;
  item.id = std::string(rules.id);
  item.name = std::string(rules.name);
  item.installed = platform::find_on_path(rules.program, files.search_path).has_value();
  item.supported = rules.supported();
  // A CLI whose rules have no active test always reads as not taken over, which also keeps it out
  // of moves and restores.
  item.active = rules.active != nullptr && rules.active(files, port);
  item.config_file = display_path(config);
  item.exists = platform::path_exists(config);
  return item;
}

records::TakeoverStatus takeover_status(const TakeoverFiles& files, std::uint16_t port) {
  records::TakeoverStatus status;
  for (const TakeoverCli cli : kTakeoverClis) {
    status.items.push_back(cli_takeover_status(files, cli, port));
  }
  status.proxy_port = port;
  return status;
}

Result<void> enable_cli_takeover(const TakeoverFiles& files, TakeoverCli cli, std::uint16_t port) {
  return run_enable(files, rules_of(cli), port, Mode::kWrite);
}

Result<void> check_cli_takeover(const TakeoverFiles& files, TakeoverCli cli, std::uint16_t port) {
  return run_enable(files, rules_of(cli), port, Mode::kCheck);
}

Result<void> disable_cli_takeover(const TakeoverFiles& files, TakeoverCli cli, std::uint16_t port) {
  const CliRules& rules = rules_of(cli);
  if (!rules.supported()) {
    return unsupported(rules);
  }
  return rules.lock(files).with([&] { return release_locked(files, rules, port); });
}

Result<void> move_cli_takeover(const TakeoverFiles& files, std::uint16_t from, std::uint16_t to) {
  if (from == to) {
    return {};
  }
  // The CLIs already on the new port, kept for the way back. Each enable undoes its own failure,
  // so the one that fails need not be in here: if Claude Code and Codex have moved and Pi fails,
  // the first two are enabled on `from` again and Pi's error is returned.
  std::vector<TakeoverCli> moved;
  for (const TakeoverCli cli : kTakeoverClis) {
    if (!rules_of(cli).supported() || !cli_takeover_status(files, cli, from).active) {
      continue;
    }
    if (auto r = enable_cli_takeover(files, cli, to); !r) {
      for (const TakeoverCli back : moved) {
        // A failed way back is only logged, and the loop goes on, so the caller still gets the
        // error that started it.
        if (auto undone = enable_cli_takeover(files, back, from); !undone) {
          kLog.warn("{} could not be pointed back at port {}: {}", takeover_cli_name(back), from,
                    undone.error().message);
        }
      }
      return r;
    }
    moved.push_back(cli);
  }
  return {};
}

void restore_cli_takeover(const TakeoverFiles& files, std::uint16_t port) {
  std::vector<TakenOverCli> records;
  {
    // The guard ends with this block because enable_cli_takeover takes the same mutex, and takes
    // it after the editor lock. The records are copied out so the loop can run without it.
    // Settling happens here even when no record needs a new port.
    std::lock_guard guard(settings_mutex());
    records = settled_settings(files).value.taken_over;
  }
  for (const TakenOverCli& record : records) {
    const CliRules* rules = rules_of_id(record.cli);
    // Activity is tested at the recorded port, not the new one: a CLI the user has since pointed
    // elsewhere is left alone. Ids without rules are skipped.
    if (rules == nullptr || record.port == port ||
        !cli_takeover_status(files, rules->cli, record.port).active) {
      continue;
    }
    if (auto moved = enable_cli_takeover(files, rules->cli, port); moved) {
      kLog.info("{} pointed at the model proxy on port {} (was {})", rules->name, port,
                record.port);
    } else {
      // A failure does not end the loop, so the remaining CLIs still get their turn.
      kLog.warn("{} still points at port {}: {}", rules->name, record.port, moved.error().message);
    }
  }
}

}  // namespace quilltap::providers::cli_takeover
