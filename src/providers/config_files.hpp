#pragma once

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/value.hpp"
#include "platform/files.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

// What the editors of the agents' own configuration files share: where the files are looked
// for, the JSON file access, the per-editor lock, the provider-key rule and the base-URL check.
// The agents' files are replaced through a temporary file and a rename; a file we create is
// owner-only, an existing one keeps its permission bits.
namespace quilltap::providers::config_files {

// The folders the agents' files are found under. The commands take the user's; tests give
// temporary folders.
struct AgentConfigPlace {
  std::optional<std::filesystem::path> home;     // the user's home folder
  std::optional<std::filesystem::path> appdata;  // APPDATA: OpenCode's second candidate
};

// The user's home folder and the process's APPDATA (when set and not empty).
AgentConfigPlace user_config_place();

// The text shown for a file path.
std::string display_path(const std::filesystem::path& path);

// Serialises the read-modify-write cycles of one agent's files. A lock of the program's state
// (util::Locked): an exception escaping a step goes on up and poisons the lock for the rest of
// the process, because the files may be half-written; every later call then fails at once with
// the error "config lock poisoned" without running its step. Any thread.
class ConfigLock {
 public:
  // Runs `step()` (which returns a Result) under the lock.
  template <typename Step>
  auto with(Step&& step) -> std::invoke_result_t<Step&> {
    try {
      return lock_.with([&](std::monostate&) { return step(); });
    } catch (const util::PoisonedLock& poisoned) {
      return make_error("poisoned", poisoned.what());
    }
  }

 private:
  util::Locked<std::monostate> lock_{"config lock poisoned"};
};

// The four process-wide locks, one per editor, never nested.
ConfigLock& claude_config_lock();
ConfigLock& codex_config_lock();
ConfigLock& opencode_config_lock();
ConfigLock& pi_config_lock();

// What one editor works on: where its files are, its lock and the file operations beneath the
// atomic write. All must outlive the calls that use them.
struct EditorFiles {
  AgentConfigPlace place;
  ConfigLock& lock;
  platform::FileOps& ops;
};

// The key to store when a view showed `stored` masked and the user sent back `given`: `given`
// trimmed (empty: remove the key), unless it holds the mask glyph; such a key is never stored:
// it keeps `stored` when that is not blank and otherwise fails with
// "the API key is shown masked; type the key again".
Result<std::string> key_to_store(std::string_view given, std::string_view stored);

// Reads a JSON config file: missing or blank gives {}; unreadable or not UTF-8 gives
// "read {} failed: {}"; a syntax error (a byte-order mark included) "{} is not valid JSON: {}";
// a root that is not an object "{} root must be a JSON object (found {})". Never writes. When
// `empty` is given, it tells whether the {} came from a missing or blank file.
Result<json::Value> read_config_at(const std::filesystem::path& path, bool* empty = nullptr);

// The kind word of the messages above: "null", "bool", "number", "string", "array", "object".
std::string_view json_kind(const json::Value& value);

// Creates the parent folder ("create {} failed: {}" naming it), then replaces `path` with `text`
// ("write {} failed: {}"; a file without the owner-write bit is not replaced). `holds_key`: the
// text holds a real API key, so the file loses its group and other access (logged, without the
// key).
Result<void> write_text_at(const std::filesystem::path& path, std::string_view text,
                           platform::FileOps& ops, bool holds_key = false);

// `value` pretty-printed with a two-space indent and a final line feed, through write_text_at.
Result<void> write_config_at(const std::filesystem::path& path, const json::Value& value,
                             platform::FileOps& ops, bool holds_key = false);

// The info line for a file write_text_at (or another writer of the agents' files) made
// owner-only; nothing when `replaced` narrowed nothing.
void log_if_narrowed(const platform::Replaced& replaced);

// The trimmed key is not empty, holds only a-z, 0-9 and "-", neither starts nor ends with "-"
// and has no "--".
bool is_valid_provider_key(std::string_view key);
// "invalid provider key '{}': use lowercase letters, digits and single dashes (e.g. my-deepseek)"
std::string invalid_provider_key_message(std::string_view trimmed_key);

// The trimmed URL starts with "http://" or "https://" (letter case counts).
bool has_http_scheme(std::string_view url);

// The trimmed text as a string.
std::string trimmed(std::string_view text);

}  // namespace quilltap::providers::config_files
