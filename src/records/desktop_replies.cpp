/*
 * Writes the desktop command replies and supplies the JSON codecs for two records whose field
 * tables live in separate form structs. A codec copies the record into its form and lets the
 * form's table do the writing; reading goes the other way, through a local form that reaches the
 * caller's record only on success. The reply writers below then need just one call, because lists
 * and nested records pick up the right codec by type.
 */
#include "records/desktop_replies.hpp"

namespace quilltap::json {
namespace {

// Copies the strings, since the entry is const and must outlive the writing unchanged. The braces
// fill by position, and three of the values are neighbouring bools that could be swapped without a
// compile error.
records::AgentEntryApiForm form_of(const records::AgentEntryApi& e) {
  return {e.id, e.name, e.installed, e.active, e.executable, e.version, e.workdir};
}

// Takes the form by value so that its strings can be moved out; the order must mirror form_of.
records::AgentEntryApi entry_of(records::AgentEntryApiForm f) {
  return {std::move(f.id), std::move(f.name),    f.installed,         f.active,
          f.executable,    std::move(f.version), std::move(f.workdir)};
}

}  // namespace

bool Codec<records::AgentEntryApi>::read(TextIn& in, records::AgentEntryApi& out) {
  // Reading into a local form keeps out untouched when the read fails halfway.
  records::AgentEntryApiForm form;
  if (!Codec<records::AgentEntryApiForm>::read(in, form)) {
    return false;
  }
  out = entry_of(std::move(form));
  return true;
}

bool Codec<records::AgentEntryApi>::read(ValueIn& in, const Value& v, records::AgentEntryApi& out) {
  records::AgentEntryApiForm form;
  if (!Codec<records::AgentEntryApiForm>::read(in, v, form)) {
    return false;
  }
  out = entry_of(std::move(form));
  return true;
}

void Codec<records::AgentEntryApi>::write(Writer& w, const records::AgentEntryApi& entry) {
  Codec<records::AgentEntryApiForm>::write(w, form_of(entry));
}

Value Codec<records::AgentEntryApi>::to_value(const records::AgentEntryApi& entry) {
  return Codec<records::AgentEntryApiForm>::to_value(form_of(entry));
}

bool Codec<records::DangerHit>::read(TextIn& in, records::DangerHit& out) {
  records::DangerHitForm form;
  if (!Codec<records::DangerHitForm>::read(in, form)) {
    return false;
  }
  out = {std::move(form.code), std::move(form.detail)};
  return true;
}

bool Codec<records::DangerHit>::read(ValueIn& in, const Value& v, records::DangerHit& out) {
  records::DangerHitForm form;
  if (!Codec<records::DangerHitForm>::read(in, v, form)) {
    return false;
  }
  out = {std::move(form.code), std::move(form.detail)};
  return true;
}

void Codec<records::DangerHit>::write(Writer& w, const records::DangerHit& hit) {
  // The braces build a temporary form from copies of both strings, in the order code, detail.
  Codec<records::DangerHitForm>::write(w, {hit.code, hit.detail});
}

Value Codec<records::DangerHit>::to_value(const records::DangerHit& hit) {
  return Codec<records::DangerHitForm>::to_value({hit.code, hit.detail});
}

}  // namespace quilltap::json

namespace quilltap::records {

std::string write_agent_entries(const std::vector<AgentEntryApi>& agents) {
  return json::write_compact(agents);
}
std::string write_environment_status(const EnvironmentStatus& status) {
  return json::write_compact(status);
}
std::string write_agent_install_info(const AgentInstallInfo& info) {
  return json::write_compact(info);
}
std::string write_node_versions(const std::vector<NodeVersion>& versions) {
  return json::write_compact(versions);
}
std::string write_installed_nodes(const std::vector<InstalledNode>& nodes) {
  return json::write_compact(nodes);
}
std::string write_takeover_status(const TakeoverStatus& status) {
  return json::write_compact(status);
}
std::string serialize_provider_catalog(const std::vector<ProviderCatalogEntry>& catalog) {
  return json::write_compact(catalog);
}
std::string write_model_ids(const std::vector<std::string>& ids) {
  return json::write_compact(ids);
}
std::string write_text_result(std::string_view text) {
  // The text hi becomes four bytes, quotes included, and an empty text becomes a pair of quotes,
  // so the reply is still valid JSON.
  std::string out;
  json::append_quoted(out, text);
  return out;
}

}  // namespace quilltap::records
