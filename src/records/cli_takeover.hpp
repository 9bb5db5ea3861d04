#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

// The records of CLI takeover: the status the desktop commands answer (written compact,
// declaration order) and the program's own takeover settings file (takeover.json in the data
// folder, pretty).
namespace quilltap::records {

// One agent CLI as takeover sees it.
struct TakeoverStatusItem {
  std::string id;
  std::string name;
  bool installed = false;  // its program is found on PATH
  bool supported = false;  // takeover can act on it
  bool active = false;     // its configuration points at the proxy on the given port
  std::string config_file;
  bool exists = false;  // the config file exists

  bool operator==(const TakeoverStatusItem&) const = default;
  static constexpr std::string_view kJsonName = "TakeoverStatusItem";
  static constexpr auto json_fields() {
    using T = TakeoverStatusItem;
    return std::tuple{json::field("id", &T::id, json::kRequired),
                      json::field("name", &T::name, json::kRequired),
                      json::field("installed", &T::installed, json::kRequired),
                      json::field("supported", &T::supported, json::kRequired),
                      json::field("active", &T::active, json::kRequired),
                      json::field("configFile", &T::config_file, json::kRequired),
                      json::field("exists", &T::exists, json::kRequired)};
  }
};

// The reply of get_cli_takeover and set_cli_takeover: every CLI, and the port the items were
// judged against.
struct TakeoverStatus {
  std::vector<TakeoverStatusItem> items;
  std::uint16_t proxy_port = 0;

  bool operator==(const TakeoverStatus&) const = default;
  static constexpr std::string_view kJsonName = "TakeoverStatus";
  static constexpr auto json_fields() {
    return std::tuple{json::field("items", &TakeoverStatus::items, json::kRequired),
                      json::field("proxyPort", &TakeoverStatus::proxy_port, json::kRequired)};
  }
};

// Compact, declaration order.
std::string serialize_takeover_status(const TakeoverStatus& status);

namespace cli_takeover {

// The credential takeover writes into a CLI's files when no other is set: a marker that lets a
// release recognise what takeover wrote, never a real key.
inline constexpr std::string_view kDefaultPlaceholderKey = "quilltap-proxy";

// takeover.json (owner-only, like every file of the data folder).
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
