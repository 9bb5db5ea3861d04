/*
 * Reads and edits two JSON files that lie side by side, one with the providers and one with the
 * default choice. An edit trims and checks its arguments first, then does the rest inside
 * files.lock: it parses the current content, changes the tree in memory, writes it back through
 * write_json_atomic and builds the reply by reading the files again, so the caller sees what is
 * stored rather than what it sent. Reading for a view turns bad input into empty values, while an
 * edit stops with an error when an existing models.json cannot be read, which keeps that content
 * from being overwritten.
 */
#include "providers/pi_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "providers/model_provider_store.hpp"
#include "util/error_codes.hpp"
#include "util/utf8.hpp"

namespace quilltap::providers::pi_config {

using config_files::AgentConfigPlace;
using config_files::display_path;
using config_files::EditorFiles;
using config_files::has_http_scheme;
using config_files::invalid_provider_key_message;
using config_files::is_valid_provider_key;
using config_files::json_kind;
using config_files::key_to_store;
using config_files::read_config_at;
using config_files::trimmed;
namespace {

using records::PiModelEntry;
using records::PiProviderEntry;
using records::PiProviderView;

// Stands in for a missing or non-string "api" when a provider is read and for a blank one when it
// is saved, so both directions agree.
constexpr std::string_view kDefaultApi = "anthropic-messages";

// Gives the fallback for a non-object, an absent key or a value of another type, so callers need
// no type checks of their own. A string that is present but empty counts as a value: {"name": ""}
// with the fallback "m1" gives "", not "m1".
std::string string_or(const json::Value& object, std::string_view key, std::string fallback) {
  if (!object.is_object()) {
    return fallback;
  }
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Settings that cannot be read count as empty.
json::Value read_pi_settings(const std::filesystem::path& path) {
  // The order of the tests matters: first the result, then the optional inside it, and only then
  // the bytes, which are dereferenced twice.
  auto bytes = platform::read_file(path);
  if (!bytes || !bytes->has_value() || !util::is_valid_utf8(**bytes)) {
    return json::Value::object();
  }
  auto value = json::parse_value(**bytes);
  if (!value || !value->is_object()) {
    return json::Value::object();
  }
  return std::move(value).value();
}

// The returned pointer leads into `root`, so it holds only while `root` lives and its "providers"
// member stays in place. A missing section is added in memory and reaches the disk with the
// caller's own write. A section of another type is an error, since filling it would discard what
// it holds.
Result<json::Value*> pi_providers_section(json::Value& root, const std::filesystem::path& path) {
  auto it = root.find("providers");
  if (it == root.end()) {
    root["providers"] = json::Value::object();
    return &root["providers"];
  }
  if (!it->is_object()) {
    return make_error(util::kCodeInvalid, fmt::format("{} 'providers' must be an object (found {})",
                                                      display_path(path), json_kind(*it)));
  }
  return &*it;
}

// The error code tells the failed stage: "create" for the folder, "write" for the content,
// "replace" for the final rename. `holds_key` becomes the owner_only option of the replacement;
// upsert_pi_provider sets it when the saved provider has a key.
Result<void> write_json_atomic(const json::Value& value, const std::filesystem::path& target,
                               platform::FileOps& ops, bool holds_key = false) {
  if (target.has_parent_path()) {
    if (auto made = platform::create_folders(target.parent_path()); !made) {
      return make_error("create",
                        fmt::format("create {} failed: {}", display_path(target.parent_path()),
                                    made.error().message));
    }
  }
  platform::ReplaceOptions options;
  options.temp = target;
  // replace_extension drops the old extension and adds the dot itself: models.json gives
  // models.json.quilltap-tmp. The temporary file lies beside its target, so the rename does not
  // have to cross file systems.
  options.temp.replace_extension("json.quilltap-tmp");
  options.owner_only = holds_key;
  auto written =
      platform::replace_file_keeping_mode(target, json::write_pretty(value) + "\n", options, ops);
  if (!written) {
    if (written.error().code == platform::kReplaceRenameFailed) {
      return make_error("replace", fmt::format("replace {} failed: {}", display_path(target),
                                               written.error().message));
    }
    // A read-only target is named itself; a temporary file that could not be made, by its path.
    const bool read_only = written.error().code == platform::kReplaceReadOnly;
    return make_error(
        "write", fmt::format("write {} failed: {}", display_path(read_only ? target : options.temp),
                             written.error().message));
  }
  config_files::log_if_narrowed(written.value());
  return {};
}

// Accepts any JSON value: one that is not an object still gives an entry with its id, the default
// api and no models. The key is masked here, before the entry can leave in a view. Models without
// a string "id" are skipped, and one without a name shows its id:
// [{"id":"b"},{"id":"a","name":"A"}] becomes a/"A", b/"b".
PiProviderEntry parse_pi_provider(const std::string& id, const json::Value& value) {
  PiProviderEntry entry;
  entry.id = id;
  entry.name = string_or(value, "name", "");
  entry.base_url = string_or(value, "baseUrl", "");
  entry.api_key = model_provider_store::mask_api_key(string_or(value, "apiKey", ""));
  entry.api = string_or(value, "api", std::string(kDefaultApi));
  if (value.is_object()) {
    if (auto models = value.find("models"); models != value.end() && models->is_array()) {
      for (const json::Value& model : *models) {
        if (model.is_object() && model.contains("id") && model["id"].is_string()) {
          const std::string model_id = model["id"].get<std::string>();
          entry.models.push_back(PiModelEntry{model_id, string_or(model, "name", model_id)});
        }
      }
    }
  }
  // A stable sort keeps models that share an id in file order. Only the view is sorted; the file
  // keeps its own order.
  std::stable_sort(entry.models.begin(), entry.models.end(),
                   [](const PiModelEntry& a, const PiModelEntry& b) { return a.id < b.id; });
  return entry;
}

// The stored provider with the fields the form carries replaced: every other key of the entry
// and of each model the form keeps (matched by id, each stored model used once) stays.
json::Value build_pi_provider_object(const json::Value& stored, const PiProviderEntry& entry,
                                     const std::string& api, const std::string& api_key) {
  // A provider not stored yet comes in as null and starts as an empty object.
  json::Value provider = stored.is_object() ? stored : json::Value::object();
  // A blank name is erased rather than written as "", so clearing the field removes the key;
  // apiKey below follows the same rule.
  if (const std::string name = trimmed(entry.name); !name.empty()) {
    provider["name"] = name;
  } else {
    provider.erase("name");
  }
  provider["baseUrl"] = trimmed(entry.base_url);
  if (!api_key.empty()) {
    provider["apiKey"] = api_key;
  } else {
    provider.erase("apiKey");
  }
  provider["api"] = api;
  // These pointers lead into the old "models" array inside `provider`. That array must stay
  // untouched until the loop below has copied what it needs, which is why the new list is built
  // apart and assigned last.
  std::vector<const json::Value*> unused;
  if (auto it = provider.find("models"); it != provider.end() && it->is_array()) {
    for (const json::Value& model : *it) {
      unused.push_back(&model);
    }
  }
  json::Value models = json::Value::array();
  for (const PiModelEntry& model : entry.models) {
    const std::string id = trimmed(model.id);
    if (id.empty()) {
      continue;
    }
    json::Value written = json::Value::object();
    // A used slot is set to null, so repeated ids pair up in order. With stored models a(x=1),
    // a(x=2) and three a's in the form, the first two keep x=1 and x=2 and the third starts as a
    // new object. Stored models that nothing matches are dropped.
    const auto match = std::find_if(unused.begin(), unused.end(), [&](const json::Value* m) {
      return m != nullptr && string_or(*m, "id", "") == id;
    });
    if (match != unused.end()) {
      written = **match;
      *match = nullptr;
    }
    const std::string name = trimmed(model.name);
    // Set after the copy, so the form's values win over the stored ones. A blank name is written
    // as the id.
    written["id"] = id;
    written["name"] = name.empty() ? id : name;
    models.push_back(std::move(written));
  }
  provider["models"] = std::move(models);
  return provider;
}

// Derives both paths again from the place and reads without a further lock, so it can run inside
// files.lock.
PiProviderView view_of(const EditorFiles& files) {
  const auto models = pi_models_location(files.place);
  return read_pi_providers(models, pi_settings_location(models));
}

}  // namespace

// Without a home folder the path is relative and depends on the working directory.
std::filesystem::path pi_models_location(const AgentConfigPlace& place) {
  const std::filesystem::path relative = std::filesystem::path(".pi") / "agent" / "models.json";
  return place.home ? *place.home / relative : relative;
}

// A bare "models.json" has no parent folder and gets the default relative location instead of a
// settings.json in the working directory.
std::filesystem::path pi_settings_location(const std::filesystem::path& models) {
  if (!models.has_parent_path()) {
    return std::filesystem::path(".pi") / "agent" / "settings.json";
  }
  return models.parent_path() / "settings.json";
}

// `exists` comes from the path alone, so a caller can tell a missing file from one that is there
// but shows no providers. The settings are read first because each provider is compared with the
// default as it is added.
PiProviderView read_pi_providers(const std::filesystem::path& models,
                                 const std::filesystem::path& settings_path) {
  PiProviderView view;
  view.config_file = display_path(models);
  view.exists = platform::path_exists(models);
  view.settings_file = display_path(settings_path);
  const json::Value settings = read_pi_settings(settings_path);
  view.default_provider = string_or(settings, "defaultProvider", "");
  view.default_model = string_or(settings, "defaultModel", "");
  view.apis = records::pi_apis();
  auto root = read_config_at(models);
  if (root) {
    if (auto providers = root->find("providers");
        providers != root->end() && providers->is_object()) {
      for (const auto& [id, value] : providers->items()) {
        PiProviderEntry entry = parse_pi_provider(id, value);
        // The empty check keeps a provider stored under the key "" from being marked when no
        // default is set.
        entry.is_default = !view.default_provider.empty() && view.default_provider == id;
        view.providers.push_back(std::move(entry));
      }
    }
  }
  return view;
}

Result<PiProviderView> upsert_pi_provider(const PiProviderEntry& entry, const EditorFiles& files) {
  const std::string id = trimmed(entry.id);
  if (!is_valid_provider_key(id)) {
    return make_error(util::kCodeInvalid, invalid_provider_key_message(id));
  }
  const std::string base = trimmed(entry.base_url);
  if (base.empty()) {
    return make_error(util::kCodeInvalid, "baseUrl must not be empty");
  }
  if (!has_http_scheme(base)) {
    return make_error(util::kCodeInvalid, "baseUrl must start with http:// or https://");
  }
  std::string api = trimmed(entry.api);
  if (api.empty()) {
    api = std::string(kDefaultApi);
  }
  const auto& choices = records::pi_apis();
  if (std::none_of(choices.begin(), choices.end(), [&](const auto& c) { return c.value == api; })) {
    return make_error(util::kCodeInvalid, fmt::format("invalid api '{}': expected one of "
                                                      "anthropic-messages, openai-completions, "
                                                      "openai-responses",
                                                      api));
  }
  // The first non-blank id in form order. It proves that at least one model will be written, as
  // blank ones are skipped on saving, and it is the replacement for an outdated default model
  // below.
  std::string first_model;
  for (const PiModelEntry& model : entry.models) {
    if (const std::string model_id = trimmed(model.id); !model_id.empty()) {
      first_model = model_id;
      break;
    }
  }
  if (first_model.empty()) {
    return make_error(util::kCodeInvalid, "at least one model is required");
  }
  const auto models_path = pi_models_location(files.place);
  const auto settings_path = pi_settings_location(models_path);
  // Reading, changing and writing share one hold of the lock, so another edit under the same lock
  // cannot slip in between and be lost.
  return files.lock.with([&]() -> Result<PiProviderView> {
    auto root = read_config_at(models_path);
    if (!root) {
      return root.error();
    }
    auto table = pi_providers_section(*root, models_path);
    if (!table) {
      return table.error();
    }
    json::Value& providers = *table.value();
    // A copy, so it stays valid while providers[id] is assigned below. The contains test comes
    // first because operator[] would insert a null member for a new id.
    const json::Value stored = providers.contains(id) ? providers[id] : json::Value();
    // Views carry only the masked key, so an unedited form sends that back. Telling it from a new
    // key takes the stored one, hence this check sits inside the lock and after the read.
    auto key = key_to_store(entry.api_key, string_or(stored, "apiKey", ""));
    if (!key) {
      return key.error();
    }
    providers[id] = build_pi_provider_object(stored, entry, api, *key);
    if (auto written = write_json_atomic(*root, models_path, files.ops, !key->empty()); !written) {
      return written.error();
    }
    // From here on the provider is already saved; an error below reports only that the settings
    // could not follow. Unreadable settings count as empty, name no default and are therefore left
    // unwritten.
    json::Value settings = read_pi_settings(settings_path);
    if (string_or(settings, "defaultProvider", "") == id) {
      const std::string current = string_or(settings, "defaultModel", "");
      // With the default model "m1" and saved models m2 and m3, the default becomes "m2"; had m1
      // been kept anywhere in the list, the settings file would not be touched.
      const bool kept = std::any_of(entry.models.begin(), entry.models.end(),
                                    [&](const auto& m) { return trimmed(m.id) == current; });
      if (!kept) {
        settings["defaultModel"] = first_model;
        if (auto written = write_json_atomic(settings, settings_path, files.ops); !written) {
          return written.error();
        }
      }
    }
    return read_pi_providers(models_path, settings_path);
  });
}

Result<PiProviderView> remove_pi_provider(std::string_view id_arg, const EditorFiles& files) {
  const std::string id = trimmed(id_arg);
  // Only a blank id is refused, without the key check used on saving, so a hand-written id that a
  // save would reject can still be removed.
  if (id.empty()) {
    return make_error(util::kCodeInvalid, "provider id must not be empty");
  }
  const auto models_path = pi_models_location(files.place);
  const auto settings_path = pi_settings_location(models_path);
  return files.lock.with([&]() -> Result<PiProviderView> {
    // A missing models.json skips this part only; defaults that still name the id are cleared
    // below. Nothing is written when the id is not there.
    if (platform::path_exists(models_path)) {
      auto root = read_config_at(models_path);
      if (!root) {
        return root.error();
      }
      if (auto providers = root->find("providers");
          providers != root->end() && providers->is_object() && providers->contains(id)) {
        providers->erase(id);
        if (auto written = write_json_atomic(*root, models_path, files.ops); !written) {
          return written.error();
        }
      }
    }
    json::Value settings = read_pi_settings(settings_path);
    // Both keys go together, as the default model has no meaning without its provider.
    if (auto it = settings.find("defaultProvider");
        it != settings.end() && it->is_string() && it->get<std::string>() == id) {
      settings.erase("defaultProvider");
      settings.erase("defaultModel");
      if (auto written = write_json_atomic(settings, settings_path, files.ops); !written) {
        return written.error();
      }
    }
    return view_of(files);
  });
}

Result<PiProviderView> select_pi_provider(std::string_view id_arg,
                                          const std::optional<std::string>& model_arg,
                                          const EditorFiles& files) {
  const std::string id = trimmed(id_arg);
  if (id.empty()) {
    return make_error(util::kCodeInvalid, "provider id must not be empty");
  }
  const auto models_path = pi_models_location(files.place);
  const auto settings_path = pi_settings_location(models_path);
  return files.lock.with([&]() -> Result<PiProviderView> {
    auto root = read_config_at(models_path);
    if (!root) {
      return root.error();
    }
    const auto providers = root->find("providers");
    if (providers == root->end() || !providers->is_object() || !providers->contains(id)) {
      return make_error("not_found", fmt::format("provider '{}' not found in models.json", id));
    }
    // A given model is used as it is, without a lookup in the provider's list.
    std::string model = model_arg ? trimmed(*model_arg) : "";
    if (model.empty()) {
      const json::Value& provider = (*providers)[id];
      if (provider.is_object()) {
        if (auto models = provider.find("models"); models != provider.end() && models->is_array()) {
          // Takes the first string id in file order, which can differ from the view's sorted
          // order: stored b, a selects b although the view lists a first.
          for (const json::Value& m : *models) {
            if (m.is_object() && m.contains("id") && m["id"].is_string()) {
              model = m["id"].get<std::string>();
              break;
            }
          }
        }
      }
    }
    if (model.empty()) {
      return make_error("no_models", fmt::format("provider '{}' has no models to select", id));
    }
    // Uses the strict read, unlike the other edits: this one always writes the settings, and
    // treating unreadable ones as empty would replace them with just the two defaults.
    auto settings = read_config_at(settings_path);
    if (!settings) {
      return settings.error();
    }
    (*settings)["defaultProvider"] = id;
    (*settings)["defaultModel"] = model;
    if (auto written = write_json_atomic(*settings, settings_path, files.ops); !written) {
      return written.error();
    }
    return read_pi_providers(models_path, settings_path);
  });
}

}  // namespace quilltap::providers::pi_config
