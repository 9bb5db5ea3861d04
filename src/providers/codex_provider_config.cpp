/*
 * Lists, saves, removes and selects the custom providers of Codex's config.toml. Each edit checks
 * its input, then takes the editor lock, loads the file into a TOML document, changes that
 * document and writes its text back. An error before the write drops the document and leaves the
 * file as it was. A successful edit returns a view made by reading the file again, through the
 * same listing that callers can use on its own. The active provider, the model and a fallback
 * token are top-level keys shared by the provider tables.
 */
#include "providers/codex_provider_config.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "log/log.hpp"
#include "providers/model_provider_store.hpp"
#include "toml/document.hpp"
#include "util/error_codes.hpp"
#include "util/utf8.hpp"

namespace quilltap::providers::codex_provider_config {

using config_files::AgentConfigPlace;
using config_files::display_path;
using config_files::EditorFiles;
using config_files::has_http_scheme;
using config_files::invalid_provider_key_message;
using config_files::is_valid_provider_key;
using config_files::key_to_store;
using config_files::trimmed;
using config_files::write_text_at;
namespace {

constexpr log::Target kLog("quilltap_lib::services::codex_provider_config");

using records::CodexProviderEntry;
using records::CodexProviderView;

const std::string kProviders = "model_providers";
const std::string kActive = "model_provider";
const std::string kModel = "model";
// Looked up in two places: inside a provider's table, and at the top level as the fallback for
// tables without their own.
const std::string kToken = "experimental_bearer_token";

// Upsert compares these exactly. That is enough, because the key check before it already refuses
// capitals.
constexpr std::array<std::string_view, 3> kBuiltIns = {"openai", "ollama", "lmstudio"};

// Both spellings count, [model_providers.x] as well as x = { ... }, so a provider written inline
// is handled like one with its own header.
bool is_table(toml::Kind kind) {
  return kind == toml::Kind::kTable || kind == toml::Kind::kInlineTable;
}

Result<std::string> read_codex_config_text(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    return make_error("read", bytes.error().message);
  }
  // A missing file becomes empty text, which parses to an empty document; this lets upsert build a
  // config from nothing.
  if (!bytes->has_value()) {
    return std::string();
  }
  if (!util::is_valid_utf8(**bytes)) {
    return make_error("read", fmt::format("read {} failed: stream did not contain valid UTF-8",
                                          display_path(path)));
  }
  return std::move(**bytes);
}

Result<toml::Document> parse_codex_config(std::string text, const std::filesystem::path& path) {
  auto doc = toml::Document::parse(std::move(text));
  if (!doc) {
    return make_error(
        "toml", fmt::format("{} is not valid TOML: {}", display_path(path), doc.error().message));
  }
  return doc;
}

// Failures keep the code of the step that failed: "read" for the bytes and the UTF-8 check, "toml"
// for the parse.
Result<toml::Document> load(const std::filesystem::path& path) {
  auto text = read_codex_config_text(path);
  if (!text) {
    return text.error();
  }
  return parse_codex_config(std::move(text).value(), path);
}

// An edit the document refused (its result would not have read back as intended).
Error edit_failed(const std::filesystem::path& path, const Error& error) {
  return make_error("toml",
                    fmt::format("{} could not be edited: {}", display_path(path), error.message));
}

// Upsert picks its stored token in this same order. The two must agree, or a masked key sent back
// would stand for a different token than the one shown.
std::string codex_provider_token(const toml::Document& doc, const std::string& id) {
  if (auto own = doc.string_at({kProviders, id, kToken})) {
    return *own;
  }
  return doc.string_at({kToken}).value_or("");
}

// Builds one entry per provider table, with defaults where a key is absent or not a string: the id
// for the name, the default wire API, and empty text for the URL.
std::vector<CodexProviderEntry> codex_provider_entries(const toml::Document& doc,
                                                       const std::string& active_id,
                                                       const std::string& model) {
  std::vector<CodexProviderEntry> entries;
  if (!is_table(doc.kind({kProviders}))) {
    return entries;
  }
  for (const std::string& id : doc.keys({kProviders})) {
    // Skips values such as model_providers.x = 1, which have no fields to show. Remove and select
    // still accept such an entry, as they test only that it is present.
    if (!is_table(doc.kind({kProviders, id}))) {
      continue;
    }
    CodexProviderEntry entry;
    entry.id = id;
    entry.name = doc.string_at({kProviders, id, "name"}).value_or(id);
    entry.base_url = doc.string_at({kProviders, id, "base_url"}).value_or("");
    entry.wire_api =
        doc.string_at({kProviders, id, "wire_api"}).value_or(std::string(kCodexDefaultWireApi));
    // The token is masked before it enters the entry, so the plain value does not leave through a
    // view.
    entry.api_key = model_provider_store::mask_api_key(codex_provider_token(doc, id));
    entry.active = id == active_id;
    // The file has one top-level model, which belongs to whichever provider is active; the other
    // entries show none.
    entry.model = entry.active ? model : "";
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

std::filesystem::path codex_config_location(const AgentConfigPlace& place) {
  const std::filesystem::path relative = std::filesystem::path(".codex") / "config.toml";
  return place.home ? *place.home / relative : relative;
}

CodexProviderView list_codex_providers(const std::filesystem::path& path) {
  CodexProviderView view;
  view.config_file = display_path(path);
  view.exists = platform::path_exists(path);
  view.wire_apis = records::codex_wire_apis();
  auto doc = load(path);
  // A file that cannot be loaded returns the view as filled so far, with its path, existence and
  // wire APIs but no providers and no active id.
  if (!doc) {
    return view;
  }
  // The active id may name a provider without a table here, a built-in one for example; then no
  // entry is marked active.
  view.active_id = doc->string_at({kActive}).value_or("");
  view.providers =
      codex_provider_entries(doc.value(), view.active_id, doc->string_at({kModel}).value_or(""));
  return view;
}

Result<CodexProviderView> upsert_codex_provider(const CodexProviderEntry& entry,
                                                const EditorFiles& files) {
  const std::string id = trimmed(entry.id);
  if (!is_valid_provider_key(id)) {
    return make_error(util::kCodeInvalid, invalid_provider_key_message(id));
  }
  for (const std::string_view built_in : kBuiltIns) {
    if (id == built_in) {
      return make_error(util::kCodeInvalid,
                        fmt::format("cannot override Codex built-in provider `{}` "
                                    "(Codex 0.148+ rejects the whole config); pick a "
                                    "custom id",
                                    id));
    }
  }
  const std::string name = trimmed(entry.name);
  if (name.empty()) {
    return make_error(util::kCodeInvalid,
                      "provider name must not be empty (Codex rejects unnamed provider tables)");
  }
  const std::string base = trimmed(entry.base_url);
  if (base.empty()) {
    return make_error(util::kCodeInvalid, "base_url must not be empty");
  }
  if (!has_http_scheme(base)) {
    return make_error(util::kCodeInvalid, "base_url must start with http:// or https://");
  }
  // Only a blank value gets the default. An explicit "chat" passes the check below and is saved as
  // given.
  std::string wire = trimmed(entry.wire_api);
  if (wire.empty()) {
    // Current Codex refuses a whole config.toml that names the "chat" wire API.
    wire = "responses";
  }
  if (wire != "chat" && wire != "responses") {
    return make_error(util::kCodeInvalid,
                      fmt::format("invalid wire_api '{}': expected one of chat, responses", wire));
  }
  const auto path = codex_config_location(files.place);
  // The lock spans load, edit and write, so another edit under the same lock cannot land in
  // between and be overwritten by this older copy.
  return files.lock.with([&]() -> Result<CodexProviderView> {
    auto doc = load(path);
    if (!doc) {
      return doc.error();
    }
    if (auto r = doc->set_string({kActive}, id); !r) {
      return edit_failed(path, r.error());
    }
    // Something like model_providers = 3 cannot hold provider tables, so it is removed here and
    // the table is created afresh below.
    const toml::Kind providers_kind = doc->kind({kProviders});
    if (providers_kind != toml::Kind::kAbsent && !is_table(providers_kind)) {
      kLog.warn("config.toml 的 model_providers 不是表，已重置为空表");
      if (auto r = doc->remove({kProviders}); !r) {
        return edit_failed(path, r.error());
      }
    }
    const toml::Kind entry_kind = doc->kind({kProviders, id});
    // An existing table is updated in place and keeps keys that this editor does not set. An entry
    // of another kind is refused, not replaced, unlike a non-table model_providers above.
    if (entry_kind == toml::Kind::kAbsent) {
      if (auto r = doc->ensure_table({kProviders, id}); !r) {
        return edit_failed(path, r.error());
      }
    } else if (!is_table(entry_kind)) {
      return make_error("not_table", fmt::format("[model_providers.{}] is not a table", id));
    }
    // Both tokens are read before the key is decided, and kept apart: the first tells whether the
    // table itself must change, the second only what the view may have shown.
    const std::optional<std::string> own_token = doc->string_at({kProviders, id, kToken});
    const std::optional<std::string> top_token = doc->string_at({kToken});
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"name", name},
                                     {"base_url", base},
                                     {"wire_api", wire}}) {
      if (auto r = doc->set_string({kProviders, id, key}, value); !r) {
        return edit_failed(path, r.error());
      }
    }
    // The view showed the provider's own token, else the top-level one: a masked key keeps
    // whichever it showed.
    const std::string shown = own_token ? *own_token : top_token.value_or("");
    // Yields the typed key, the stored token when a mask came back, or empty text for a blank key.
    // A mask with no stored token behind it is an error, and the edits made so far are dropped.
    auto key = key_to_store(entry.api_key, shown);
    if (!key) {
      return key.error();
    }
    // A blank key removes the table's own token. A typed key is written only when it differs from
    // that token. A mask writes nothing: with only a top-level token "T" stored, `key` is "T"
    // here, yet it stays at the top level and is not copied into the table.
    if (key->empty()) {
      if (auto r = doc->remove({kProviders, id, kToken}); !r) {
        return edit_failed(path, r.error());
      }
    } else if (!model_provider_store::shows_mask(trimmed(entry.api_key)) &&
               *key != own_token.value_or("")) {
      if (auto r = doc->set_string({kProviders, id, kToken}, *key); !r) {
        return edit_failed(path, r.error());
      }
    }
    // Also true for a token kept through its mask, so a save that leaves the key alone still asks
    // for an owner-only file.
    const bool holds_key = !key->empty();
    // A blank model leaves the top-level model as it is, even though the active provider may just
    // have changed.
    if (const std::string model = trimmed(entry.model); !model.empty()) {
      if (auto r = doc->set_string({kModel}, model); !r) {
        return edit_failed(path, r.error());
      }
    }
    if (auto written = write_text_at(path, doc->text(), files.ops, holds_key); !written) {
      return written.error();
    }
    return list_codex_providers(path);
  });
}

Result<CodexProviderView> remove_codex_provider(std::string_view id_arg, const EditorFiles& files) {
  const std::string id = trimmed(id_arg);
  if (id.empty()) {
    return make_error(util::kCodeInvalid, "provider id must not be empty");
  }
  const auto path = codex_config_location(files.place);
  return files.lock.with([&]() -> Result<CodexProviderView> {
    if (!platform::path_exists(path)) {
      return list_codex_providers(path);
    }
    auto doc = load(path);
    if (!doc) {
      return doc.error();
    }
    // An absent model_provider compares unequal to any id, so it never counts as active.
    const bool active = doc->string_at({kActive}) == id;
    // The parent is checked to be a table first; the entry itself may be of any kind, so a
    // malformed one can be removed too.
    const bool removed =
        is_table(doc->kind({kProviders})) && doc->kind({kProviders, id}) != toml::Kind::kAbsent;
    std::vector<toml::Path> removals;
    if (removed) {
      removals.push_back({kProviders, id});
    }
    // The model was chosen for this provider, so it goes along with the active choice; removing an
    // inactive provider leaves both.
    if (active) {
      removals.push_back({kActive});
      removals.push_back({kModel});
    }
    removals.push_back({kToken});
    for (const toml::Path& p : removals) {
      if (auto r = doc->remove(p); !r) {
        return edit_failed(path, r.error());
      }
    }
    // Checked after the removals, so taking out the last provider also drops the empty parent
    // table.
    if (is_table(doc->kind({kProviders})) && doc->keys({kProviders}).empty()) {
      if (auto r = doc->remove({kProviders}); !r) {
        return edit_failed(path, r.error());
      }
    }
    // The top-level token is taken out of the document in every case, but that reaches the disk
    // only together with one of these two changes. For an unknown id the file stays untouched.
    if (active || removed) {
      if (auto written = write_text_at(path, doc->text(), files.ops); !written) {
        return written.error();
      }
    }
    return list_codex_providers(path);
  });
}

// Changes only the active id; the top-level model and the tokens stay as they are.
Result<CodexProviderView> select_codex_provider(std::string_view id_arg, const EditorFiles& files) {
  const std::string id = trimmed(id_arg);
  if (id.empty()) {
    return make_error(util::kCodeInvalid, "provider id must not be empty");
  }
  const auto path = codex_config_location(files.place);
  return files.lock.with([&]() -> Result<CodexProviderView> {
    auto doc = load(path);
    if (!doc) {
      return doc.error();
    }
    // Any kind of entry will do, but one must be there: "openai" is not found unless the file has
    // an entry of that name.
    if (!is_table(doc->kind({kProviders})) || doc->kind({kProviders, id}) == toml::Kind::kAbsent) {
      return make_error("not_found", fmt::format("provider '{}' not found in config.toml", id));
    }
    if (auto r = doc->set_string({kActive}, id); !r) {
      return edit_failed(path, r.error());
    }
    if (auto written = write_text_at(path, doc->text(), files.ops); !written) {
      return written.error();
    }
    return list_codex_providers(path);
  });
}

}  // namespace quilltap::providers::codex_provider_config
