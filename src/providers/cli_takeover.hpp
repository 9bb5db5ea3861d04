#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "platform/files.hpp"
#include "providers/config_files.hpp"
#include "records/desktop_replies.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

// CLI takeover: points an agent CLI's own configuration files at the loopback model proxy (a
// URL per CLI and a placeholder credential) and takes them back. Whether a CLI is taken over is
// read from its files each time.
//
// takeover.json in the data folder (owner-only, written atomically, never logged) keeps a
// record per taken-over CLI: the port, and every value takeover set with what the user had
// there before (absent, or its value). A release gives each value that still holds what
// takeover wrote its previous state back; a value the user changed since stays theirs. A CLI
// without a record (taken over by an earlier version, which kept only the Codex key) is
// released by the fixed values takeover writes, its URLs whatever their port.
//
// Every enable and release of a CLI is all or nothing: the change is written down in
// takeover.json before the first file write; when a write fails, the files already written get
// their previous bytes and mode back and takeover.json forgets the change. A change that a
// killed process left half done is undone at the next start (restore_cli_takeover) or by the
// next call.
//
// Each enable and disable runs under the lock of the editor that owns the files (Claude Code,
// Codex, Pi), so it never interleaves with that editor's own read-modify-write. The files are
// replaced through a temporary file and a rename, keeping an existing file's mode (a new one is
// owner-only). JSON files come back pretty, keys in byte order, with no final newline;
// config.toml is edited through the format-preserving TOML document, so everything outside the
// edited lines keeps its bytes.
//
// The placeholder credential is the `placeholderKey` setting of takeover.json ("quilltap-proxy"
// when unset).
namespace quilltap::providers::cli_takeover {

enum class TakeoverCli { kClaudeCode, kCodex, kOpenCode, kPi };

// The order of every status list.
inline constexpr std::array<TakeoverCli, 4> kTakeoverClis = {
    TakeoverCli::kClaudeCode, TakeoverCli::kCodex, TakeoverCli::kOpenCode, TakeoverCli::kPi};

// Fixed values that takeover writes.
inline constexpr std::string_view kProviderKey = "quilltap";
inline constexpr std::string_view kCodexProviderName = "QuillTap Proxy";
inline constexpr std::string_view kPiModelId = "quilltap-default";
inline constexpr std::string_view kPiModelName = "QuillTap (proxied)";

// "claudeCode", "claude-code", "claude_code", "codex", "opencode", "pi", exactly; else nothing.
std::optional<TakeoverCli> parse_takeover_cli(std::string_view name);

// The status id ("claude_code", "codex", "opencode", "pi") and name ("Claude Code", "Codex",
// "OpenCode", "pi").
std::string_view takeover_cli_id(TakeoverCli cli);
std::string_view takeover_cli_name(TakeoverCli cli);

// The file a CLI's status reports: <home>/.claude/settings.json, <home>/.codex/config.toml,
// <home>/.config/opencode/opencode.json, <home>/.pi/agent/models.json.
std::filesystem::path takeover_paths(TakeoverCli cli, const std::filesystem::path& home);

// "http://127.0.0.1:{port}" and the CLI's path ("/claude", "/codex", "/pi"); "" for OpenCode.
std::string takeover_proxy_url(TakeoverCli cli, std::uint16_t port);

// Where takeover works and with what. All references must outlive the calls.
struct TakeoverFiles {
  std::filesystem::path home;      // the user's home folder ("." when unknown)
  std::filesystem::path settings;  // takeover.json
  std::string search_path;         // the PATH value the "installed" lookup searches
  platform::FileOps& ops;
  util::Clock& clock;  // names an unreadable takeover.json when it is moved aside
  config_files::ConfigLock& claude_lock;
  config_files::ConfigLock& codex_lock;
  config_files::ConfigLock& pi_lock;
};

// takeover.json in `data_folder`.
std::filesystem::path takeover_settings_location(const std::filesystem::path& data_folder);

// `home`, `settings`, this process's PATH, the real file operations, the system clock and the
// editors' own locks.
TakeoverFiles user_takeover_files(std::filesystem::path home, std::filesystem::path settings);

// The placeholder setting: "quilltap-proxy" when takeover.json is missing, unreadable or holds
// a blank one. Any thread.
std::string takeover_placeholder_key(const std::filesystem::path& settings);

// A JSON file as takeover reads it: nothing when it does not exist or its text is blank; an
// error ("read {} failed: {}", "{} is not valid JSON: {}") when it cannot be read as UTF-8 text
// or is not JSON. Any value may be the root.
Result<std::optional<json::Value>> read_takeover_json(const std::filesystem::path& path);

// Creates the parent folder with its missing ancestors (a failure gives the system's text
// alone), then replaces the file with `bytes` ("write {}: {}" naming the file). `holds_key`:
// the bytes hold the user's real key (not the placeholder), so the file is made owner-only.
Result<void> write_takeover_file(const std::filesystem::path& path, std::string_view bytes,
                                 platform::FileOps& ops, bool holds_key = false);

// The CLI's status item for `port`. Never fails: anything that cannot be read reads as false.
// Takes no lock. Any thread.
records::TakeoverStatusItem cli_takeover_status(const TakeoverFiles& files, TakeoverCli cli,
                                                std::uint16_t port);
// The items of every CLI in kTakeoverClis order, with `port`.
records::TakeoverStatus takeover_status(const TakeoverFiles& files, std::uint16_t port);

// Points the CLI at the proxy on `port`. Claude Code: env.ANTHROPIC_BASE_URL and
// env.ANTHROPIC_AUTH_TOKEN of settings.json. Codex: top-level model_provider = "quilltap" and a
// standard table [model_providers.quilltap] (name, base_url, wire_api "responses") replacing any
// earlier one in config.toml; OPENAI_API_KEY of auth.json. Pi: providers.quilltap of
// models.json, defaultProvider and defaultModel of settings.json. OpenCode fails with "OpenCode
// does not support takeover yet". An existing file that cannot be read or parsed fails the call
// before anything is written, and so does a Codex value that could not be put back later (a
// model_provider that is no string, a quilltap table that holds more than strings). Enabling a
// CLI that is taken over keeps the record of the user's values and moves the URLs to `port`.
// All or nothing (see above). Any thread (blocking file I/O).
Result<void> enable_cli_takeover(const TakeoverFiles& files, TakeoverCli cli, std::uint16_t port);

// Every read and check of enable_cli_takeover, in one pass and without creating or writing
// anything: an error here is the error enable would give on the same files (a folder or file
// that cannot be written is found only by enable). Any thread.
Result<void> check_cli_takeover(const TakeoverFiles& files, TakeoverCli cli, std::uint16_t port);

// Gives back what takeover replaced: with a record, each recorded value that still holds what
// takeover wrote gets its previous state back (absent: removed). Without one, the entries that
// hold takeover's fixed values are removed: the URLs at any port (Claude Code's only beside the
// placeholder token or at `port`), the placeholder, "model_provider" and the Pi defaults; the
// Codex key an earlier version kept comes back. A file is written only when something changed
// in it; absent or unusable files have nothing to give back. OpenCode fails as for enable. All
// or nothing (see above). Any thread (blocking file I/O).
Result<void> disable_cli_takeover(const TakeoverFiles& files, TakeoverCli cli, std::uint16_t port);

// Points every CLI that reads as taken over on `from` at `to` instead, all or none: when one
// fails, those already moved are pointed back at `from` and its error is returned. Any thread.
Result<void> move_cli_takeover(const TakeoverFiles& files, std::uint16_t from, std::uint16_t to);

// At start, before any command: undoes a change that a killed process left half done, then
// points each CLI whose record names another port than `port`, and that still reads as taken
// over there, at `port`. Problems are logged, never the values.
void restore_cli_takeover(const TakeoverFiles& files, std::uint16_t port);

}  // namespace quilltap::providers::cli_takeover
