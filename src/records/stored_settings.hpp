#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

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

// takeover.json.
struct Stored {
  std::string placeholder_key = std::string(kDefaultPlaceholderKey);
  // The user's own OPENAI_API_KEY of Codex's auth.json that the placeholder replaced, until a
  // release puts it back.
  std::optional<std::string> codex_api_key;
  bool operator==(const Stored&) const = default;

  static constexpr std::string_view kJsonName = "Stored";
  static constexpr auto json_fields() {
    return std::tuple{
        json::field("placeholderKey", &Stored::placeholder_key, json::kDefault),
        json::field("codexApiKey", &Stored::codex_api_key, json::kDefault, json::kOmitWhenAbsent)};
  }
};
}  // namespace cli_takeover

}  // namespace quilltap::records
