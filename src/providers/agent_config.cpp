/*
 * Reads the configuration files of four coding agents and reduces them to one common result:
 * providers with their models, an active model id and a version string. scan_agent_config picks a
 * scanner by agent id; the scanner finds its text through candidate paths and read_first_json,
 * parses it as JSON or simple TOML lines, and appends to the scan. Missing or malformed input is
 * not reported but shortens the result. The version comes from file times and sizes, not from the
 * parsed content. Two list functions turn the results into JSON items.
 */
#include "providers/agent_config.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quilltap::providers::agent_config {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Ties an alias, as the settings' "model" may hold it, to the "env" keys for that tier's model id
// and display name.
struct ScanTier {
  std::string_view alias;
  std::string_view model_key;
  std::string_view name_key;
};

// The Claude Code tiers the scan knows, in the order models are listed.
constexpr std::array<ScanTier, 4> kScanTiers = {{
    {"sonnet", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME"},
    {"opus", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME"},
    {"haiku", "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME"},
    {"fable", "ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME"},
}};

// Without a home folder the list is empty, which read_first_json turns into nullopt.
std::vector<fs::path> pi_settings_candidates(const ConfigFolders& folders) {
  if (!folders.home) {
    return {};
  }
  return {*folders.home / ".pi" / "agent" / "settings.json"};
}

std::vector<fs::path> pi_models_candidates(const ConfigFolders& folders) {
  if (!folders.home) {
    return {};
  }
  return {*folders.home / ".pi" / "agent" / "models.json"};
}

// Folds absent text and malformed JSON into the same nullopt, so scanners treat both as having no
// configuration.
std::optional<Value> parse_json(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  auto parsed = json::parse_value(*text);
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(parsed).value();
}

// Returns null for a non-object as well as for a missing key, so callers can probe without a type
// check first. The pointer refers into `object` and must not outlive it.
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

// A value of another type counts as absent: "name": 5 gives nullopt, and the caller's fallback
// applies.
std::optional<std::string> string_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

// Ids compare byte by byte, so "Zed" sorts before "alpha". Stability keeps models with equal ids
// in the order they were added.
void sort_models(std::vector<ScannedModel>& models) {
  std::stable_sort(models.begin(), models.end(),
                   [](const ScannedModel& a, const ScannedModel& b) { return a.id < b.id; });
}

void sort_providers(std::vector<ScannedProvider>& providers) {
  std::stable_sort(providers.begin(), providers.end(),
                   [](const ScannedProvider& a, const ScannedProvider& b) { return a.id < b.id; });
}

// The active model depends on both sorts having run: with providers "b" and "a", it is the lowest
// model id of "a". If that first provider has no models, no active id is set, even when a later
// provider has some.
void scan_opencode(AgentConfigScan& scan, const ConfigFolders& folders) {
  const auto root = parse_json(read_first_json(config_candidates("opencode", folders)));
  if (!root) {
    return;
  }
  const Value* providers = member(*root, "provider");
  if (providers == nullptr || !providers->is_object()) {
    return;
  }
  for (const auto& [id, entry] : providers->items()) {
    ScannedProvider provider;
    provider.id = id;
    provider.name = string_member(entry, "name").value_or(id);
    if (const Value* options = member(entry, "options")) {
      provider.base_url = string_member(*options, "baseURL");
    }
    const Value* models = member(entry, "models");
    if (models != nullptr && models->is_object()) {
      for (const auto& [model_id, model] : models->items()) {
        // Only id and name are given here; the other members take the defaults of ScannedModel.
        provider.models.push_back({model_id, string_member(model, "name").value_or(model_id)});
      }
    }
    sort_models(provider.models);
    scan.providers.push_back(std::move(provider));
  }
  sort_providers(scan.providers);
  // The top-level "model" is not read: the first model of the first provider stands for it.
  if (!scan.providers.empty() && !scan.providers.front().models.empty()) {
    scan.active_model_id = scan.providers.front().models.front().id;
  }
}

// Builds a single provider from the "env" object of the settings. Without that object nothing is
// added; with it the provider is added even if no tier names a model, and then no active id is
// set.
void scan_claude(AgentConfigScan& scan, const ConfigFolders& folders) {
  const auto root = parse_json(read_first_json(config_candidates("claude-code", folders)));
  if (!root) {
    return;
  }
  const Value* env = member(*root, "env");
  if (env == nullptr || !env->is_object()) {
    return;
  }
  ScannedProvider provider;
  provider.id = "claude-proxy";
  provider.base_url = string_member(*env, "ANTHROPIC_BASE_URL");
  provider.name = provider.base_url ? "Claude Proxy (" + *provider.base_url + ")" : "Anthropic";
  // The alias is compared with the tier aliases as exact text, so a "model" holding anything else
  // matches no tier and the fallback after the loop decides.
  const std::string alias = string_member(*root, "model").value_or("sonnet");
  for (const auto& tier : kScanTiers) {
    const auto model_id = string_member(*env, tier.model_key);
    if (!model_id) {
      continue;
    }
    const bool active = tier.alias == alias;
    // Several tiers may name the same model, which is listed once. If sonnet and opus both map to
    // "m1" and the alias is "opus", the entry added for sonnet keeps its name and becomes active
    // when opus is reached.
    const auto earlier = std::find_if(provider.models.begin(), provider.models.end(),
                                      [&](const ScannedModel& m) { return m.id == *model_id; });
    if (earlier != provider.models.end()) {
      earlier->is_active = earlier->is_active || active;
      continue;
    }
    provider.models.push_back(
        {*model_id, string_member(*env, tier.name_key).value_or(*model_id), true, active});
  }
  // When no model matched the alias, the first one in tier order supplies the id: alias "opus"
  // with only the haiku key set yields the haiku model, whose own is_active stays false.
  const auto active = std::find_if(provider.models.begin(), provider.models.end(),
                                   [](const ScannedModel& m) { return m.is_active; });
  if (active != provider.models.end()) {
    scan.active_model_id = active->id;
  } else if (!provider.models.empty()) {
    scan.active_model_id = provider.models.front().id;
  }
  scan.providers.push_back(std::move(provider));
}

// Any readable file yields one provider. An empty file gives id and name "custom", no models and
// no active id.
void scan_codex(AgentConfigScan& scan, const ConfigFolders& folders) {
  const auto text = read_first_json(config_candidates("codex", folders));
  if (!text) {
    return;
  }
  const TomlLines lines = scan_toml_lines(*text);
  const auto top = [&](const std::string& key) -> std::optional<std::string> {
    const auto found = lines.top.find(key);
    return found == lines.top.end() ? std::nullopt : std::optional(found->second);
  };
  ScannedProvider provider;
  provider.id = top("model_provider").value_or("custom");
  provider.name = provider.id;
  const auto model = top("model");
  // The section is found by its header text: model_provider "acme" needs [model_providers.acme].
  // Without that section the id doubles as the name and there is no base URL.
  const auto section = lines.sections.find("model_providers." + provider.id);
  if (section != lines.sections.end()) {
    if (const auto url = section->second.find("base_url"); url != section->second.end()) {
      provider.base_url = url->second;
    }
    if (const auto name = section->second.find("name"); name != section->second.end()) {
      provider.name = name->second;
    }
  }
  if (model) {
    provider.models.push_back({*model, *model, true, true});
  }
  scan.active_model_id = model;
  scan.providers.push_back(std::move(provider));
}

// Needs both files: settings.json names the default model and models.json lists the providers.
// Each is read through its own candidate list.
void scan_pi(AgentConfigScan& scan, const ConfigFolders& folders) {
  // Without settings.json there is nothing to show, whatever models.json holds.
  const auto settings = parse_json(read_first_json(pi_settings_candidates(folders)));
  if (!settings) {
    return;
  }
  const auto default_model = string_member(*settings, "defaultModel");
  const auto models_root = parse_json(read_first_json(pi_models_candidates(folders)));
  if (!models_root) {
    return;
  }
  const Value* providers = member(*models_root, "providers");
  if (providers == nullptr || !providers->is_object()) {
    return;
  }
  for (const auto& [id, entry] : providers->items()) {
    ScannedProvider provider;
    provider.id = id;
    provider.name = id;
    provider.base_url = string_member(entry, "baseUrl");
    const Value* models = member(entry, "models");
    if (models != nullptr && models->is_array()) {
      for (const auto& element : *models) {
        const auto model_id = string_member(element, "id");
        if (!model_id) {
          continue;
        }
        // The flag is decided per entry, so a default id listed by two providers is active in
        // both.
        provider.models.push_back({*model_id, string_member(element, "name").value_or(*model_id),
                                   true, default_model && *default_model == *model_id});
      }
    }
    sort_models(provider.models);
    scan.providers.push_back(std::move(provider));
  }
  sort_providers(scan.providers);
  // Taken straight from the settings, so it may name a model that no provider lists, and it is
  // empty when "defaultModel" is missing or not a string.
  scan.active_model_id = default_model;
}

}  // namespace

// APPDATA counts only when it is set, non-empty and valid UTF-8, which is checked before the
// conversion to a path. Otherwise the folder stays unset and config_candidates leaves out the
// paths below it.
ConfigFolders process_config_folders() {
  ConfigFolders folders;
  folders.home = platform::home_folder();
  if (auto appdata = platform::process_environment().get("APPDATA");
      appdata && !appdata->empty() && util::is_valid_utf8(*appdata)) {
    folders.appdata = platform::path_from_utf8(*appdata);
  }
  return folders;
}

// scan_agent_config sends any id accepted here without a branch of its own to scan_pi, so a new id
// needs a branch there too.
bool is_known_agent(std::string_view agent_id) {
  return agent_id == "claude-code" || agent_id == "codex" || agent_id == "opencode" ||
         agent_id == "pi";
}

// The order matters twice: read_first_json takes the first usable file, so for opencode the home
// folder wins over APPDATA, and config_version joins the stamps in this order. An unknown id gives
// an empty list.
std::vector<fs::path> config_candidates(std::string_view agent_id, const ConfigFolders& folders) {
  std::vector<fs::path> candidates;
  if (agent_id == "opencode") {
    if (folders.home) {
      candidates.push_back(*folders.home / ".config" / "opencode" / "opencode.json");
    }
    if (folders.appdata) {
      candidates.push_back(*folders.appdata / "opencode" / "opencode.json");
    }
  } else if (agent_id == "claude-code") {
    if (folders.home) {
      candidates.push_back(*folders.home / ".claude" / "settings.json");
    }
  } else if (agent_id == "codex") {
    if (folders.home) {
      candidates.push_back(*folders.home / ".codex" / "config.toml");
    }
  } else if (agent_id == "pi") {
    // The joined list serves the version string. scan_pi does not read through it, since
    // read_first_json would stop at settings.json and never reach models.json.
    candidates = pi_settings_candidates(folders);
    const auto models = pi_models_candidates(folders);
    candidates.insert(candidates.end(), models.begin(), models.end());
  }
  return candidates;
}

// Returns the first file that can be read and is valid UTF-8. The syntax is not checked, so
// malformed JSON in the first file does not lead on to the second; the Codex TOML file comes
// through here as well.
std::optional<std::string> read_first_json(const std::vector<fs::path>& candidates) {
  for (const auto& path : candidates) {
    auto bytes = platform::read_file(path);
    // A failed read and a read that yields no value are separate outcomes of read_file; both move
    // on to the next candidate.
    if (!bytes || !bytes->has_value()) {
      continue;
    }
    std::string text = std::move(**bytes);
    if (!util::is_valid_utf8(text)) {
      continue;
    }
    // A byte order mark left in place would become part of the first TOML key, and a lookup of
    // that key would miss.
    if (text.starts_with("\xEF\xBB\xBF")) {
      text.erase(0, 3);
    }
    return text;
  }
  return std::nullopt;
}

// Gives "<nanoseconds>:<size>", or "-" when the write time can't be read, as for a missing file.
// Creating or deleting a file therefore changes its stamp. Times before 1970 count as 0.
std::string file_stamp(const fs::path& path) {
  std::error_code error;
  const auto written = fs::last_write_time(path, error);
  if (error) {
    return "-";
  }
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(written).time_since_epoch());
  const long long nanos = since_epoch.count() < 0 ? 0 : since_epoch.count();
  // A folder has no byte size of its own here; its stamp still moves with its write time.
  const auto size = fs::file_size(path, error);
  return std::to_string(nanos) + ":" + std::to_string(error ? 0 : size);
}

// Understands one-line `key = value` pairs and section headers; other lines are skipped. Keys
// before the first header go to `top`. `current` stays valid because `sections` grows only at a
// header, which also repoints it.
TomlLines scan_toml_lines(std::string_view text) {
  TomlLines out;
  std::map<std::string, std::string>* current = &out.top;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    // One past the end stops the loop; text.size() itself would pass the condition again and
    // repeat an empty last line forever.
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    line = util::trim(line);
    if (line.empty() || line.starts_with('#')) {
      continue;
    }
    if (line.starts_with('[')) {
      // The name ends at the first bracket, so "[a.b] # note" gives "a.b". A header without a
      // closing bracket leaves the current section in force, and "[]" returns to the top level.
      const std::size_t close = line.find(']', 1);
      if (close == std::string_view::npos) {
        continue;
      }
      const std::string name(line.substr(1, close - 1));
      current = name.empty() ? &out.top : &out.sections[name];
      continue;
    }
    // Splitting at the first '=' keeps later ones in the value, as in a URL ending in "?a=b".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    const std::string key(util::trim(line.substr(0, equals)));
    std::string_view value = util::trim(line.substr(equals + 1));
    // Double quotes are stripped from both ends, so `""` becomes an empty value, and spaces just
    // inside the quotes are trimmed afterwards. Escapes are not decoded. A repeated key in the
    // same section overwrites the earlier value.
    while (value.starts_with('"')) {
      value.remove_prefix(1);
    }
    while (value.ends_with('"')) {
      value.remove_suffix(1);
    }
    (*current)[key] = std::string(util::trim(value));
  }
  return out;
}

// An unknown id returns early with just the agent id filled in, before any file is touched or a
// version is built.
AgentConfigScan scan_agent_config(std::string_view agent_id, const ConfigFolders& folders) {
  AgentConfigScan scan;
  scan.agent_id = std::string(agent_id);
  if (!is_known_agent(agent_id)) {
    return scan;
  }
  if (agent_id == "opencode") {
    scan_opencode(scan, folders);
  } else if (agent_id == "claude-code") {
    scan_claude(scan, folders);
  } else if (agent_id == "codex") {
    scan_codex(scan, folders);
  } else {
    scan_pi(scan, folders);
  }
  // Covers every candidate, not just the file that was read, so a file appearing at another
  // location changes the version too. For opencode with only the home file present, the result
  // looks like "1700000000000000000:42|-".
  std::string version;
  bool first = true;
  for (const auto& path : config_candidates(agent_id, folders)) {
    if (!first) {
      version += "|";
    }
    first = false;
    version += file_stamp(path);
  }
  scan.config_version = std::move(version);
  return scan;
}

// Keeps the order of the scan. "isDefault" reflects the caller's preferred model and is
// independent of "isActive", which comes from the agent's configuration; without a preference it
// is false throughout.
Value model_list_items(const std::vector<ScannedModel>& models,
                       const std::optional<std::string>& preferred_model) {
  Value items = Value::array();
  for (const auto& model : models) {
    Value item = Value::object();
    item["available"] = model.available;
    item["id"] = model.id;
    item["isActive"] = model.is_active;
    item["isDefault"] = preferred_model.has_value() && *preferred_model == model.id;
    item["name"] = model.name;
    items.push_back(std::move(item));
  }
  return items;
}

Value provider_list_items(const std::vector<ScannedProvider>& providers,
                          const std::optional<std::string>& preferred_model) {
  Value items = Value::array();
  for (const auto& provider : providers) {
    Value item = Value::object();
    // An unknown base URL leaves the key out instead of writing null.
    if (provider.base_url) {
      item["baseURL"] = *provider.base_url;
    }
    item["id"] = provider.id;
    item["models"] = model_list_items(provider.models, preferred_model);
    item["name"] = provider.name;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace quilltap::providers::agent_config
