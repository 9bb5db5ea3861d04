#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "toml/document.hpp"
#include "util/result.hpp"

// The keys takeover reads and sets in an agent CLI's own files, alike in a JSON file and in
// Codex's config.toml (the one TOML file takeover edits): a file as one call sees it, the slot
// a key names in it, and an edit that changes only what it must. Nothing here writes a file;
// every function is pure over the `CliFile` it is given. Any thread.
namespace quilltap::providers::cli_takeover {

// A key path from the file's root: {"env", "ANTHROPIC_BASE_URL"}, {"model_providers", "quilltap"}.
using Key = std::vector<std::string>;

// What a key of a file holds: nothing, a value, or a value that takeover could not put back
// (in config.toml, anything but a string or a table of strings).
struct Slot {
  bool present = false;
  bool keepable = true;
  json::Value value;
};

// The slot holds `value`, as a value takeover could put back.
bool holds(const Slot& slot, const json::Value& value);

// One file of a CLI as a call sees it: its bytes and mode as read, and its parsed content
// with the call's edits.
struct CliFile {
  std::string name;
  std::filesystem::path path;
  bool is_toml = false;
  std::optional<Error> error;        // unreadable or unparsable; nothing is looked at
  std::optional<std::string> bytes;  // nothing: the file does not exist
  std::optional<std::filesystem::perms> mode;
  json::Value json = json::Value::object();  // JSON files: the root ({} for a missing file)
  std::optional<toml::Document> doc;         // config.toml
  bool changed = false;

  bool usable() const { return !error.has_value(); }
};

// The codes of a file's error: it could not be read, or its JSON or TOML does not parse.
inline constexpr const char* kCodeRead = "read";
inline constexpr const char* kCodeJson = "json";
inline constexpr const char* kCodeToml = "toml";

// Reads and parses a file. A missing JSON file, or a blank one, reads as {}; a missing
// config.toml as an empty document. A file that cannot be read or parsed keeps its error
// (kCodeRead, kCodeJson, kCodeToml) and reads as holding nothing.
CliFile load_file(std::string name, std::filesystem::path path, bool is_toml);

// The file of that name among `files`; nullptr when there is none.
CliFile* file_named(std::vector<CliFile>& files, std::string_view name);

// What `key` holds in `file`; nothing for a file that is not usable.
Slot slot_of(const CliFile& file, const Key& key);

// Sets `key` to `value`, or removes it when there is none; a key that already holds it is no
// change. Marks the file changed when it is.
Result<void> put(CliFile& file, const Key& key, const std::optional<json::Value>& value);

// The error of a config.toml value at `key` that takeover could not put back later.
Error cannot_keep(const Key& key);

// The file's text with the call's edits: JSON pretty, keys in byte order, no final newline;
// config.toml with every line outside the edits as it was.
std::string rendered(const CliFile& file);

}  // namespace quilltap::providers::cli_takeover
