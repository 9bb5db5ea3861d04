#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "providers/cli_takeover.hpp"
#include "providers/cli_takeover/slots.hpp"
#include "records/stored_settings.hpp"
#include "util/result.hpp"

// What takeover knows of each CLI, as one table: the names, the files it edits and where they
// lie, the lock of the editor that owns them, the values enable sets, how a value an earlier
// version wrote without a record is known and released, and when the CLI reads as taken over.
// Enable, release, the journal and the status go by these rules alone. A CLI whose rules have
// no `wanted` is not supported (OpenCode): it has no files, no lock and is never active.
namespace quilltap::providers::cli_takeover {

// A value that enable sets.
struct Wanted {
  std::string file;
  Key key;
  json::Value value;
};

// One file of a CLI: the name its records and journal give it, and where it lies.
struct FileRule {
  std::string_view name;
  std::filesystem::path (*path)(const std::filesystem::path& home);
  bool is_toml = false;
};

// Records the change of one slot in the journal and makes it: `value` nothing removes it.
using ReleaseStep =
    std::function<Result<void>(CliFile& file, const Key& key, std::optional<json::Value> value)>;

struct CliRules {
  TakeoverCli cli = TakeoverCli::kClaudeCode;
  std::string_view id = {};          // the status id and the name in takeover.json
  std::string_view name = {};        // what the user reads
  std::string_view program = {};     // what the "installed" lookup searches for
  std::string_view proxy_path = {};  // after "http://127.0.0.1:<port>"; empty: not supported
  // The file the status reports.
  std::filesystem::path (*status_file)(const std::filesystem::path& home) = nullptr;
  // The files takeover edits, in the order they are written.
  std::vector<FileRule> files = {};
  // The folder an enable that writes makes first, if any.
  std::filesystem::path (*made_first)(const std::filesystem::path& home) = nullptr;
  // The lock of the editor that owns the files.
  config_files::ConfigLock& (*lock)(const TakeoverFiles& files) = nullptr;
  // The values enable sets, or the first problem of the files (read in the order enable reads
  // them) that stops it.
  Result<std::vector<Wanted>> (*wanted)(std::vector<CliFile>& loaded, std::uint16_t port,
                                        const std::string& placeholder) = nullptr;
  // Whether `now` at `key` is a value that takeover itself wrote in an earlier version, which
  // kept no record of it.
  bool (*unrecorded)(std::vector<CliFile>& loaded, const Key& key, const Slot& now,
                     const std::string& placeholder) = nullptr;
  // Release without a record: the slots that hold takeover's fixed values go through `step`.
  Result<void> (*release_unrecorded)(std::vector<CliFile>& loaded, std::uint16_t port,
                                     const records::cli_takeover::Stored& settings,
                                     const ReleaseStep& step) = nullptr;
  // Whether the CLI's files point at the proxy on `port`. Never fails: what cannot be read
  // reads as false.
  bool (*active)(const TakeoverFiles& files, std::uint16_t port) = nullptr;
  // The file the key an earlier version kept aside in takeover.json goes back to; empty: none.
  std::string_view kept_key_file = {};
  // The last parts of the keys that hold a credential: a file given one of the user's own is
  // made owner-only as it is written.
  std::vector<std::string_view> credential_keys = {};

  bool supported() const { return wanted != nullptr; }
};

const CliRules& rules_of(TakeoverCli cli);
// The rules of the CLI of that status id; nullptr for an unknown one.
const CliRules* rules_of_id(std::string_view id);

// "{name} does not support takeover yet".
Error unsupported(const CliRules& rules);

// The CLI's files as `rules` lists them, read and parsed, in the order they are written.
std::vector<CliFile> load_cli_files(const CliRules& rules, const std::filesystem::path& home);

}  // namespace quilltap::providers::cli_takeover
