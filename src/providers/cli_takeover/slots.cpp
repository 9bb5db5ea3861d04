/*
 * Loads one CLI config file into memory, reads single keys from it, edits them and turns the
 * result back into text, with the same calls for JSON and TOML. load_file fills a CliFile with the
 * bytes, the mode and either a JSON root or a TOML document; slot_of reads that parsed content and
 * put changes it. put asks slot_of first, so an edit that would change nothing leaves the file
 * unmarked. rendered builds the text from the edited content and uses the original bytes only to
 * decide how a TOML file ends.
 */
#include "providers/cli_takeover/slots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "providers/config_files.hpp"
#include "util/error_codes.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quilltap::providers::cli_takeover {
namespace {

namespace fs = std::filesystem;
using config_files::display_path;

const std::string kSlotProviders = "model_providers";
const std::string kSlotProviderKey = "quilltap";

Error codex_edit_failed(const Error& error) {
  return make_error(kCodeToml,
                    fmt::format("codex config.toml could not be edited: {}", error.message));
}

// Copies a string or a flat table of strings into a JSON value, so slots of both file kinds
// compare and go back through one type. An empty table becomes an empty object and is still
// keepable.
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
        // A single member that is not a string makes the whole table unkeepable: a copy holding
        // just the strings would lose that member when it is put back.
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

// A table's keys in the order takeover writes them: its own three first, then the others.
std::vector<std::string> table_key_order(const json::Value& table) {
  // For a table with env_key, base_url and name this gives name, base_url, env_key: the fixed
  // names come first where present, and the rest follow in the object's own order.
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
  // An error in this loop comes after the old table is gone, so the document in memory is then
  // partly edited; put leaves `changed` unset in that case.
  for (const std::string& name : table_key_order(*value)) {
    Key at = key;
    at.push_back(name);
    const json::Value& item = value->at(name);
    if (!item.is_string()) {
      return make_error(kCodeToml, "codex config.toml could not be edited: not a string");
    }
    if (auto r = doc.set_string(at, item.get_ref<const std::string&>()); !r) {
      return codex_edit_failed(r.error());
    }
  }
  return {};
}

// Walks to the parent of the last key part and sets or erases that part there. Setting {"env",
// "X"} in {} first creates "env" as an object; erasing X later leaves the empty "env" in place.
Result<void> json_put(json::Value& root, const Key& key, const std::optional<json::Value>& value) {
  json::Value* node = &root;
  for (std::size_t i = 0; i + 1 < key.size(); ++i) {
    if (!node->is_object()) {
      return make_error(util::kCodeInvalid, fmt::format("{} is not an object", key[i]));
    }
    const auto it = node->find(key[i]);
    if (it == node->end()) {
      // Nothing to remove below a parent that does not exist, and a removal must not create that
      // parent.
      if (!value) {
        return {};
      }
      (*node)[key[i]] = json::Value::object();
    }
    node = &node->at(key[i]);
  }
  // The loop checks each node before it steps down, so the node it ends on still needs its own
  // check. Removing from a non-object counts as done, since it holds no keys.
  if (!node->is_object()) {
    return value ? make_error(util::kCodeInvalid, "not an object") : Result<void>();
  }
  if (value) {
    (*node)[key.back()] = *value;
  } else {
    node->erase(key.back());
  }
  return {};
}

}  // namespace

bool holds(const Slot& slot, const json::Value& value) {
  return slot.present && slot.keepable && slot.value == value;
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
    file.error = make_error(kCodeRead, bytes.error().message);
    return file;
  }
  file.bytes = std::move(*bytes);
  // Bytes without a value mean a missing file, while an empty string means a file that exists and
  // is empty; only an existing file has a mode to record.
  if (file.bytes) {
    std::error_code ignored;
    file.mode = fs::status(file.path, ignored).permissions() & fs::perms::mask;
    if (!util::is_valid_utf8(*file.bytes)) {
      file.error = make_error(kCodeRead, fmt::format("read {} failed: stream did not contain "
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
          kCodeToml, fmt::format("codex config.toml parse failed: {}", doc.error().message));
      return file;
    }
    file.doc.emplace(std::move(doc).value());
    return file;
  }
  // `json` already starts as an empty object, so leaving early gives {} for a missing or blank
  // file.
  if (util::trim(text).empty()) {
    return file;
  }
  auto value = json::parse_value(text);
  if (!value) {
    file.error = make_error(kCodeJson, fmt::format("{} is not valid JSON: {}",
                                                   display_path(file.path), value.error().message));
    return file;
  }
  file.json = std::move(value).value();
  return file;
}

CliFile* file_named(std::vector<CliFile>& files, std::string_view name) {
  for (CliFile& file : files) {
    if (file.name == name) {
      return &file;
    }
  }
  return nullptr;
}

// A key set to JSON null is present with a null value, unlike a missing key. A path that runs into
// a non-object, such as an array, finds nothing.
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

// Sets `key` to `value`, or removes it when there is none. A key that already holds it is no
// change.
Result<void> put(CliFile& file, const Key& key, const std::optional<json::Value>& value) {
  const Slot now = slot_of(file, key);
  // Setting needs an equal, keepable value to count as no change; removing needs the key to be
  // absent.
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
  // CRLF and LF endings need separate patterns, because "\r\n\r\n" does not end in "\n\n". Each
  // pass drops one line break, half the pattern: "a = 1\n\n" becomes "a = 1\n", which keeps its
  // final newline.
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

// Picks the message by key: the provider table has its own, and any other key gets the one for
// model_provider.
Error cannot_keep(const Key& key) {
  if (key == Key{kSlotProviders, kSlotProviderKey}) {
    return make_error(util::kCodeInvalid,
                      "codex config.toml [model_providers.quilltap] must hold only strings");
  }
  return make_error(util::kCodeInvalid, "codex config.toml model_provider must be a string");
}

}  // namespace quilltap::providers::cli_takeover
