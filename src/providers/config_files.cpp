/*
 * Holds what the editors of the CLIs' config files share: where the files lie, one lock per CLI,
 * reading and writing, and the checks on keys and URLs. Reads turn a missing or blank file into an
 * empty object, and report other problems as errors with a code. JSON writes are rendered first
 * and then take the same path as plain text, which makes the folder, replaces the file and logs a
 * narrowed mode.
 */
#include "providers/config_files.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"
#include "providers/model_provider_store.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quilltap::providers::config_files {
namespace {

constexpr log::Target kLog("quilltap_lib::services::config_files");

}  // namespace

AgentConfigPlace user_config_place() {
  AgentConfigPlace place;
  place.home = platform::home_folder();
  // An APPDATA that is set but empty counts as unset, so `appdata` stays without a value.
  if (auto appdata = platform::process_environment().get("APPDATA"); appdata && !appdata->empty()) {
    place.appdata = platform::path_from_utf8(*appdata);
  }
  return place;
}

std::string display_path(const std::filesystem::path& path) { return platform::path_to_utf8(path); }

// The static gives one lock for the whole process, built on first use. Code that edits this CLI's
// files has to take this same object, since a lock of its own would exclude nobody; the three
// functions below work alike.
ConfigLock& claude_config_lock() {
  static ConfigLock lock;
  return lock;
}
ConfigLock& codex_config_lock() {
  static ConfigLock lock;
  return lock;
}
ConfigLock& opencode_config_lock() {
  static ConfigLock lock;
  return lock;
}
ConfigLock& pi_config_lock() {
  static ConfigLock lock;
  return lock;
}

// Decides which key a save keeps. Text without a mask is returned trimmed, and blank text as
// empty, which the caller can read as removal. A mask stands for the stored key, returned exactly
// as stored; with none stored there is nothing to restore, so the mask is refused instead of being
// saved as a key.
Result<std::string> key_to_store(std::string_view given, std::string_view stored) {
  std::string key = trimmed(given);
  if (!model_provider_store::shows_mask(key)) {
    return key;
  }
  if (util::trim(stored).empty()) {
    return make_error("masked_key", std::string(model_provider_store::kMaskedKeyMessage));
  }
  return std::string(stored);
}

std::string_view json_kind(const json::Value& value) {
  if (value.is_null()) {
    return "null";
  }
  if (value.is_boolean()) {
    return "bool";
  }
  if (value.is_number()) {
    return "number";
  }
  if (value.is_string()) {
    return "string";
  }
  return value.is_array() ? "array" : "object";
}

Result<json::Value> read_config_at(const std::filesystem::path& path, bool* empty) {
  const std::string shown = display_path(path);
  if (empty != nullptr) {
    *empty = true;
  }
  auto bytes = platform::read_file(path);
  if (!bytes) {
    // The platform's message already reads "read <path> failed: <cause>".
    return make_error("read", bytes.error().message);
  }
  if (!bytes->has_value()) {
    return json::Value::object();
  }
  const std::string& text = **bytes;
  if (!util::is_valid_utf8(text)) {
    return make_error("read",
                      fmt::format("read {} failed: stream did not contain valid UTF-8", shown));
  }
  if (util::trim(text).empty()) {
    return json::Value::object();
  }
  // `empty` starts as true and turns false only here, once there is text to parse. It therefore
  // stays true after a failed read, and is false even when the parse below fails.
  if (empty != nullptr) {
    *empty = false;
  }
  auto value = json::parse_value(text);
  if (!value) {
    return make_error("json",
                      fmt::format("{} is not valid JSON: {}", shown, value.error().message));
  }
  // Callers set keys on the result, so a root such as [] or 3 is refused here with its kind in the
  // message.
  if (!value->is_object()) {
    return make_error("json", fmt::format("{} root must be a JSON object (found {})", shown,
                                          json_kind(value.value())));
  }
  return std::move(value).value();
}

// Modes print as four octal digits: 420 -> 384 reads as 0644 -> 0600.
void log_if_narrowed(const platform::Replaced& replaced) {
  if (replaced.narrowed) {
    kLog.info("{} holds an API key: access narrowed to its owner ({:04o} -> {:04o})",
              display_path(replaced.target), replaced.narrowed->first, replaced.narrowed->second);
  }
}

Result<void> write_text_at(const std::filesystem::path& path, std::string_view text,
                           platform::FileOps& ops, bool holds_key) {
  // A bare file name has no parent, and so no folder to make.
  if (path.has_parent_path()) {
    if (auto made = platform::create_folders(path.parent_path()); !made) {
      return make_error("create",
                        fmt::format("create {} failed: {}", display_path(path.parent_path()),
                                    made.error().message));
    }
  }
  platform::ReplaceOptions options;
  options.owner_only = holds_key;
  auto written = platform::replace_file_keeping_mode(path, text, options, ops);
  if (!written) {
    return make_error(
        "write", fmt::format("write {} failed: {}", display_path(path), written.error().message));
  }
  log_if_narrowed(written.value());
  return {};
}

// The newline is added here because the pretty text ends without one.
Result<void> write_config_at(const std::filesystem::path& path, const json::Value& value,
                             platform::FileOps& ops, bool holds_key) {
  return write_text_at(path, json::write_pretty(value) + "\n", ops, holds_key);
}

// Trims before checking, so " my-deepseek " passes; a caller that stores the key must trim it too.
bool is_valid_provider_key(std::string_view key) {
  key = util::trim(key);
  if (key.empty() || key.front() == '-' || key.back() == '-') {
    return false;
  }
  char previous = '\0';
  for (const char c : key) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    // Remembering the previous character catches doubled dashes: "a-b" passes, "a--b" fails at the
    // second dash.
    if (!allowed || (c == '-' && previous == '-')) {
      return false;
    }
    previous = c;
  }
  return true;
}

std::string invalid_provider_key_message(std::string_view trimmed_key) {
  return fmt::format(
      "invalid provider key '{}': use lowercase letters, digits and single dashes (e.g. "
      "my-deepseek)",
      trimmed_key);
}

bool has_http_scheme(std::string_view url) {
  url = util::trim(url);
  return url.starts_with("http://") || url.starts_with("https://");
}

// Returns a copy that owns its text, so it may outlive the view passed in.
std::string trimmed(std::string_view text) { return std::string(util::trim(text)); }

}  // namespace quilltap::providers::config_files
