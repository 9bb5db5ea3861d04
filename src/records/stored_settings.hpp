#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "records/enums.hpp"

// The small settings files of the data folder and one entry of the Node.js release index. Each is
// read from text with json::read_text<T> and (except DistEntry) written with json::write_pretty.
namespace quilltap::records {

// device.json.
struct DeviceIdentity {
  std::string device_id;
  std::string created_at;  // RFC 3339 text, never parsed
  bool operator==(const DeviceIdentity&) const = default;

  static constexpr std::string_view kJsonName = "DeviceIdentity";
  static constexpr auto json_fields() {
    return std::tuple{json::field("device_id", &DeviceIdentity::device_id, json::kRequired),
                      json::field("created_at", &DeviceIdentity::created_at, json::kRequired)};
  }
};

// One entry of the Node.js release index (the index is a std::vector<DistEntry>). Never written.
struct DistEntry {
  std::string version;
  json::Value lts;  // kept whole: a code name, false, null or anything else
  bool operator==(const DistEntry&) const = default;

  static constexpr std::string_view kJsonName = "DistEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &DistEntry::version, json::kRequired),
                      json::field("lts", &DistEntry::lts, json::kDefault)};
  }
};

namespace approval_gate {
// approval.json.
struct Stored {
  ApprovalMode mode = ApprovalMode::kSafe;
  std::set<std::string> always_allow_codes;
  bool operator==(const Stored&) const = default;

  static constexpr std::string_view kJsonName = "Stored";
  static constexpr auto json_fields() {
    return std::tuple{
        json::field("mode", &Stored::mode, json::kRequired),
        json::field("alwaysAllowCodes", &Stored::always_allow_codes, json::kRequired)};
  }
};
}  // namespace approval_gate

namespace pairing_store {
// pairing.json.
struct Stored {
  std::string token;
  std::string created_at;  // RFC 3339 text, never parsed
  bool operator==(const Stored&) const = default;

  static constexpr std::string_view kJsonName = "Stored";
  static constexpr auto json_fields() {
    return std::tuple{json::field("token", &Stored::token, json::kRequired),
                      json::field("createdAt", &Stored::created_at, json::kRequired)};
  }
};
}  // namespace pairing_store

namespace model_prefs {
// models.json: agent id to default model id, and to that model's provider id.
struct Stored {
  std::map<std::string, std::string> default_models;
  std::map<std::string, std::string> default_providers;
  bool operator==(const Stored&) const = default;

  static constexpr std::string_view kJsonName = "Stored";
  static constexpr auto json_fields() {
    return std::tuple{json::field("defaultModels", &Stored::default_models, json::kDefault),
                      json::field("defaultProviders", &Stored::default_providers, json::kDefault)};
  }
};
}  // namespace model_prefs

namespace workdir_prefs {
// workdirs.json: agent id to working folder.
struct Stored {
  std::map<std::string, std::string> workdirs;
  bool operator==(const Stored&) const = default;

  static constexpr std::string_view kJsonName = "Stored";
  static constexpr auto json_fields() {
    return std::tuple{json::field("workdirs", &Stored::workdirs, json::kDefault)};
  }
};
}  // namespace workdir_prefs

namespace cli_takeover {
// The credential takeover writes into a CLI's files when takeover.json sets no other: a marker
// that lets a release recognise what takeover wrote, never a real key.
inline constexpr std::string_view kDefaultPlaceholderKey = "quilltap-proxy";

// One value that takeover set in a CLI's file: where it is, what the user had there before
// (nothing when the key was absent) and what takeover wrote.
struct TakenValue {
  std::string file;              // the file's name: "settings.json", "config.toml", ...
  std::vector<std::string> key;  // the keys from the file's root to the value
  bool had_previous = false;
  json::Value previous;  // null unless had_previous
  json::Value written;
  bool operator==(const TakenValue&) const = default;

  static constexpr std::string_view kJsonName = "TakenValue";
  static constexpr auto json_fields() {
    return std::tuple{json::field("file", &TakenValue::file, json::kRequired),
                      json::field("key", &TakenValue::key, json::kRequired),
                      json::field("hadPrevious", &TakenValue::had_previous, json::kRequired),
                      json::field("previous", &TakenValue::previous, json::kDefault),
                      json::field("written", &TakenValue::written, json::kRequired)};
  }
};

// A CLI that is taken over: the port its files point at and every value takeover set there.
struct TakenOverCli {
  std::string cli;  // the status id
  std::uint16_t port = 0;
  std::vector<TakenValue> values;
  bool operator==(const TakenOverCli&) const = default;

  static constexpr std::string_view kJsonName = "TakenOverCli";
  static constexpr auto json_fields() {
    return std::tuple{json::field("cli", &TakenOverCli::cli, json::kRequired),
                      json::field("port", &TakenOverCli::port, json::kRequired),
                      json::field("values", &TakenOverCli::values, json::kRequired)};
  }
};

// One value a change under way replaces: what was there (nothing: absent) and what goes there.
struct PendingValue {
  std::string file;
  std::vector<std::string> key;
  bool had_before = false;
  json::Value before;
  bool has_after = false;
  json::Value after;
  bool operator==(const PendingValue&) const = default;

  static constexpr std::string_view kJsonName = "PendingValue";
  static constexpr auto json_fields() {
    return std::tuple{json::field("file", &PendingValue::file, json::kRequired),
                      json::field("key", &PendingValue::key, json::kRequired),
                      json::field("hadBefore", &PendingValue::had_before, json::kRequired),
                      json::field("before", &PendingValue::before, json::kDefault),
                      json::field("hasAfter", &PendingValue::has_after, json::kRequired),
                      json::field("after", &PendingValue::after, json::kDefault)};
  }
};

// A change of one CLI's files that was written down before its first file write and is
// forgotten once it is complete or undone; found at start, it is undone.
struct PendingChange {
  std::string cli;
  std::vector<PendingValue> values;
  bool operator==(const PendingChange&) const = default;

  static constexpr std::string_view kJsonName = "PendingChange";
  static constexpr auto json_fields() {
    return std::tuple{json::field("cli", &PendingChange::cli, json::kRequired),
                      json::field("values", &PendingChange::values, json::kRequired)};
  }
};

// takeover.json.
struct Stored {
  std::string placeholder_key = std::string(kDefaultPlaceholderKey);
  // The user's own OPENAI_API_KEY of Codex's auth.json that the placeholder replaced, as
  // earlier versions kept it (they kept nothing else). Read, and dropped when Codex gets a
  // record of its own or is released.
  std::optional<std::string> codex_api_key;
  std::vector<TakenOverCli> taken_over;
  std::optional<PendingChange> pending;
  bool operator==(const Stored&) const = default;

  static constexpr std::string_view kJsonName = "Stored";
  static constexpr auto json_fields() {
    return std::tuple{
        json::field("placeholderKey", &Stored::placeholder_key, json::kDefault),
        json::field("codexApiKey", &Stored::codex_api_key, json::kDefault, json::kOmitWhenAbsent),
        json::field("takenOver", &Stored::taken_over, json::kDefault),
        json::field("pending", &Stored::pending, json::kDefault, json::kOmitWhenAbsent)};
  }
};
}  // namespace cli_takeover

}  // namespace quilltap::records
