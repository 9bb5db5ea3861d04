/*
 * Declares the records exchanged between the desktop UI and the agents' configuration editors,
 * with one entry type and one view type for each agent. Each record pairs its JSON keys with its
 * members in json_fields(), and the generic reading and writing code works from that one list.
 * Entries come in through the read functions; views hold entries plus the fixed option rows and go
 * out through the write functions. Two places use a codec of their own: header maps, and the
 * provider list of the OpenCode view.
 */
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "util/result.hpp"

// The provider entries that the desktop UI sends to the agents' configuration editors (read from
// a command argument's value) and the views those editors answer (written compact, declaration
// order). These records spell the base URL key "baseURL"; "baseUrl" is an undeclared key here.
namespace quilltap::records {

// Extra HTTP headers of an OpenCode provider: any JSON values, kept as given.
using HeadersMap = std::map<std::string, json::Value>;

// One choice a view offers.
struct OptionItem {
  // The identifier of the choice, such as "chat"; the label beside it is the readable form, such
  // as "Chat Completions".
  std::string value;
  std::string label;

  // Compares every member, so a member added later takes part without a change here.
  bool operator==(const OptionItem&) const = default;
  static constexpr std::string_view kJsonName = "OptionItem";
  // The tuple's order is the order of the keys in the written text, so moving a line changes the
  // output. A new member is neither read nor written until it is listed here.
  static constexpr auto json_fields() {
    return std::tuple{json::field("value", &OptionItem::value, json::kRequired),
                      json::field("label", &OptionItem::label, json::kRequired)};
  }
};

// One model tier of a Claude provider. Only the tier itself is marked required; model and name are
// marked as defaulted.
struct ClaudeTierEntry {
  // A plain string: this type does not check that it is one of the three words.
  std::string tier;  // "sonnet", "opus" or "haiku"
  std::string model;
  std::string name;

  bool operator==(const ClaudeTierEntry&) const = default;
  static constexpr std::string_view kJsonName = "ClaudeTierEntry";
  static constexpr auto json_fields() {
    using T = ClaudeTierEntry;
    return std::tuple{json::field("tier", &T::tier, json::kRequired),
                      json::field("model", &T::model, json::kDefault),
                      json::field("name", &T::name, json::kDefault)};
  }
};

// The provider the UI sends for Claude. It has no id, unlike the entries of the other agents,
// because the view holds a single provider and not a list.
struct ClaudeProviderEntry {
  std::string name;
  std::string base_url;
  std::string api_key;
  // Nothing in this type stops a tier from appearing twice or being absent; the list is kept as
  // given.
  std::vector<ClaudeTierEntry> tiers;
  std::vector<std::string> other_keys;

  bool operator==(const ClaudeProviderEntry&) const = default;
  static constexpr std::string_view kJsonName = "ClaudeProviderEntry";
  static constexpr auto json_fields() {
    using T = ClaudeProviderEntry;
    // All five fields are marked as defaulted, so none of the keys is declared as required.
    return std::tuple{json::field("name", &T::name, json::kDefault),
                      json::field("baseURL", &T::base_url, json::kDefault),
                      json::field("apiKey", &T::api_key, json::kDefault),
                      json::field("tiers", &T::tiers, json::kDefault),
                      json::field("otherKeys", &T::other_keys, json::kDefault)};
  }
};

// The reply about Claude's configuration.
struct ClaudeProviderView {
  std::string config_file;
  // Two separate flags, both false until the code that fills the view sets them; the record does
  // not derive one from the other.
  bool exists = false;
  bool configured = false;
  ClaudeProviderEntry provider;

  bool operator==(const ClaudeProviderView&) const = default;
  static constexpr std::string_view kJsonName = "ClaudeProviderView";
  static constexpr auto json_fields() {
    using T = ClaudeProviderView;
    // Every field of a view is marked required, in contrast to the entry it contains.
    return std::tuple{json::field("configFile", &T::config_file, json::kRequired),
                      json::field("exists", &T::exists, json::kRequired),
                      json::field("configured", &T::configured, json::kRequired),
                      json::field("provider", &T::provider, json::kRequired)};
  }
};

// One Codex provider, used both as the argument sent by the UI and as a row of the view. Even the
// id is marked as defaulted, so code that needs one has to check for an empty string.
struct CodexProviderEntry {
  std::string id;
  std::string name;
  std::string base_url;
  // Matches the value, not the label, of a row of codex_wire_apis(). The type itself accepts any
  // text.
  std::string wire_api;  // "chat" or "responses"
  std::string api_key;
  std::string model;
  // Says the same kind of thing as the view's active_id. The records do not link the two, so
  // whoever fills a view has to keep them in step.
  bool active = false;

  bool operator==(const CodexProviderEntry&) const = default;
  static constexpr std::string_view kJsonName = "CodexProviderEntry";
  static constexpr auto json_fields() {
    using T = CodexProviderEntry;
    return std::tuple{json::field("id", &T::id, json::kDefault),
                      json::field("name", &T::name, json::kDefault),
                      json::field("baseURL", &T::base_url, json::kDefault),
                      json::field("wireApi", &T::wire_api, json::kDefault),
                      json::field("apiKey", &T::api_key, json::kDefault),
                      json::field("model", &T::model, json::kDefault),
                      json::field("active", &T::active, json::kDefault)};
  }
};

// The reply about Codex's configuration: the providers, which of them is active, and the choices
// for wire_api.
struct CodexProviderView {
  std::string config_file;
  bool exists = false;
  std::string active_id;
  std::vector<CodexProviderEntry> providers;
  std::vector<OptionItem> wire_apis;  // always codex_wire_apis()

  bool operator==(const CodexProviderView&) const = default;
  static constexpr std::string_view kJsonName = "CodexProviderView";
  static constexpr auto json_fields() {
    using T = CodexProviderView;
    return std::tuple{json::field("configFile", &T::config_file, json::kRequired),
                      json::field("exists", &T::exists, json::kRequired),
                      json::field("activeId", &T::active_id, json::kRequired),
                      json::field("providers", &T::providers, json::kRequired),
                      json::field("wireApis", &T::wire_apis, json::kRequired)};
  }
};

// One model of an OpenCode provider. An empty name means that there is none, and the view then
// leaves the key out.
struct OpenCodeModelEntry {
  std::string id;
  std::string name;

  bool operator==(const OpenCodeModelEntry&) const = default;
  static constexpr std::string_view kJsonName = "OpenCodeModelEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &OpenCodeModelEntry::id, json::kRequired),
                      json::field("name", &OpenCodeModelEntry::name, json::kDefault)};
  }
};

// One OpenCode provider. Its id and name are marked required, while the Codex and Pi entries mark
// theirs as defaulted.
struct OpenCodeProviderEntry {
  std::string id;
  std::string name;
  // Package names such as those in the values of opencode_npm_packages(); any other text can be
  // held as well.
  std::string npm;
  std::string base_url;
  std::string api_key;
  // Values need not be strings: a number or an object is held as JSON and written back the same
  // way.
  HeadersMap headers;
  std::vector<OpenCodeModelEntry> models;

  bool operator==(const OpenCodeProviderEntry&) const = default;
  static constexpr std::string_view kJsonName = "OpenCodeProviderEntry";
  static constexpr auto json_fields() {
    using T = OpenCodeProviderEntry;
    // This list describes the plain record, in which "headers" and each model's "name" are present
    // even when empty. OpenCodeViewProvidersCodec removes them for the view.
    return std::tuple{json::field("id", &T::id, json::kRequired),
                      json::field("name", &T::name, json::kRequired),
                      json::field("npm", &T::npm, json::kDefault),
                      json::field("baseURL", &T::base_url, json::kDefault),
                      json::field("apiKey", &T::api_key, json::kDefault),
                      json::field("headers", &T::headers, json::kDefault),
                      json::field("models", &T::models, json::kDefault)};
  }
};

// Writes OpenCode providers as the view shows them: no "headers" key for an empty map, no "name"
// key for a model whose name is empty.
struct OpenCodeViewProvidersCodec {
  // Both functions must leave out the same keys, since one gives the text and the other the tree
  // of the same list. There is no read function, so the codec works in the output direction only.
  static void write(json::Writer& w, const std::vector<OpenCodeProviderEntry>& providers);
  static json::Value to_value(const std::vector<OpenCodeProviderEntry>& providers);
};

// The reply about OpenCode's configuration. The order by id is not made here: the code that fills
// the view has to sort the providers and their models.
struct OpenCodeProviderView {
  std::string config_file;
  bool exists = false;
  std::vector<OpenCodeProviderEntry> providers;  // by id, each's models by id
  std::vector<OptionItem> npm_packages;          // always opencode_npm_packages()

  bool operator==(const OpenCodeProviderView&) const = default;
  static constexpr std::string_view kJsonName = "OpenCodeProviderView";
  static constexpr auto json_fields() {
    using T = OpenCodeProviderView;
    // Naming the codec on "providers" changes how this one list is written. With the plain field
    // the view would show empty headers and empty model names.
    return std::tuple{
        json::field("configFile", &T::config_file, json::kRequired),
        json::field("exists", &T::exists, json::kRequired),
        json::field<OpenCodeViewProvidersCodec>("providers", &T::providers, json::kRequired),
        json::field("npmPackages", &T::npm_packages, json::kRequired)};
  }
};

// Has the same fields as OpenCodeModelEntry, but its name is written even when empty, because no
// special codec is used for the Pi view.
struct PiModelEntry {
  std::string id;
  std::string name;

  bool operator==(const PiModelEntry&) const = default;
  static constexpr std::string_view kJsonName = "PiModelEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &PiModelEntry::id, json::kRequired),
                      json::field("name", &PiModelEntry::name, json::kDefault)};
  }
};

// One Pi provider, both as the argument of the UI and as a row of the view.
struct PiProviderEntry {
  std::string id;
  std::string name;
  std::string base_url;
  std::string api_key;
  // Corresponds to the value of a row of pi_apis(), for example "anthropic-messages"; it is not
  // checked by this type.
  std::string api;
  std::vector<PiModelEntry> models;
  // Written as "isDefault". The view also names a default provider, and the records do not tie the
  // two together.
  bool is_default = false;

  bool operator==(const PiProviderEntry&) const = default;
  static constexpr std::string_view kJsonName = "PiProviderEntry";
  static constexpr auto json_fields() {
    using T = PiProviderEntry;
    return std::tuple{json::field("id", &T::id, json::kDefault),
                      json::field("name", &T::name, json::kDefault),
                      json::field("baseURL", &T::base_url, json::kDefault),
                      json::field("apiKey", &T::api_key, json::kDefault),
                      json::field("api", &T::api, json::kDefault),
                      json::field("models", &T::models, json::kDefault),
                      json::field("isDefault", &T::is_default, json::kDefault)};
  }
};

// The reply about Pi's configuration. It names two files, the configuration file and a settings
// file, but has a single `exists` flag.
struct PiProviderView {
  std::string config_file;
  bool exists = false;
  std::string settings_file;
  // Empty strings until they are set. Both keys are written even then, so a reader has to treat ""
  // as a possible value.
  std::string default_provider;
  std::string default_model;
  std::vector<PiProviderEntry> providers;
  std::vector<OptionItem> apis;  // always pi_apis()

  bool operator==(const PiProviderView&) const = default;
  static constexpr std::string_view kJsonName = "PiProviderView";
  static constexpr auto json_fields() {
    using T = PiProviderView;
    return std::tuple{json::field("configFile", &T::config_file, json::kRequired),
                      json::field("exists", &T::exists, json::kRequired),
                      json::field("settingsFile", &T::settings_file, json::kRequired),
                      json::field("defaultProvider", &T::default_provider, json::kRequired),
                      json::field("defaultModel", &T::default_model, json::kRequired),
                      json::field("providers", &T::providers, json::kRequired),
                      json::field("apis", &T::apis, json::kRequired)};
  }
};

// The fixed rows: responses/"Responses", chat/"Chat Completions"; the five OpenCode npm
// packages; the three Pi APIs.
const std::vector<OptionItem>& codex_wire_apis();
// Like the other two lists, this returns a reference to one shared constant; a view gets its own
// copy in its vector.
const std::vector<OptionItem>& opencode_npm_packages();
const std::vector<OptionItem>& pi_apis();

// The `entry` arguments, read from their values. The error message has no position.
Result<ClaudeProviderEntry> read_claude_provider_entry(const json::Value& value);
// Reading checks the declared fields only. Whether the strings make sense, such as a known
// wire_api, is left to the caller.
Result<CodexProviderEntry> read_codex_provider_entry(const json::Value& value);
Result<OpenCodeProviderEntry> read_opencode_provider_entry(const json::Value& value);
Result<PiProviderEntry> read_pi_provider_entry(const json::Value& value);

// The replies: compact, declaration order.
std::string write_claude_provider_view(const ClaudeProviderView& view);
std::string write_codex_provider_view(const CodexProviderView& view);
std::string write_opencode_provider_view(const OpenCodeProviderView& view);
std::string write_pi_provider_view(const PiProviderView& view);

}  // namespace quilltap::records

namespace quilltap::json {

// An object whose values may be anything: a repeated key keeps its last value; written with its
// keys in byte order.
template <>
struct Codec<records::HeadersMap> {
  // The two reads differ in their source, JSON text or a tree already parsed. Both replace the old
  // contents of `out`, and neither changes it when the input is not an object.
  static bool read(TextIn& in, records::HeadersMap& out);
  static bool read(ValueIn& in, const Value& v, records::HeadersMap& out);
  // Writes text directly, while to_value builds a tree with the same members and copies the
  // values.
  static void write(Writer& w, const records::HeadersMap& map);
  static Value to_value(const records::HeadersMap& map);
};

}  // namespace quilltap::json
