/*
 * Reads and edits the "provider" section of OpenCode's JSON configuration file. The location is
 * picked first, from the home and APPDATA candidates. Upsert and remove check their input before
 * taking the editor lock, then read the file, change one provider entry, write the whole document
 * back and return a freshly read view. Content the form does not carry survives, because edits
 * start from the stored JSON. API keys are masked in the view, so upsert must turn a masked key
 * back into the stored one before writing.
 */
#include "providers/opencode_config.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "providers/model_provider_store.hpp"
#include "util/error_codes.hpp"
#include "util/text.hpp"

namespace quilltap::providers::opencode_config {

using config_files::AgentConfigPlace;
using config_files::display_path;
using config_files::EditorFiles;
using config_files::has_http_scheme;
using config_files::invalid_provider_key_message;
using config_files::is_valid_provider_key;
using config_files::key_to_store;
using config_files::read_config_at;
using config_files::trimmed;
using config_files::write_config_at;
namespace {

using records::OpenCodeModelEntry;
using records::OpenCodeProviderEntry;
using records::OpenCodeProviderView;

constexpr std::string_view kDefaultNpm = "@ai-sdk/openai-compatible";

// A missing key, a value that is not a string and a parent that is not an object all give the
// fallback, so hand-edited files of an unexpected shape can still be read.
std::string string_or(const json::Value& object, std::string_view key, std::string fallback) {
  if (!object.is_object()) {
    return fallback;
  }
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Returns a reference into `object`, or to one shared null when there is nothing to find, so
// lookups can be chained without checks. The reference must not outlive `object` or a change to
// that member.
const json::Value& member(const json::Value& object, std::string_view key) {
  static const json::Value none;
  if (!object.is_object()) {
    return none;
  }
  const auto it = object.find(key);
  return it != object.end() ? *it : none;
}

// As read_config_at, except that a missing or blank file starts as {"$schema": <schema URL>}.
Result<json::Value> read_opencode_config(const std::filesystem::path& path) {
  bool empty = false;
  auto root = read_config_at(path, &empty);
  // An error passes through unchanged; only a missing or blank file gets the starting document, so
  // a file that already holds {} is not given a schema.
  if (root && empty) {
    return json::Value{{"$schema", std::string(kOpenCodeSchemaUrl)}};
  }
  return root;
}

OpenCodeProviderEntry parse_opencode_provider(const std::string& id, const json::Value& value) {
  OpenCodeProviderEntry entry;
  entry.id = id;
  // Absent names fall back to ids, here and for the models below: a model "m1" without a name is
  // listed as "m1".
  entry.name = string_or(value, "name", id);
  entry.npm = string_or(value, "npm", std::string(kDefaultNpm));
  const json::Value& options = member(value, "options");
  entry.base_url = string_or(options, "baseURL", "");
  entry.api_key = model_provider_store::mask_api_key(string_or(options, "apiKey", ""));
  if (const json::Value& headers = member(options, "headers"); headers.is_object()) {
    for (const auto& [key, header] : headers.items()) {
      entry.headers.emplace(key, header);
    }
  }
  if (const json::Value& models = member(value, "models"); models.is_object()) {
    for (const auto& [key, model] : models.items()) {
      entry.models.push_back(OpenCodeModelEntry{key, string_or(model, "name", key)});
    }
  }
  return entry;
}

void set_or_erase(json::Value& object, const std::string& key, const std::string& text) {
  if (text.empty()) {
    object.erase(key);
  } else {
    object[key] = text;
  }
}

// The stored provider with the fields the form carries replaced: every other key of the entry,
// of its options and of each model the form keeps stays as it was.
json::Value build_opencode_provider_object(const json::Value& stored,
                                           const OpenCodeProviderEntry& entry,
                                           const std::string& base_url,
                                           const std::string& api_key) {
  // Works on a copy, so keys unknown to the form are carried along. A stored value that is not an
  // object is dropped and the entry starts empty.
  json::Value provider = stored.is_object() ? stored : json::Value::object();
  provider["name"] = entry.name;
  const std::string npm = trimmed(entry.npm);
  provider["npm"] = npm.empty() ? std::string(kDefaultNpm) : npm;
  const json::Value& stored_options = member(provider, "options");
  json::Value options = stored_options.is_object() ? stored_options : json::Value::object();
  set_or_erase(options, "baseURL", base_url);
  set_or_erase(options, "apiKey", api_key);
  // Headers are replaced as a set, not merged: one that the form no longer lists disappears from
  // the file.
  if (entry.headers.empty()) {
    options.erase("headers");
  } else {
    json::Value headers = json::Value::object();
    for (const auto& [key, value] : entry.headers) {
      headers[key] = value;
    }
    options["headers"] = std::move(headers);
  }
  if (options.empty()) {
    provider.erase("options");
  } else {
    provider["options"] = std::move(options);
  }
  const json::Value& stored_models = member(provider, "models");
  // Starting from an empty object is what deletes models the form has dropped. Each remaining one
  // is looked up by its trimmed id, so a model given a new id starts without the extra keys of the
  // old one.
  json::Value models = json::Value::object();
  for (const OpenCodeModelEntry& model : entry.models) {
    const std::string id = trimmed(model.id);
    if (id.empty()) {
      continue;
    }
    const json::Value& kept = member(stored_models, id);
    // A stored "m1" of {"name": "One", "limit": 5} sent back with a blank name becomes {"name":
    // "m1", "limit": 5}. If an id occurs twice in the form, the later row wins.
    json::Value written = kept.is_object() ? kept : json::Value::object();
    const std::string name = trimmed(model.name);
    written["name"] = name.empty() ? id : name;
    models[id] = std::move(written);
  }
  if (models.empty()) {
    provider.erase("models");
  } else {
    provider["models"] = std::move(models);
  }
  return provider;
}

}  // namespace

std::filesystem::path opencode_config_location(const AgentConfigPlace& place) {
  std::vector<std::filesystem::path> candidates;
  if (place.home) {
    candidates.push_back(*place.home / ".config" / "opencode" / "opencode.json");
  }
  if (place.appdata) {
    candidates.push_back(*place.appdata / "opencode" / "opencode.json");
  }
  // The first existing file wins, home before APPDATA. If neither exists, the first candidate is
  // where a new file would go; with no folders known at all, it is a relative path in the working
  // directory.
  for (const auto& candidate : candidates) {
    if (platform::path_exists(candidate)) {
      return candidate;
    }
  }
  return candidates.empty() ? std::filesystem::path("opencode.json") : candidates.front();
}

OpenCodeProviderView read_opencode_providers(const std::filesystem::path& path) {
  OpenCodeProviderView view;
  view.config_file = display_path(path);
  view.exists = platform::path_exists(path);
  view.npm_packages = records::opencode_npm_packages();
  auto root = read_opencode_config(path);
  // A read or parse error is not reported here: the view has no providers, while `exists` still
  // tells whether the file is there.
  if (!root) {
    return view;
  }
  if (const json::Value& providers = member(*root, "provider"); providers.is_object()) {
    for (const auto& [id, value] : providers.items()) {
      view.providers.push_back(parse_opencode_provider(id, value));
    }
  }
  return view;
}

// An empty API key removes the stored one, unlike in the model provider store, where a blank key
// keeps it. The key is settled under the lock, against the file as it is at that moment.
Result<OpenCodeProviderView> upsert_opencode_provider(const OpenCodeProviderEntry& entry,
                                                      const EditorFiles& files) {
  const std::string id = trimmed(entry.id);
  if (!is_valid_provider_key(id)) {
    return make_error(util::kCodeInvalid, invalid_provider_key_message(id));
  }
  if (util::trim(entry.name).empty()) {
    return make_error(util::kCodeInvalid, "provider name must not be empty");
  }
  std::string base = trimmed(entry.base_url);
  if (base.empty()) {
    return make_error(util::kCodeInvalid, "baseURL must not be empty");
  }
  if (!has_http_scheme(base)) {
    return make_error(util::kCodeInvalid, "baseURL must start with http:// or https://");
  }
  const bool has_model = std::any_of(entry.models.begin(), entry.models.end(),
                                     [](const auto& m) { return !util::trim(m.id).empty(); });
  if (!has_model) {
    return make_error(util::kCodeInvalid, "at least one model is required");
  }
  // All trailing slashes go, so a base ending in "/v1//" is saved ending in "/v1".
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  const auto path = opencode_config_location(files.place);
  return files.lock.with([&]() -> Result<OpenCodeProviderView> {
    auto root = read_opencode_config(path);
    if (!root) {
      return root.error();
    }
    // A "provider" value of another type is replaced by an empty object, since the entry below has
    // to be stored by id.
    if (auto it = root->find("provider"); it == root->end() || !it->is_object()) {
      (*root)["provider"] = json::Value::object();
    }
    json::Value& providers = (*root)["provider"];
    // A copy, not a reference, because the entry it came from is overwritten below while the old
    // options and models are still needed to build the new one.
    const json::Value stored = member(providers, id);
    auto key = key_to_store(entry.api_key, string_or(member(stored, "options"), "apiKey", ""));
    if (!key) {
      return key.error();
    }
    providers[id] = build_opencode_provider_object(stored, entry, base, *key);
    if (auto written = write_config_at(path, *root, files.ops, !key->empty()); !written) {
      return written.error();
    }
    // Reading back takes no lock of its own, so it can run inside this step, and no other edit
    // under this lock can come between the write and the view.
    return read_opencode_providers(path);
  });
}

// The provider-key rule is not applied here, so a hand-written entry such as "My_Provider", which
// upsert would refuse, can still be removed. An unknown id is not an error: the file is left
// unwritten and the current view is returned.
Result<OpenCodeProviderView> remove_opencode_provider(std::string_view id_arg,
                                                      const EditorFiles& files) {
  const std::string id = trimmed(id_arg);
  if (id.empty()) {
    return make_error(util::kCodeInvalid, "provider id must not be empty");
  }
  const auto path = opencode_config_location(files.place);
  return files.lock.with([&]() -> Result<OpenCodeProviderView> {
    // Without a file there is nothing to remove, and returning here avoids creating one.
    if (!platform::path_exists(path)) {
      return read_opencode_providers(path);
    }
    auto root = read_opencode_config(path);
    if (!root) {
      return root.error();
    }
    if (auto it = root->find("provider");
        it != root->end() && it->is_object() && it->contains(id)) {
      it->erase(id);
      if (auto written = write_config_at(path, *root, files.ops); !written) {
        return written.error();
      }
    }
    return read_opencode_providers(path);
  });
}

}  // namespace quilltap::providers::opencode_config
