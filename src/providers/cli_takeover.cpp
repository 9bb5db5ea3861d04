#include "providers/cli_takeover.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "log/log.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "providers/store_file.hpp"
#include "records/stored_settings.hpp"
#include "toml/document.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quilltap::providers::cli_takeover {
namespace {

namespace fs = std::filesystem;
using config_files::display_path;
using TakeoverSettings = records::cli_takeover::Stored;

constexpr log::Target kLog("quilltap_lib::services::cli_takeover");

constexpr std::string_view kClaudeUrlKey = "ANTHROPIC_BASE_URL";
constexpr std::string_view kClaudeTokenKey = "ANTHROPIC_AUTH_TOKEN";
constexpr std::string_view kCodexKey = "OPENAI_API_KEY";
const std::string kActive = "model_provider";
const std::string kProviders = "model_providers";

// Whether a call writes its files or only makes every read and check of them.
enum class Mode { kWrite, kCheck };

using records::cli_takeover::PendingChange;
using records::cli_takeover::PendingValue;
using records::cli_takeover::TakenOverCli;
using records::cli_takeover::TakenValue;
using Key = std::vector<std::string>;

struct CliRow {
  std::string_view id;
  std::string_view name;
  std::string_view program;
  std::string_view proxy_path;  // empty: not supported
};

const CliRow& row(TakeoverCli cli) {
  static const std::array<CliRow, 4> rows = {{
      {"claude_code", "Claude Code", "claude", "/claude"},
      {"codex", "Codex", "codex", "/codex"},
      {"opencode", "OpenCode", "opencode", ""},
      {"pi", "pi", "pi", "/pi"},
  }};
  return rows[static_cast<std::size_t>(cli)];
}

std::optional<TakeoverCli> cli_of_id(std::string_view id) {
  for (const TakeoverCli cli : kTakeoverClis) {
    if (row(cli).id == id) {
      return cli;
    }
  }
  return std::nullopt;
}

fs::path claude_settings(const fs::path& home) { return home / ".claude" / "settings.json"; }
fs::path codex_folder(const fs::path& home) { return home / ".codex"; }
fs::path codex_config(const fs::path& home) { return codex_folder(home) / "config.toml"; }
fs::path codex_auth(const fs::path& home) { return codex_folder(home) / "auth.json"; }
fs::path pi_models(const fs::path& home) { return home / ".pi" / "agent" / "models.json"; }
fs::path pi_settings(const fs::path& home) { return home / ".pi" / "agent" / "settings.json"; }

Error unsupported(TakeoverCli cli) {
  return make_error("unsupported",
                    fmt::format("{} does not support takeover yet", takeover_cli_name(cli)));
}

bool is_string_equal(const json::Value& object, std::string_view key, std::string_view expected) {
  if (!object.is_object()) {
    return false;
  }
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// "http://127.0.0.1:<port>" and the CLI's path, whatever the port: the URLs earlier versions
// wrote without keeping a record of them.
bool is_proxy_url_of_any_port(TakeoverCli cli, std::string_view url) {
  constexpr std::string_view kStart = "http://127.0.0.1:";
  const std::string_view path = row(cli).proxy_path;
  if (!url.starts_with(kStart) || !url.ends_with(path) ||
      url.size() <= kStart.size() + path.size()) {
    return false;
  }
  const std::string_view digits =
      url.substr(kStart.size(), url.size() - kStart.size() - path.size());
  return digits.size() <= 5 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_proxy_url_value(TakeoverCli cli, const json::Value& value) {
  return value.is_string() && is_proxy_url_of_any_port(cli, value.get_ref<const std::string&>());
}

// ---- takeover.json ------------------------------------------------------------------------

// takeover.json is shared by every CLI: its read-modify-write cycles run one at a time (inside
// the editor's lock where both are held, never the other way round).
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

// Replaces takeover.json with `value`; on success `stored` holds it.
Result<void> save_settings(const TakeoverFiles& files, store_file::Loaded<TakeoverSettings>& stored,
                           const TakeoverSettings& value) {
  if (!store_file::save(files.settings, json::write_pretty(value), stored.unusable, files.clock,
                        files.ops, kLog)) {
    return make_error("write", fmt::format("write {}: not saved", display_path(files.settings)));
  }
  if (auto restricted = platform::restrict_to_owner(files.settings); !restricted) {
    kLog.warn("{}", restricted.error().message);
  }
  stored.value = value;
  return {};
}

const TakenOverCli* record_of(const TakeoverSettings& settings, TakeoverCli cli) {
  for (const TakenOverCli& record : settings.taken_over) {
    if (record.cli == row(cli).id) {
      return &record;
    }
  }
  return nullptr;
}

// `settings` with the CLI's record replaced by `record` (nothing: removed).
TakeoverSettings with_record(TakeoverSettings settings, TakeoverCli cli,
                             std::optional<TakenOverCli> record) {
  std::erase_if(settings.taken_over, [&](const TakenOverCli& r) { return r.cli == row(cli).id; });
  if (record) {
    settings.taken_over.push_back(std::move(*record));
  }
  if (cli == TakeoverCli::kCodex) {
    // The key earlier versions kept is now in the record, or back in auth.json.
    settings.codex_api_key.reset();
  }
  return settings;
}

// ---- the CLIs' files ------------------------------------------------------------------------

// What a key of a file holds: nothing, a value, or a value that takeover could not put back
// (in config.toml, anything but a string or a table of strings).
struct Slot {
  bool present = false;
  bool keepable = true;
  json::Value value;
};

bool holds(const Slot& slot, const json::Value& value) {
  return slot.present && slot.keepable && slot.value == value;
}

// One file of a CLI as a call sees it: its bytes and mode as read, and its parsed content
// with the call's edits.
struct CliFile {
  std::string name;
  fs::path path;
  bool is_toml = false;
  std::optional<Error> error;        // unreadable or unparsable; nothing is looked at
  std::optional<std::string> bytes;  // nothing: the file does not exist
  std::optional<fs::perms> mode;
  json::Value json = json::Value::object();  // JSON files: the root ({} for a missing file)
  std::optional<toml::Document> doc;         // config.toml
  bool changed = false;

  bool usable() const { return !error.has_value(); }
};

Error codex_edit_failed(const Error& error) {
  return make_error("toml",
                    fmt::format("codex config.toml could not be edited: {}", error.message));
}

// Reads and parses a file. A missing JSON file, or a blank one, reads as {}; a missing
// config.toml as an empty document.
CliFile load_file(std::string name, fs::path path, bool is_toml) {
  CliFile file;
  file.name = std::move(name);
  file.path = std::move(path);
  file.is_toml = is_toml;
  auto bytes = platform::read_file(file.path);
  if (!bytes) {
    file.error = make_error("read", bytes.error().message);
    return file;
  }
  file.bytes = std::move(*bytes);
  if (file.bytes) {
    std::error_code ignored;
    file.mode = fs::status(file.path, ignored).permissions() & fs::perms::mask;
    if (!util::is_valid_utf8(*file.bytes)) {
      file.error = make_error("read", fmt::format("read {} failed: stream did not contain "
                                                  "valid UTF-8",
                                                  display_path(file.path)));
      return file;
    }
  }
  const std::string text = file.bytes.value_or("");
  if (is_toml) {
    auto doc = toml::Document::parse(text);
    if (!doc) {
      file.error = make_error(
          "toml", fmt::format("codex config.toml parse failed: {}", doc.error().message));
      return file;
    }
    file.doc.emplace(std::move(doc).value());
    return file;
  }
  if (util::trim(text).empty()) {
    return file;
  }
  auto value = json::parse_value(text);
  if (!value) {
    file.error = make_error("json", fmt::format("{} is not valid JSON: {}", display_path(file.path),
                                                value.error().message));
    return file;
  }
  file.json = std::move(value).value();
  return file;
}

// The CLI's files in the order they are written: auth.json before config.toml, models.json
// before settings.json.
std::vector<CliFile> load_cli_files(const fs::path& home, TakeoverCli cli) {
  std::vector<CliFile> out;
  switch (cli) {
    case TakeoverCli::kClaudeCode:
      out.push_back(load_file("settings.json", claude_settings(home), false));
      break;
    case TakeoverCli::kCodex:
      out.push_back(load_file("auth.json", codex_auth(home), false));
      out.push_back(load_file("config.toml", codex_config(home), true));
      break;
    case TakeoverCli::kOpenCode:
      break;
    case TakeoverCli::kPi:
      out.push_back(load_file("models.json", pi_models(home), false));
      out.push_back(load_file("settings.json", pi_settings(home), false));
      break;
  }
  return out;
}

CliFile* file_named(std::vector<CliFile>& files, std::string_view name) {
  for (CliFile& file : files) {
    if (file.name == name) {
      return &file;
    }
  }
  return nullptr;
}

Slot toml_slot(const toml::Document& doc, const Key& key) {
  switch (doc.kind(key)) {
    case toml::Kind::kAbsent:
      return {};
    case toml::Kind::kString:
      return {true, true, *doc.string_at(key)};
    case toml::Kind::kTable:
    case toml::Kind::kInlineTable: {
      json::Value table = json::Value::object();
      for (const std::string& name : doc.keys(key)) {
        Key at = key;
        at.push_back(name);
        auto text = doc.string_at(at);
        if (!text) {
          return {true, false, {}};
        }
        table[name] = std::move(*text);
      }
      return {true, true, std::move(table)};
    }
    default:
      return {true, false, {}};
  }
}

Slot slot_of(const CliFile& file, const Key& key) {
  if (!file.usable()) {
    return {};
  }
  if (file.is_toml) {
    return toml_slot(*file.doc, key);
  }
  const json::Value* node = &file.json;
  for (const std::string& part : key) {
    if (!node->is_object()) {
      return {};
    }
    const auto it = node->find(part);
    if (it == node->end()) {
      return {};
    }
    node = &*it;
  }
  return {true, true, *node};
}

// A table's keys in the order takeover writes them: its own three first, then the others.
std::vector<std::string> table_key_order(const json::Value& table) {
  std::vector<std::string> order;
  for (const char* first : {"name", "base_url", "wire_api"}) {
    if (table.contains(first)) {
      order.emplace_back(first);
    }
  }
  for (const auto& [name, value] : table.items()) {
    if (std::find(order.begin(), order.end(), name) == order.end()) {
      order.push_back(name);
    }
  }
  return order;
}

Result<void> toml_put(toml::Document& doc, const Key& key,
                      const std::optional<json::Value>& value) {
  if (!value) {
    if (auto r = doc.remove(key); !r) {
      return codex_edit_failed(r.error());
    }
    return {};
  }
  if (value->is_string()) {
    if (auto r = doc.set_string(key, value->get_ref<const std::string&>()); !r) {
      return codex_edit_failed(r.error());
    }
    return {};
  }
  // A table of strings, replaced whole: keys an earlier table had do not survive.
  if (auto r = doc.remove(key); !r) {
    return codex_edit_failed(r.error());
  }
  if (auto r = doc.ensure_table(key); !r) {
    return codex_edit_failed(r.error());
  }
  for (const std::string& name : table_key_order(*value)) {
    Key at = key;
    at.push_back(name);
    const json::Value& item = value->at(name);
    if (!item.is_string()) {
      return make_error("toml", "codex config.toml could not be edited: not a string");
    }
    if (auto r = doc.set_string(at, item.get_ref<const std::string&>()); !r) {
      return codex_edit_failed(r.error());
    }
  }
  return {};
}

Result<void> json_put(json::Value& root, const Key& key, const std::optional<json::Value>& value) {
  json::Value* node = &root;
  for (std::size_t i = 0; i + 1 < key.size(); ++i) {
    if (!node->is_object()) {
      return make_error("invalid", fmt::format("{} is not an object", key[i]));
    }
    const auto it = node->find(key[i]);
    if (it == node->end()) {
      if (!value) {
        return {};
      }
      (*node)[key[i]] = json::Value::object();
    }
    node = &node->at(key[i]);
  }
  if (!node->is_object()) {
    return value ? make_error("invalid", "not an object") : Result<void>();
  }
  if (value) {
    (*node)[key.back()] = *value;
  } else {
    node->erase(key.back());
  }
  return {};
}

// Sets `key` to `value`, or removes it when there is none. A key that already holds it is no
// change.
Result<void> put(CliFile& file, const Key& key, const std::optional<json::Value>& value) {
  const Slot now = slot_of(file, key);
  if (value ? holds(now, *value) : !now.present) {
    return {};
  }
  auto r = file.is_toml ? toml_put(*file.doc, key, value) : json_put(file.json, key, value);
  if (r) {
    file.changed = true;
  }
  return r;
}

std::string rendered(const CliFile& file) {
  if (!file.is_toml) {
    return json::write_pretty(file.json);
  }
  std::string text = file.doc->text();
  // A table removed from the end of the document leaves the blank line that set it apart; a
  // file that did not end in a blank line before this call does not end in one after it.
  const std::string_view before = file.bytes ? std::string_view(*file.bytes) : "";
  for (const std::string_view blank : {std::string_view("\r\n\r\n"), std::string_view("\n\n")}) {
    if (!before.ends_with(blank)) {
      const std::size_t line_break = blank.size() / 2;
      while (text.ends_with(blank)) {
        text.resize(text.size() - line_break);
      }
    }
  }
  return text;
}

PendingValue pending_value(const std::string& file, const Key& key, const Slot& before,
                           const std::optional<json::Value>& after) {
  PendingValue out;
  out.file = file;
  out.key = key;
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

std::optional<json::Value> before_of(const PendingValue& v) {
  return v.had_before ? std::optional<json::Value>(v.before) : std::nullopt;
}

// Puts back the previous bytes and mode of each file (a file that did not exist goes again),
// the last written first. False when one could not be put back.
bool put_back(const TakeoverFiles& files, const std::vector<const CliFile*>& written) {
  bool all = true;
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
bool gives_real_key(const std::vector<PendingValue>& changes, const std::string& file,
                    const std::string& placeholder) {
  return std::any_of(changes.begin(), changes.end(), [&](const PendingValue& v) {
    if (v.file != file || !v.has_after || !v.after.is_string() || v.key.empty()) {
      return false;
    }
    const std::string& name = v.key.back();
    const bool key_slot = name == kClaudeTokenKey || name == kCodexKey || name == "apiKey";
    return key_slot && v.after.get_ref<const std::string&>() != placeholder;
  });
}

// Writes the changed files of one CLI, all or none. The change is written down in
// takeover.json (as pending) before the first file, and `after` replaces it once every file is
// written. When a write fails, the files already written get their previous bytes and mode
// back, takeover.json its previous content, and the write's error is returned. A process killed
// on the way leaves the pending change for the next start to undo.
Result<void> commit(const TakeoverFiles& files, TakeoverCli cli, const std::vector<CliFile>& loaded,
                    store_file::Loaded<TakeoverSettings>& stored, std::vector<PendingValue> changes,
                    const TakeoverSettings& after) {
  const bool any =
      std::any_of(loaded.begin(), loaded.end(), [](const CliFile& f) { return f.changed; });
  if (!any) {
    return after == stored.value && !stored.unusable ? Result<void>()
                                                     : save_settings(files, stored, after);
  }
  const TakeoverSettings before = stored.value;
  std::vector<bool> holds_key;
  for (const CliFile& file : loaded) {
    holds_key.push_back(gives_real_key(changes, file.name, before.placeholder_key));
  }
  TakeoverSettings journal = before;
  journal.pending = PendingChange{std::string(row(cli).id), std::move(changes)};
  if (auto saved = save_settings(files, stored, journal); !saved) {
    return saved.error();
  }
  std::vector<const CliFile*> written;
  const auto undo = [&](const Error& error) -> Result<void> {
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
  if (auto saved = save_settings(files, stored, after); !saved) {
    return undo(saved.error());
  }
  return {};
}

// Undoes the change a killed process left half done: each value that holds what the change
// was writing gets back what was there before. takeover.json forgets the change once every
// file is back. Under the settings mutex.
void undo_pending(const TakeoverFiles& files, store_file::Loaded<TakeoverSettings>& stored) {
  const PendingChange pending = *stored.value.pending;
  const auto cli = cli_of_id(pending.cli);
  std::vector<CliFile> loaded;
  if (cli) {
    loaded = load_cli_files(files.home, *cli);
  }
  for (const PendingValue& value : pending.values) {
    CliFile* file = file_named(loaded, value.file);
    if (file == nullptr || !file->usable()) {
      continue;
    }
    const Slot now = slot_of(*file, value.key);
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
  if (!all) {
    return;
  }
  TakeoverSettings settled = stored.value;
  settled.pending.reset();
  if (save_settings(files, stored, settled)) {
    kLog.info("an interrupted takeover change of {} was undone", pending.cli);
  }
}

store_file::Loaded<TakeoverSettings> settled_settings(const TakeoverFiles& files) {
  auto stored = load_settings(files.settings);
  if (stored.value.pending) {
    undo_pending(files, stored);
  }
  return stored;
}

// ---- enable ---------------------------------------------------------------------------------

// A value that enable sets.
struct Wanted {
  std::string file;
  Key key;
  json::Value value;
};

// The first problem of the files that enable reads, in the order it reads them.
Result<void> check_readable(const CliFile& file) {
  return file.error ? Result<void>(*file.error) : Result<void>();
}

Result<std::vector<Wanted>> wanted_claude(std::vector<CliFile>& loaded, std::uint16_t port,
                                          const std::string& placeholder) {
  const CliFile& settings = *file_named(loaded, "settings.json");
  if (auto r = check_readable(settings); !r) {
    return r.error();
  }
  if (!settings.json.is_object()) {
    return make_error("invalid", "claude settings.json root is not an object");
  }
  if (settings.json.contains("env") && !settings.json.at("env").is_object()) {
    return make_error("invalid", "claude settings env must be an object");
  }
  return std::vector<Wanted>{{"settings.json",
                              {"env", std::string(kClaudeUrlKey)},
                              takeover_proxy_url(TakeoverCli::kClaudeCode, port)},
                             {"settings.json", {"env", std::string(kClaudeTokenKey)}, placeholder}};
}

json::Value codex_table(std::uint16_t port) {
  return json::Value{{"name", kCodexProviderName},
                     {"base_url", takeover_proxy_url(TakeoverCli::kCodex, port)},
                     {"wire_api", "responses"}};
}

const Key& codex_table_key() {
  static const Key key = {kProviders, std::string(kProviderKey)};
  return key;
}

Result<std::vector<Wanted>> wanted_codex(std::vector<CliFile>& loaded, std::uint16_t port,
                                         const std::string& placeholder) {
  const CliFile& config = *file_named(loaded, "config.toml");
  const CliFile& auth = *file_named(loaded, "auth.json");
  if (auto r = check_readable(config); !r) {
    return r.error();
  }
  const toml::Kind providers = config.doc->kind({kProviders});
  if (providers != toml::Kind::kAbsent && providers != toml::Kind::kTable &&
      providers != toml::Kind::kInlineTable) {
    return make_error("invalid", "codex config.toml [model_providers] must be a table");
  }
  if (auto r = check_readable(auth); !r) {
    return r.error();
  }
  std::vector<Wanted> out = {{"config.toml", {kActive}, std::string(kProviderKey)},
                             {"config.toml", codex_table_key(), codex_table(port)}};
  // An auth.json whose root is no object is left as it is.
  if (auth.json.is_object()) {
    out.push_back({"auth.json", {std::string(kCodexKey)}, placeholder});
  }
  return out;
}

json::Value pi_provider(std::uint16_t port, const std::string& placeholder) {
  return json::Value{
      {"api", "anthropic-messages"},
      {"apiKey", placeholder},
      {"baseUrl", takeover_proxy_url(TakeoverCli::kPi, port)},
      {"models", json::Value::array({json::Value{{"id", kPiModelId}, {"name", kPiModelName}}})}};
}

Result<std::vector<Wanted>> wanted_pi(std::vector<CliFile>& loaded, std::uint16_t port,
                                      const std::string& placeholder) {
  const CliFile& models = *file_named(loaded, "models.json");
  const CliFile& settings = *file_named(loaded, "settings.json");
  if (auto r = check_readable(models); !r) {
    return r.error();
  }
  if (!models.json.is_object()) {
    return make_error("invalid", "pi models.json root is not an object");
  }
  if (models.json.contains("providers") && !models.json.at("providers").is_object()) {
    return make_error("invalid", "pi models.json providers must be an object");
  }
  if (auto r = check_readable(settings); !r) {
    return r.error();
  }
  if (!settings.json.is_object()) {
    return make_error("invalid", "pi settings.json root is not an object");
  }
  return std::vector<Wanted>{
      {"models.json", {"providers", std::string(kProviderKey)}, pi_provider(port, placeholder)},
      {"settings.json", {"defaultProvider"}, std::string(kProviderKey)},
      {"settings.json", {"defaultModel"}, std::string(kPiModelId)}};
}

// Whether `now` is a value that takeover itself wrote in an earlier version, which kept no
// record of it: the placeholder, the fixed names, the proxy URL of any port (Claude Code's
// only beside the placeholder token).
bool is_unrecorded_takeover_value(TakeoverCli cli, std::vector<CliFile>& loaded, const Key& key,
                                  const Slot& now, const std::string& placeholder) {
  if (!now.present) {
    return false;
  }
  const CliFile& first = loaded.front();
  switch (cli) {
    case TakeoverCli::kClaudeCode:
      if (key.back() == kClaudeTokenKey) {
        return now.value == placeholder;
      }
      return is_proxy_url_value(cli, now.value) &&
             holds(slot_of(first, {"env", std::string(kClaudeTokenKey)}), placeholder);
    case TakeoverCli::kCodex:
      if (key == Key{kActive}) {
        return holds(now, std::string(kProviderKey));
      }
      if (key == codex_table_key()) {
        const auto url = file_named(loaded, "config.toml")
                             ->doc->string_at({kProviders, std::string(kProviderKey), "base_url"});
        return url && is_proxy_url_of_any_port(cli, *url);
      }
      return holds(now, placeholder);
    case TakeoverCli::kOpenCode:
      return false;
    case TakeoverCli::kPi:
      if (key.front() == "providers") {
        return now.value.is_object() && now.value.contains("baseUrl") &&
               is_proxy_url_value(cli, now.value.at("baseUrl"));
      }
      return holds(
          now, key.back() == "defaultModel" ? std::string(kPiModelId) : std::string(kProviderKey));
  }
  return false;
}

Error cannot_keep(const Key& key) {
  if (key == codex_table_key()) {
    return make_error("invalid",
                      "codex config.toml [model_providers.quilltap] must hold only strings");
  }
  return make_error("invalid", "codex config.toml model_provider must be a string");
}

Result<std::vector<Wanted>> wanted_values(TakeoverCli cli, std::vector<CliFile>& loaded,
                                          std::uint16_t port, const std::string& placeholder) {
  switch (cli) {
    case TakeoverCli::kClaudeCode:
      return wanted_claude(loaded, port, placeholder);
    case TakeoverCli::kCodex:
      return wanted_codex(loaded, port, placeholder);
    case TakeoverCli::kOpenCode:
      return unsupported(cli);
    case TakeoverCli::kPi:
      return wanted_pi(loaded, port, placeholder);
  }
  return unsupported(cli);
}

// Enable under the CLI's editor lock. Every value it sets is recorded with what was there
// before: the record's own previous value while the file still holds what takeover wrote, none
// for a value an earlier version of takeover wrote (the Codex key that version kept aside
// excepted), else the file's value.
Result<void> enable_locked(const TakeoverFiles& files, TakeoverCli cli, std::uint16_t port,
                           Mode mode) {
  if (cli == TakeoverCli::kOpenCode) {
    return unsupported(cli);
  }
  if (cli == TakeoverCli::kCodex && mode == Mode::kWrite) {
    if (auto made = platform::create_folders(codex_folder(files.home)); !made) {
      return make_error("create", made.error().message);
    }
  }
  std::lock_guard guard(settings_mutex());
  auto stored = mode == Mode::kWrite ? settled_settings(files) : load_settings(files.settings);
  const std::string placeholder = stored.value.placeholder_key;
  std::vector<CliFile> loaded = load_cli_files(files.home, cli);
  auto wanted = wanted_values(cli, loaded, port, placeholder);
  if (!wanted) {
    return wanted.error();
  }
  const TakenOverCli* record = record_of(stored.value, cli);
  TakenOverCli next{std::string(row(cli).id), port, {}};
  std::vector<PendingValue> changes;
  for (const Wanted& w : *wanted) {
    CliFile& file = *file_named(loaded, w.file);
    const Slot now = slot_of(file, w.key);
    TakenValue taken{w.file, w.key, false, nullptr, w.value};
    const TakenValue* earlier = nullptr;
    if (record != nullptr) {
      for (const TakenValue& v : record->values) {
        if (v.file == w.file && v.key == w.key) {
          earlier = &v;
        }
      }
    }
    if (earlier != nullptr && holds(now, earlier->written)) {
      taken.had_previous = earlier->had_previous;
      taken.previous = earlier->previous;
    } else if (is_unrecorded_takeover_value(cli, loaded, w.key, now, placeholder)) {
      if (cli == TakeoverCli::kCodex && w.file == "auth.json" && stored.value.codex_api_key) {
        taken.had_previous = true;
        taken.previous = *stored.value.codex_api_key;
      }
    } else if (!now.keepable) {
      return cannot_keep(w.key);
    } else if (now.present) {
      taken.had_previous = true;
      taken.previous = now.value;
    }
    changes.push_back(pending_value(w.file, w.key, now, w.value));
    if (auto r = put(file, w.key, w.value); !r) {
      return r.error();
    }
    next.values.push_back(std::move(taken));
  }
  if (mode == Mode::kCheck) {
    return {};
  }
  return commit(files, cli, loaded, stored, std::move(changes),
                with_record(stored.value, cli, std::move(next)));
}

// ---- release --------------------------------------------------------------------------------

// Release of a CLI that has no record, as earlier versions left it: the entries that hold
// takeover's fixed values go, the URLs whatever their port (Claude Code's only beside the
// placeholder token or at `port`), and the Codex key that version kept aside comes back.
Result<void> release_unrecorded(TakeoverCli cli, std::vector<CliFile>& loaded, std::uint16_t port,
                                const TakeoverSettings& settings,
                                std::vector<PendingValue>& changes) {
  const std::string& placeholder = settings.placeholder_key;
  const auto remove = [&](CliFile& file, const Key& key,
                          std::optional<json::Value> value = std::nullopt) -> Result<void> {
    changes.push_back(pending_value(file.name, key, slot_of(file, key), value));
    return put(file, key, value);
  };
  switch (cli) {
    case TakeoverCli::kClaudeCode: {
      CliFile& settings_file = loaded.front();
      const Key url = {"env", std::string(kClaudeUrlKey)};
      const Key token = {"env", std::string(kClaudeTokenKey)};
      const Slot url_now = slot_of(settings_file, url);
      const bool token_ours = holds(slot_of(settings_file, token), placeholder);
      if (holds(url_now, takeover_proxy_url(cli, port)) ||
          (token_ours && url_now.present && is_proxy_url_value(cli, url_now.value))) {
        if (auto r = remove(settings_file, url); !r) {
          return r;
        }
      }
      return token_ours ? remove(settings_file, token) : Result<void>();
    }
    case TakeoverCli::kCodex: {
      CliFile& config = *file_named(loaded, "config.toml");
      if (!config.bytes || !config.usable()) {
        // Nothing to go by: auth.json is left as it is too.
        return {};
      }
      if (holds(slot_of(config, {kActive}), std::string(kProviderKey))) {
        if (auto r = remove(config, {kActive}); !r) {
          return r;
        }
      }
      const toml::Document& doc = *config.doc;
      const auto base_url = doc.string_at({kProviders, std::string(kProviderKey), "base_url"});
      if (doc.kind({kProviders}) == toml::Kind::kTable &&
          doc.kind(codex_table_key()) == toml::Kind::kTable && base_url &&
          is_proxy_url_of_any_port(cli, *base_url)) {
        if (auto r = remove(config, codex_table_key()); !r) {
          return r;
        }
      }
      CliFile& auth = *file_named(loaded, "auth.json");
      const Key key = {std::string(kCodexKey)};
      if (holds(slot_of(auth, key), placeholder)) {
        return settings.codex_api_key ? remove(auth, key, json::Value(*settings.codex_api_key))
                                      : remove(auth, key);
      }
      return {};
    }
    case TakeoverCli::kOpenCode:
      return unsupported(cli);
    case TakeoverCli::kPi: {
      CliFile& models = *file_named(loaded, "models.json");
      const Key provider = {"providers", std::string(kProviderKey)};
      const Slot now = slot_of(models, provider);
      if (now.present && now.value.is_object() && now.value.contains("baseUrl") &&
          is_proxy_url_value(cli, now.value.at("baseUrl"))) {
        if (auto r = remove(models, provider); !r) {
          return r;
        }
      }
      CliFile& settings_file = *file_named(loaded, "settings.json");
      if (holds(slot_of(settings_file, {"defaultProvider"}), std::string(kProviderKey))) {
        if (auto r = remove(settings_file, {"defaultProvider"}); !r) {
          return r;
        }
      }
      if (holds(slot_of(settings_file, {"defaultModel"}), std::string(kPiModelId))) {
        return remove(settings_file, {"defaultModel"});
      }
      return {};
    }
  }
  return unsupported(cli);
}

// Release under the CLI's editor lock: each recorded value that the file still holds as
// takeover wrote it gets back what was there before (absent: removed); a value the user
// changed since stays. A file that cannot be read or parsed has nothing to give back.
Result<void> release_locked(const TakeoverFiles& files, TakeoverCli cli, std::uint16_t port) {
  if (cli == TakeoverCli::kOpenCode) {
    return unsupported(cli);
  }
  std::lock_guard guard(settings_mutex());
  auto stored = settled_settings(files);
  std::vector<CliFile> loaded = load_cli_files(files.home, cli);
  if (cli == TakeoverCli::kCodex) {
    if (const CliFile& config = *file_named(loaded, "config.toml");
        config.error && config.error->code == "toml") {
      return make_error("toml", "codex config.toml parse failed");
    }
  }
  std::vector<PendingValue> changes;
  if (const TakenOverCli* record = record_of(stored.value, cli)) {
    for (const TakenValue& value : record->values) {
      CliFile* file = file_named(loaded, value.file);
      if (file == nullptr || !file->usable()) {
        continue;
      }
      const Slot now = slot_of(*file, value.key);
      if (!holds(now, value.written)) {
        continue;
      }
      const auto previous =
          value.had_previous ? std::optional<json::Value>(value.previous) : std::nullopt;
      changes.push_back(pending_value(value.file, value.key, now, previous));
      if (auto r = put(*file, value.key, previous); !r) {
        return r;
      }
    }
  } else if (auto r = release_unrecorded(cli, loaded, port, stored.value, changes); !r) {
    return r;
  }
  return commit(files, cli, loaded, stored, std::move(changes),
                with_record(stored.value, cli, std::nullopt));
}

Result<void> run_enable(const TakeoverFiles& files, TakeoverCli cli, std::uint16_t port,
                        Mode mode) {
  switch (cli) {
    case TakeoverCli::kClaudeCode:
      return files.claude_lock.with([&] { return enable_locked(files, cli, port, mode); });
    case TakeoverCli::kCodex:
      return files.codex_lock.with([&] { return enable_locked(files, cli, port, mode); });
    case TakeoverCli::kOpenCode:
      return unsupported(cli);
    case TakeoverCli::kPi:
      return files.pi_lock.with([&] { return enable_locked(files, cli, port, mode); });
  }
  return unsupported(cli);
}

// ---- status ---------------------------------------------------------------------------------

// The JSON file's value when it is usable; nothing otherwise.
std::optional<json::Value> read_if_usable(const fs::path& path) {
  auto read = read_takeover_json(path);
  if (!read || !read->has_value()) {
    return std::nullopt;
  }
  return std::move(**read);
}

bool claude_active(const TakeoverFiles& files, std::uint16_t port) {
  const auto root = read_if_usable(claude_settings(files.home));
  return root && root->is_object() && root->contains("env") &&
         is_string_equal(root->at("env"), kClaudeUrlKey,
                         takeover_proxy_url(TakeoverCli::kClaudeCode, port));
}

bool is_standard_table(const toml::Document& doc, const toml::Path& path) {
  return doc.kind(path) == toml::Kind::kTable;
}

bool codex_active(const TakeoverFiles& files, std::uint16_t port) {
  auto bytes = platform::read_file(codex_config(files.home));
  if (!bytes || !bytes->has_value() || !util::is_valid_utf8(**bytes)) {
    return false;
  }
  const auto doc = toml::Document::parse(std::move(**bytes));
  return doc && doc->string_at({kActive}) == std::string(kProviderKey) &&
         is_standard_table(doc.value(), {kProviders}) &&
         is_standard_table(doc.value(), codex_table_key()) &&
         doc->string_at({kProviders, std::string(kProviderKey), "base_url"}) ==
             takeover_proxy_url(TakeoverCli::kCodex, port);
}

bool pi_active(const TakeoverFiles& files, std::uint16_t port) {
  const auto models = read_if_usable(pi_models(files.home));
  if (!models || !models->is_object()) {
    return false;
  }
  const auto providers = models->find("providers");
  return providers != models->end() && providers->is_object() &&
         providers->contains(kProviderKey) &&
         is_string_equal(providers->at(kProviderKey), "baseUrl",
                         takeover_proxy_url(TakeoverCli::kPi, port));
}

}  // namespace

std::optional<TakeoverCli> parse_takeover_cli(std::string_view name) {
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

std::string_view takeover_cli_id(TakeoverCli cli) { return row(cli).id; }
std::string_view takeover_cli_name(TakeoverCli cli) { return row(cli).name; }

fs::path takeover_paths(TakeoverCli cli, const fs::path& home) {
  switch (cli) {
    case TakeoverCli::kClaudeCode:
      return claude_settings(home);
    case TakeoverCli::kCodex:
      return codex_config(home);
    case TakeoverCli::kOpenCode:
      return home / ".config" / "opencode" / "opencode.json";
    case TakeoverCli::kPi:
      return pi_models(home);
  }
  return {};
}

std::string takeover_proxy_url(TakeoverCli cli, std::uint16_t port) {
  const std::string_view path = row(cli).proxy_path;
  return path.empty() ? std::string() : fmt::format("http://127.0.0.1:{}{}", port, path);
}

fs::path takeover_settings_location(const fs::path& data_folder) {
  return data_folder / "takeover.json";
}

TakeoverFiles user_takeover_files(fs::path home, fs::path settings) {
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
    return make_error("read", bytes.error().message);
  }
  if (!bytes->has_value()) {
    return std::optional<json::Value>();
  }
  const std::string& text = **bytes;
  if (!util::is_valid_utf8(text)) {
    return make_error("read", fmt::format("read {} failed: stream did not contain valid UTF-8",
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

Result<void> write_takeover_json(const fs::path& path, const json::Value& value,
                                 platform::FileOps& ops, bool holds_key) {
  return write_takeover_file(path, json::write_pretty(value), ops, holds_key);
}

records::TakeoverStatusItem cli_takeover_status(const TakeoverFiles& files, TakeoverCli cli,
                                                std::uint16_t port) {
  const fs::path config = takeover_paths(cli, files.home);
  records::TakeoverStatusItem item;
  item.id = std::string(row(cli).id);
  item.name = std::string(row(cli).name);
  item.installed = platform::find_on_path(row(cli).program, files.search_path).has_value();
  item.supported = cli != TakeoverCli::kOpenCode;
  switch (cli) {
    case TakeoverCli::kClaudeCode:
      item.active = claude_active(files, port);
      break;
    case TakeoverCli::kCodex:
      item.active = codex_active(files, port);
      break;
    case TakeoverCli::kOpenCode:
      item.active = false;
      break;
    case TakeoverCli::kPi:
      item.active = pi_active(files, port);
      break;
  }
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
  return run_enable(files, cli, port, Mode::kWrite);
}

Result<void> check_cli_takeover(const TakeoverFiles& files, TakeoverCli cli, std::uint16_t port) {
  return run_enable(files, cli, port, Mode::kCheck);
}

Result<void> disable_cli_takeover(const TakeoverFiles& files, TakeoverCli cli, std::uint16_t port) {
  switch (cli) {
    case TakeoverCli::kClaudeCode:
      return files.claude_lock.with([&] { return release_locked(files, cli, port); });
    case TakeoverCli::kCodex:
      return files.codex_lock.with([&] { return release_locked(files, cli, port); });
    case TakeoverCli::kOpenCode:
      return unsupported(cli);
    case TakeoverCli::kPi:
      return files.pi_lock.with([&] { return release_locked(files, cli, port); });
  }
  return unsupported(cli);
}

Result<void> move_cli_takeover(const TakeoverFiles& files, std::uint16_t from, std::uint16_t to) {
  if (from == to) {
    return {};
  }
  std::vector<TakeoverCli> moved;
  for (const TakeoverCli cli : kTakeoverClis) {
    if (cli == TakeoverCli::kOpenCode || !cli_takeover_status(files, cli, from).active) {
      continue;
    }
    if (auto r = enable_cli_takeover(files, cli, to); !r) {
      for (const TakeoverCli back : moved) {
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
    std::lock_guard guard(settings_mutex());
    records = settled_settings(files).value.taken_over;
  }
  for (const TakenOverCli& record : records) {
    const auto cli = cli_of_id(record.cli);
    if (!cli || record.port == port || !cli_takeover_status(files, *cli, record.port).active) {
      continue;
    }
    if (auto moved = enable_cli_takeover(files, *cli, port); moved) {
      kLog.info("{} pointed at the model proxy on port {} (was {})", takeover_cli_name(*cli), port,
                record.port);
    } else {
      kLog.warn("{} still points at port {}: {}", takeover_cli_name(*cli), record.port,
                moved.error().message);
    }
  }
}

}  // namespace quilltap::providers::cli_takeover
