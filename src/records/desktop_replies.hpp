/*
 * Defines the replies of desktop commands as plain structs, each with a static table that pairs
 * JSON keys with members. The order of the table is the order of the keys in the compact text, so
 * moving a table entry changes the reply even if the members stay where they are. An absent
 * optional is written as null unless its entry carries kOmitWhenAbsent, which drops the key.
 * Records nest through their tables: EnvironmentStatus holds AgentInstallInfo, which holds
 * InstallMethodStatus. The codecs at the end connect two records defined elsewhere to the form
 * tables here.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "records/agent_entry.hpp"
#include "records/danger_hit.hpp"
#include "records/enums.hpp"
#include "records/model_provider.hpp"

// The records that desktop commands answer (compact, declaration order). Each is written only.
// The folder browser's records keep their own writers beside the browser.
namespace quilltap::records {

// The field table of AgentEntryApi (the discovery record): workdir is left out when absent.
struct AgentEntryApiForm {
  // The codec's helpers fill this struct and the record by position, so a member added or moved
  // here must be matched in form_of and entry_of.
  std::string id;
  std::string name;
  bool installed = false;
  bool active = false;
  bool executable = false;
  // Unlike workdir, an absent version keeps its key: an entry with neither ends in "version":null
  // and has no workdir key.
  std::optional<std::string> version;
  std::optional<std::string> workdir;

  // This is the name of the record and not of the form, because both describe the same JSON
  // object.
  static constexpr std::string_view kJsonName = "AgentEntryApi";
  static constexpr auto json_fields() {
    using T = AgentEntryApiForm;
    return std::tuple{json::field("id", &T::id, json::kRequired),
                      json::field("name", &T::name, json::kRequired),
                      json::field("installed", &T::installed, json::kRequired),
                      json::field("active", &T::active, json::kRequired),
                      json::field("executable", &T::executable, json::kRequired),
                      json::field("version", &T::version, json::kDefault),
                      json::field("workdir", &T::workdir, json::kDefault, json::kOmitWhenAbsent)};
  }
};

// DangerHit is plain data without a field table, so this struct repeats its two members in the
// same order and adds one. A hit with code a and detail b is written {"code":"a","detail":"b"}.
// The codec moves or copies the strings between the two by position.
struct DangerHitForm {
  std::string code;
  std::string detail;

  static constexpr std::string_view kJsonName = "DangerHit";
  static constexpr auto json_fields() {
    return std::tuple{json::field("code", &DangerHitForm::code, json::kRequired),
                      json::field("detail", &DangerHitForm::detail, json::kRequired)};
  }
};

// The state of a tool about which only presence, version and path are told; npm and python share
// it, so a key added here appears under both. A tool that was not found is
// {"installed":false,"version":null,"path":null}: the keys stay and the values are null.
struct ToolStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> path;

  bool operator==(const ToolStatus&) const = default;
  static constexpr std::string_view kJsonName = "ToolStatus";
  static constexpr auto json_fields() {
    return std::tuple{json::field("installed", &ToolStatus::installed, json::kRequired),
                      json::field("version", &ToolStatus::version, json::kDefault),
                      json::field("path", &ToolStatus::path, json::kDefault)};
  }
};

// Begins with the same three keys as ToolStatus and adds what matters for Node alone. It is a
// separate struct and not derived from ToolStatus, so a change to the shared keys has to be made
// in both.
struct NodeToolStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> path;
  // Optional so that an unknown major is written as null and cannot be mistaken for version 0.
  std::optional<std::uint32_t> major;
  // A plain flag that whoever fills the record must set; nothing here works it out from major, and
  // it stays false until set.
  bool compatible = false;
  // May be null here, while the source of an InstalledNode is a plain string and is written as
  // text even when empty.
  std::optional<std::string> source;

  bool operator==(const NodeToolStatus&) const = default;
  static constexpr std::string_view kJsonName = "NodeToolStatus";
  static constexpr auto json_fields() {
    using T = NodeToolStatus;
    return std::tuple{json::field("installed", &T::installed, json::kRequired),
                      json::field("version", &T::version, json::kDefault),
                      json::field("path", &T::path, json::kDefault),
                      json::field("major", &T::major, json::kDefault),
                      json::field("compatible", &T::compatible, json::kRequired),
                      json::field("source", &T::source, json::kDefault)};
  }
};

// Adds root to the three common keys. The path and the root are independent optionals, so one can
// be null while the other is set.
struct NvmToolStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> path;
  std::optional<std::string> root;

  bool operator==(const NvmToolStatus&) const = default;
  static constexpr std::string_view kJsonName = "NvmToolStatus";
  static constexpr auto json_fields() {
    using T = NvmToolStatus;
    return std::tuple{json::field("installed", &T::installed, json::kRequired),
                      json::field("version", &T::version, json::kDefault),
                      json::field("path", &T::path, json::kDefault),
                      json::field("root", &T::root, json::kDefault)};
  }
};

// One way to install an agent, with what it needs and what stands in its way. The needs are
// written whether or not they are met; blocked tells whether one of them is missing.
struct InstallMethodStatus {
  std::string id;  // "npm" or "native"
  bool needs_node = false;
  // Always written as a number, also when needs_node is false; it then stays at 0 unless it was
  // set.
  std::uint32_t min_node_major = 0;
  bool needs_python = false;
  // Holds a single reason, so a method that lacks both Node and Python can name only one of them.
  // With no obstacle the key is still there, as "blocked":null.
  std::optional<std::string> blocked;  // "node", "node-version", "python" or none
  std::string display;
  // Belongs to the one method; the record does not make sure that just one method of a list
  // carries it.
  bool recommended = false;

  bool operator==(const InstallMethodStatus&) const = default;
  static constexpr std::string_view kJsonName = "InstallMethodStatus";
  static constexpr auto json_fields() {
    using T = InstallMethodStatus;
    return std::tuple{json::field("id", &T::id, json::kRequired),
                      json::field("needsNode", &T::needs_node, json::kRequired),
                      json::field("minNodeMajor", &T::min_node_major, json::kRequired),
                      json::field("needsPython", &T::needs_python, json::kRequired),
                      json::field("blocked", &T::blocked, json::kDefault),
                      json::field("display", &T::display, json::kRequired),
                      json::field("recommended", &T::recommended, json::kRequired)};
  }
};

// Serves both as a reply of its own, through write_agent_install_info, and as an element of
// EnvironmentStatus::agents, so a changed key reaches both replies. The installed, version and
// path values describe the agent itself, and methods lists the ways to get it.
struct AgentInstallInfo {
  std::string id;
  std::string name;
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> path;
  // An agent without methods is written with an empty array, never with null or a missing key.
  std::vector<InstallMethodStatus> methods;

  bool operator==(const AgentInstallInfo&) const = default;
  static constexpr std::string_view kJsonName = "AgentInstallInfo";
  static constexpr auto json_fields() {
    using T = AgentInstallInfo;
    return std::tuple{json::field("id", &T::id, json::kRequired),
                      json::field("name", &T::name, json::kRequired),
                      json::field("installed", &T::installed, json::kRequired),
                      json::field("version", &T::version, json::kDefault),
                      json::field("path", &T::path, json::kDefault),
                      json::field("methods", &T::methods, json::kRequired)};
  }
};

// Gathers the tool states and the agents in one reply. The four tools are held by value, so a
// missing tool is an object whose installed is false and not a null; a reader can look at
// node.installed without checking node first.
struct EnvironmentStatus {
  NodeToolStatus node;
  ToolStatus npm;
  NvmToolStatus nvm;
  ToolStatus python;
  std::vector<AgentInstallInfo> agents;

  bool operator==(const EnvironmentStatus&) const = default;
  static constexpr std::string_view kJsonName = "EnvironmentStatus";
  static constexpr auto json_fields() {
    using T = EnvironmentStatus;
    return std::tuple{json::field("node", &T::node, json::kRequired),
                      json::field("npm", &T::npm, json::kRequired),
                      json::field("nvm", &T::nvm, json::kRequired),
                      json::field("python", &T::python, json::kRequired),
                      json::field("agents", &T::agents, json::kRequired)};
  }
};

// One Node version of a list, as opposed to InstalledNode, which also has a path.
struct NodeVersion {
  std::string version;
  // The number stands beside the version text and is not derived from it here, so the two must be
  // filled to agree. When it is unknown the reply has "major":null.
  std::optional<std::uint32_t> major;
  bool lts = false;
  // Separate from lts: setting the name does not set the flag, and a version that is not LTS is
  // written with "ltsName":null.
  std::optional<std::string> lts_name;
  bool recommended = false;

  bool operator==(const NodeVersion&) const = default;
  static constexpr std::string_view kJsonName = "NodeVersion";
  static constexpr auto json_fields() {
    using T = NodeVersion;
    return std::tuple{json::field("version", &T::version, json::kRequired),
                      json::field("major", &T::major, json::kDefault),
                      json::field("lts", &T::lts, json::kRequired),
                      json::field("ltsName", &T::lts_name, json::kDefault),
                      json::field("recommended", &T::recommended, json::kRequired)};
  }
};

// One Node found at a path. The same version can appear more than once with different paths, since
// nothing in the record makes a version unique.
struct InstalledNode {
  std::string version;
  std::optional<std::uint32_t> major;
  std::string path;
  std::string source;
  // Default and active are separate flags because they can fall on different entries: one may be
  // the default while another is in use.
  bool is_default = false;
  bool is_active = false;
  bool compatible = false;

  bool operator==(const InstalledNode&) const = default;
  static constexpr std::string_view kJsonName = "InstalledNode";
  static constexpr auto json_fields() {
    using T = InstalledNode;
    return std::tuple{json::field("version", &T::version, json::kRequired),
                      json::field("major", &T::major, json::kDefault),
                      json::field("path", &T::path, json::kRequired),
                      json::field("source", &T::source, json::kRequired),
                      json::field("isDefault", &T::is_default, json::kRequired),
                      json::field("isActive", &T::is_active, json::kRequired),
                      json::field("compatible", &T::compatible, json::kRequired)};
  }
};

// One CLI in the takeover reply, with its state as five independent values rather than one
// enumeration. For example, a CLI can be supported and not installed, or installed while its
// config file does not exist yet.
struct TakeoverStatusItem {
  std::string id;
  std::string name;
  bool installed = false;
  bool supported = false;
  bool active = false;
  std::string config_file;
  bool exists = false;
  // Why a CLI taken over is not served as it should be (the proxy does not run on its port,
  // its provider cannot answer it); absent when all is well.
  std::optional<std::string> problem;

  bool operator==(const TakeoverStatusItem&) const = default;
  static constexpr std::string_view kJsonName = "TakeoverStatusItem";
  static constexpr auto json_fields() {
    using T = TakeoverStatusItem;
    // The problem entry stands last and is dropped when absent, so an item without one ends at
    // "exists" and has seven keys; an item with one has eight. A reader must take the missing key
    // as no problem and not expect a null.
    return std::tuple{json::field("id", &T::id, json::kRequired),
                      json::field("name", &T::name, json::kRequired),
                      json::field("installed", &T::installed, json::kRequired),
                      json::field("supported", &T::supported, json::kRequired),
                      json::field("active", &T::active, json::kRequired),
                      json::field("configFile", &T::config_file, json::kRequired),
                      json::field("exists", &T::exists, json::kRequired),
                      json::field("problem", &T::problem, json::kDefault, json::kOmitWhenAbsent)};
  }
};

// The items together with the port they belong to. Without items and with the port unset the reply
// is {"items":[],"proxyPort":0}.
struct TakeoverStatus {
  std::vector<TakeoverStatusItem> items;
  // Sixteen bits hold the whole port range, 0 to 65535; a wider number has to be checked before it
  // is stored, as the conversion would wrap 65536 to 0.
  std::uint16_t proxy_port = 0;

  bool operator==(const TakeoverStatus&) const = default;
  static constexpr std::string_view kJsonName = "TakeoverStatus";
  static constexpr auto json_fields() {
    return std::tuple{json::field("items", &TakeoverStatus::items, json::kRequired),
                      json::field("proxyPort", &TakeoverStatus::proxy_port, json::kRequired)};
  }
};

// One agent's endpoint of a preset; "" where a field does not apply, never null.
struct ProviderEndpoint {
  // Ties the endpoint to its agent by text; the position in the list carries no such meaning. The
  // other members are plain strings, so one that does not apply is written as an empty text with
  // its key kept, for example "wireApi":"".
  std::string agent;
  std::string base_url;
  std::string wire_api;
  std::string npm;
  std::string pi_api;

  bool operator==(const ProviderEndpoint&) const = default;
  static constexpr std::string_view kJsonName = "ProviderEndpoint";
  static constexpr auto json_fields() {
    using T = ProviderEndpoint;
    return std::tuple{json::field("agent", &T::agent, json::kRequired),
                      json::field("baseUrl", &T::base_url, json::kRequired),
                      json::field("wireApi", &T::wire_api, json::kRequired),
                      json::field("npm", &T::npm, json::kRequired),
                      json::field("piApi", &T::pi_api, json::kRequired)};
  }
};

// One model-provider preset; no value is ever null.
struct ProviderCatalogEntry {
  // All members are plain strings, lists or enumerations with a default. That is what keeps null
  // out of the reply, so a new member that may be missing needs an empty value and not an
  // optional.
  std::string id;
  std::string name;
  std::string display_name;
  std::string base_url;
  // The three enumerations have initialisers because a default-built entry would otherwise hold an
  // indeterminate value, and reading that to write the reply would be undefined.
  ApiFormat api_format = ApiFormat::kAnthropic;
  AuthStyle auth_style = AuthStyle::kAuto;
  // Written as nested objects through the table of ProviderEndpoint; an empty list gives [] and
  // the key remains.
  std::vector<ProviderEndpoint> endpoints;
  std::vector<std::string> models;
  std::string models_url;
  std::string console_url;
  std::string website_url;
  ProviderCategory category = ProviderCategory::kCustom;

  bool operator==(const ProviderCatalogEntry&) const = default;
  static constexpr std::string_view kJsonName = "ProviderCatalogEntry";
  static constexpr auto json_fields() {
    using T = ProviderCatalogEntry;
    // Twelve entries, one for each member. A member left out of this table would still take part
    // in operator== but would never show in the reply.
    return std::tuple{json::field("id", &T::id, json::kRequired),
                      json::field("name", &T::name, json::kRequired),
                      json::field("displayName", &T::display_name, json::kRequired),
                      json::field("baseUrl", &T::base_url, json::kRequired),
                      json::field("apiFormat", &T::api_format, json::kRequired),
                      json::field("authStyle", &T::auth_style, json::kRequired),
                      json::field("endpoints", &T::endpoints, json::kRequired),
                      json::field("models", &T::models, json::kRequired),
                      json::field("modelsUrl", &T::models_url, json::kRequired),
                      json::field("consoleUrl", &T::console_url, json::kRequired),
                      json::field("websiteUrl", &T::website_url, json::kRequired),
                      json::field("category", &T::category, json::kRequired)};
  }
};

// The answers of get_agents and the other list commands.
std::string write_agent_entries(const std::vector<AgentEntryApi>& agents);
// Like the writers around it, returns a new string and leaves the record unchanged.
std::string write_environment_status(const EnvironmentStatus& status);
std::string write_agent_install_info(const AgentInstallInfo& info);
// The array keeps the order of the vector, so any sorting must be done before the call; an empty
// vector gives [].
std::string write_node_versions(const std::vector<NodeVersion>& versions);
std::string write_installed_nodes(const std::vector<InstalledNode>& nodes);
std::string write_takeover_status(const TakeoverStatus& status);
// get_provider_catalog: the presets in catalogue order.
std::string serialize_provider_catalog(const std::vector<ProviderCatalogEntry>& catalog);
// fetch_provider_models: an array of model ids.
std::string write_model_ids(const std::vector<std::string>& ids);
// A command whose result is a text answers it as a JSON string.
std::string write_text_result(std::string_view text);

}  // namespace quilltap::records

namespace quilltap::json {

// The discovery records take the field tables above.
template <>
struct Codec<records::AgentEntryApi> {
  // Reads from JSON text. On false, out keeps its former value, because the result is assigned
  // only after the whole form was read.
  static bool read(TextIn& in, records::AgentEntryApi& out);
  // Does the same from a Value that already exists in memory, with the same promise about out.
  static bool read(ValueIn& in, const Value& v, records::AgentEntryApi& out);
  // Writes into a writer that the caller owns, so the entry can be an element of a larger text,
  // such as the array of write_agent_entries.
  static void write(Writer& w, const records::AgentEntryApi& entry);
  // Builds a Value instead of text from the same table, so both outputs have the same keys and
  // leave out an absent workdir alike.
  static Value to_value(const records::AgentEntryApi& entry);
};

// Specialised here because DangerHit has no table of its own. Code that reads or writes a
// DangerHit must include this header first: a specialisation has to be declared before the first
// use that would instantiate the general template.
template <>
struct Codec<records::DangerHit> {
  static bool read(TextIn& in, records::DangerHit& out);
  static bool read(ValueIn& in, const Value& v, records::DangerHit& out);
  static void write(Writer& w, const records::DangerHit& hit);
  static Value to_value(const records::DangerHit& hit);
};

}  // namespace quilltap::json
