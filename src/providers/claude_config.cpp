/*
 * Reads, sets and removes a fixed set of members in the "env" object of one JSON settings file.
 * The tier table drives all three operations, so a row added there is shown, saved and cleared
 * alike. Save and clear each hold the editor lock from the read through the write to the
 * read-back, and work on a parsed copy, so an error before the write leaves the file as it was.
 * The view itself is built without a lock.
 */
#include "providers/claude_config.hpp"

#include <array>
#include <string_view>

#include "providers/model_provider_store.hpp"
#include "util/error_codes.hpp"
#include "util/text.hpp"

namespace quilltap::providers::claude_config {

using config_files::AgentConfigPlace;
using config_files::display_path;
using config_files::EditorFiles;
using config_files::has_http_scheme;
using config_files::key_to_store;
using config_files::read_config_at;
using config_files::trimmed;
using config_files::write_config_at;
namespace {

using records::ClaudeProviderEntry;
using records::ClaudeProviderView;
using records::ClaudeTierEntry;

struct Tier {
  std::string_view tier;
  std::string_view model_key;
};

// Tier names must be lower case, because a save lower-cases the given name before comparing. The
// row order is also the order of the tiers in a view.
constexpr std::array<Tier, 3> kClaudeTiers = {{
    {"sonnet", "ANTHROPIC_DEFAULT_SONNET_MODEL"},
    {"opus", "ANTHROPIC_DEFAULT_OPUS_MODEL"},
    {"haiku", "ANTHROPIC_DEFAULT_HAIKU_MODEL"},
}};

constexpr std::string_view kBaseUrlKey = "ANTHROPIC_BASE_URL";
constexpr std::string_view kTokenKey = "ANTHROPIC_AUTH_TOKEN";

// Derives the display name's key from the model's, such as ANTHROPIC_DEFAULT_OPUS_MODEL_NAME for
// the opus row.
std::string name_key(const Tier& tier) { return std::string(tier.model_key) + "_NAME"; }

std::string string_or_empty(const json::Value& object, std::string_view key) {
  if (!object.is_object()) {
    return "";
  }
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Each legacy key is erased both at the top level and inside "env"; erasing a key that is not
// there does nothing. An "env" of another type is left as it is.
void drop_legacy_format_keys(json::Value& root) {
  static constexpr std::array<std::string_view, 4> kLegacy = {
      "api_format", "apiFormat", "openrouter_compat_mode", "openrouterCompatMode"};
  for (const std::string_view key : kLegacy) {
    root.erase(std::string(key));
    if (auto env = root.find("env"); env != root.end() && env->is_object()) {
      env->erase(std::string(key));
    }
  }
}

// Empty text means the key goes away, so no empty strings are written to the file.
void set_or_remove_text(json::Value& object, std::string_view key, const std::string& text) {
  if (text.empty()) {
    object.erase(std::string(key));
  } else {
    object[std::string(key)] = text;
  }
}

}  // namespace

std::filesystem::path claude_settings_location(const AgentConfigPlace& place) {
  const std::filesystem::path relative = std::filesystem::path(".claude") / "settings.json";
  return place.home ? *place.home / relative : relative;
}

ClaudeProviderView read_claude_provider(const std::filesystem::path& settings) {
  ClaudeProviderView view;
  view.config_file = display_path(settings);
  view.exists = platform::path_exists(settings);
  auto root = read_config_at(settings);
  if (!root) {
    return view;
  }
  // Stands in for an "env" that is missing or no object: string_or_empty gives "" for it, so the
  // code below needs no separate path. It must outlive the reference bound to it.
  const json::Value no_env;
  const auto env_it = root->find("env");
  const json::Value& env = env_it != root->end() && env_it->is_object() ? *env_it : no_env;
  for (const Tier& tier : kClaudeTiers) {
    const std::string model = string_or_empty(env, tier.model_key);
    // A tier counts only through its model; a display name without a model is not shown.
    if (!model.empty()) {
      view.provider.tiers.push_back(
          ClaudeTierEntry{std::string(tier.tier), model, string_or_empty(env, name_key(tier))});
    }
  }
  for (const auto& [key, value] : root->items()) {
    if (key != "env") {
      view.provider.other_keys.push_back(key);
    }
  }
  view.provider.base_url = string_or_empty(env, kBaseUrlKey);
  view.provider.api_key = model_provider_store::mask_api_key(string_or_empty(env, kTokenKey));
  // The base URL alone decides this; a file with only a token reads as not configured.
  view.configured = !view.provider.base_url.empty();
  return view;
}

Result<ClaudeProviderView> apply_claude_provider(const ClaudeProviderEntry& entry,
                                                 const EditorFiles& files) {
  const std::string base = trimmed(entry.base_url);
  if (base.empty()) {
    return make_error(util::kCodeInvalid, "ANTHROPIC_BASE_URL must not be empty");
  }
  if (!has_http_scheme(base)) {
    return make_error(util::kCodeInvalid, "base url must start with http:// or https://");
  }
  const auto path = claude_settings_location(files.place);
  return files.lock.with([&]() -> Result<ClaudeProviderView> {
    auto root = read_config_at(path);
    if (!root) {
      return root.error();
    }
    drop_legacy_format_keys(*root);
    // An "env" of another type is replaced by an empty object, since the members set below need
    // one.
    if (auto env = root->find("env"); env == root->end() || !env->is_object()) {
      (*root)["env"] = json::Value::object();
    }
    json::Value& env = (*root)["env"];
    // The stored token has to be read before it is overwritten, because a masked input is resolved
    // against it.
    auto token = key_to_store(entry.api_key, string_or_empty(env, kTokenKey));
    if (!token) {
      return token.error();
    }
    set_or_remove_text(env, kBaseUrlKey, base);
    set_or_remove_text(env, kTokenKey, *token);
    // Tiers the entry does not mention keep their values, and a mentioned one with a blank model
    // or name loses that key. " Opus " matches the opus row, an unknown tier matches none and is
    // ignored, and the later of two entries for one tier wins.
    for (const ClaudeTierEntry& given : entry.tiers) {
      const std::string tier = util::ascii_lower(util::trim(given.tier));
      for (const Tier& row : kClaudeTiers) {
        if (row.tier == tier) {
          set_or_remove_text(env, row.model_key, trimmed(given.model));
          set_or_remove_text(env, name_key(row), trimmed(given.name));
        }
      }
    }
    if (auto written = write_config_at(path, *root, files.ops, !token->empty()); !written) {
      return written.error();
    }
    // Read back while the lock is still held, so the view shows this save and not that of a later
    // editor.
    return read_claude_provider(path);
  });
}

Result<ClaudeProviderView> clear_claude_provider(const EditorFiles& files) {
  const auto path = claude_settings_location(files.place);
  return files.lock.with([&]() -> Result<ClaudeProviderView> {
    // The write below runs whether or not anything changed, so this test is what keeps a missing
    // file from being created.
    if (!platform::path_exists(path)) {
      return read_claude_provider(path);
    }
    auto root = read_config_at(path);
    if (!root) {
      return root.error();
    }
    drop_legacy_format_keys(*root);
    if (auto env = root->find("env"); env != root->end() && env->is_object()) {
      env->erase(std::string(kBaseUrlKey));
      env->erase(std::string(kTokenKey));
      for (const Tier& row : kClaudeTiers) {
        env->erase(std::string(row.model_key));
        env->erase(name_key(row));
      }
      // Also drops an "env" that was already empty before the call; one that still holds other
      // variables stays.
      if (env->empty()) {
        root->erase("env");
      }
    }
    if (auto written = write_config_at(path, *root, files.ops); !written) {
      return written.error();
    }
    return read_claude_provider(path);
  });
}

}  // namespace quilltap::providers::claude_config
