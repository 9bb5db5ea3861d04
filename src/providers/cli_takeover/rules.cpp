/*
 * Holds what differs between the supported CLIs: where their config files live, which slots
 * takeover sets, and how to recognise and remove values it left without a record. Each CLI has a
 * set of callbacks working on the files `load_cli_files` loaded, and a table entry binds them
 * together; callers get the entry from `rules_of` or `rules_of_id` and go through its members. The
 * `wanted` callbacks only validate and return the slots to set, while the release callbacks make
 * their edits through the `remove` step handed to them. The `active` callbacks read the files from
 * disk afresh.
 */
#include "providers/cli_takeover/rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/files.hpp"
#include "toml/document.hpp"
#include "util/error_codes.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quilltap::providers::cli_takeover {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClaudeUrlKey = "ANTHROPIC_BASE_URL";
constexpr std::string_view kClaudeTokenKey = "ANTHROPIC_AUTH_TOKEN";
constexpr std::string_view kCodexKey = "OPENAI_API_KEY";
const std::string kActive = "model_provider";
const std::string kProviders = "model_providers";

fs::path claude_settings(const fs::path& home) { return home / ".claude" / "settings.json"; }
fs::path codex_folder(const fs::path& home) { return home / ".codex"; }
fs::path codex_config(const fs::path& home) { return codex_folder(home) / "config.toml"; }
fs::path codex_auth(const fs::path& home) { return codex_folder(home) / "auth.json"; }
fs::path opencode_config(const fs::path& home) {
  return home / ".config" / "opencode" / "opencode.json";
}
fs::path pi_models(const fs::path& home) { return home / ".pi" / "agent" / "models.json"; }
fs::path pi_settings(const fs::path& home) { return home / ".pi" / "agent" / "settings.json"; }

// A value that is no object, a missing key and a value of another type all give false, so callers
// need not check the member's type first.
bool is_string_equal(const json::Value& object, std::string_view key, std::string_view expected) {
  if (!object.is_object()) {
    return false;
  }
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// "http://127.0.0.1:<port>" and the CLI's path, whatever the port: the URLs earlier versions
// wrote without keeping a record of them.
bool is_proxy_url_of_any_port(TakeoverCli cli, std::string_view url) {
  constexpr std::string_view kStart = "http://127.0.0.1:";
  const std::string_view path = rules_of(cli).proxy_path;
  if (!url.starts_with(kStart) || !url.ends_with(path) ||
      url.size() <= kStart.size() + path.size()) {
    return false;
  }
  const std::string_view digits =
      url.substr(kStart.size(), url.size() - kStart.size() - path.size());
  // Five digits are enough for the highest port, 65535. Testing each character also refuses
  // anything with a further path segment, such as "8080/x".
  return digits.size() <= 5 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_proxy_url_value(TakeoverCli cli, const json::Value& value) {
  return value.is_string() && is_proxy_url_of_any_port(cli, value.get_ref<const std::string&>());
}

// The first problem of the files that enable reads, in the order it reads them.
Result<void> check_readable(const CliFile& file) {
  return file.error ? Result<void>(*file.error) : Result<void>();
}

// The JSON file's value when it is usable; nothing otherwise.
std::optional<json::Value> read_if_usable(const fs::path& path) {
  auto read = read_takeover_json(path);
  // A read that failed and a read that found no value both end as nothing, which the `active`
  // checks take as "not active".
  if (!read || !read->has_value()) {
    return std::nullopt;
  }
  return std::move(**read);
}

// ---- Claude Code ----------------------------------------------------------------------------

Result<std::vector<Wanted>> wanted_claude(std::vector<CliFile>& loaded, std::uint16_t port,
                                          const std::string& placeholder) {
  // `file_named` is dereferenced unchecked here and in the other callbacks: `load_cli_files` adds
  // an entry for each file in the rules, even when its content has an error. A name used here must
  // therefore match one in the table's `files`.
  const CliFile& settings = *file_named(loaded, "settings.json");
  if (auto r = check_readable(settings); !r) {
    return r.error();
  }
  if (!settings.json.is_object()) {
    return make_error(util::kCodeInvalid, "claude settings.json root is not an object");
  }
  // A missing "env" is accepted. One of another type is refused, because the wanted slots lie
  // inside it and setting them would mean replacing the user's value.
  if (settings.json.contains("env") && !settings.json.at("env").is_object()) {
    return make_error(util::kCodeInvalid, "claude settings env must be an object");
  }
  return std::vector<Wanted>{{"settings.json",
                              {"env", std::string(kClaudeUrlKey)},
                              takeover_proxy_url(TakeoverCli::kClaudeCode, port)},
                             {"settings.json", {"env", std::string(kClaudeTokenKey)}, placeholder}};
}

// The placeholder token, or the proxy URL of any port beside it.
bool claude_unrecorded(std::vector<CliFile>& loaded, const Key& key, const Slot& now,
                       const std::string& placeholder) {
  if (!now.present) {
    return false;
  }
  if (key.back() == kClaudeTokenKey) {
    return now.value == placeholder;
  }
  // A local URL on some other port could be the user's own, so it counts as takeover's only with
  // the placeholder token next to it. `loaded.front()` is settings.json, the one file in Claude's
  // rules.
  return is_proxy_url_value(TakeoverCli::kClaudeCode, now.value) &&
         holds(slot_of(loaded.front(), {"env", std::string(kClaudeTokenKey)}), placeholder);
}

// The URL goes when it is the proxy's on `port`, or of any port beside the placeholder token;
// the token goes when it is the placeholder.
Result<void> claude_release_unrecorded(std::vector<CliFile>& loaded, std::uint16_t port,
                                       const records::cli_takeover::Stored& settings,
                                       const ReleaseStep& remove) {
  const std::string& placeholder = settings.placeholder_key;
  const TakeoverCli cli = TakeoverCli::kClaudeCode;
  CliFile& settings_file = loaded.front();
  const Key url = {"env", std::string(kClaudeUrlKey)};
  const Key token = {"env", std::string(kClaudeTokenKey)};
  const Slot url_now = slot_of(settings_file, url);
  // Both slots are read before anything is removed, so the decision about the URL and the one
  // about the token rest on the same state of the file.
  const bool token_ours = holds(slot_of(settings_file, token), placeholder);
  if (holds(url_now, takeover_proxy_url(cli, port)) ||
      (token_ours && url_now.present && is_proxy_url_value(cli, url_now.value))) {
    if (auto r = remove(settings_file, url, std::nullopt); !r) {
      return r;
    }
  }
  return token_ours ? remove(settings_file, token, std::nullopt) : Result<void>();
}

// Only the URL decides, and it has to carry exactly this port; the token is not looked at.
bool claude_active(const TakeoverFiles& files, std::uint16_t port) {
  const auto root = read_if_usable(claude_settings(files.home));
  return root && root->is_object() && root->contains("env") &&
         is_string_equal(root->at("env"), kClaudeUrlKey,
                         takeover_proxy_url(TakeoverCli::kClaudeCode, port));
}

// ---- Codex ----------------------------------------------------------------------------------

json::Value codex_table(std::uint16_t port) {
  // This is the value of the whole quilltap table, set as a single slot, so the journal keeps the
  // previous table as one value as well.
  return json::Value{{"name", kCodexProviderName},
                     {"base_url", takeover_proxy_url(TakeoverCli::kCodex, port)},
                     {"wire_api", "responses"}};
}

// Built once and returned by reference; the same key is used to set, recognise and remove the
// table, so the three cannot drift apart.
const Key& codex_table_key() {
  static const Key key = {kProviders, std::string(kProviderKey)};
  return key;
}

Result<std::vector<Wanted>> wanted_codex(std::vector<CliFile>& loaded, std::uint16_t port,
                                         const std::string& placeholder) {
  const CliFile& config = *file_named(loaded, "config.toml");
  const CliFile& auth = *file_named(loaded, "auth.json");
  if (auto r = check_readable(config); !r) {
    return r.error();
  }
  // `doc` may be used only after `check_readable` has passed for config.toml, so this order
  // matters. An absent [model_providers] is fine, and so is an inline one; any other kind would be
  // a value of the user's that the new table would have to displace.
  const toml::Kind providers = config.doc->kind({kProviders});
  if (providers != toml::Kind::kAbsent && providers != toml::Kind::kTable &&
      providers != toml::Kind::kInlineTable) {
    return make_error(util::kCodeInvalid, "codex config.toml [model_providers] must be a table");
  }
  if (auto r = check_readable(auth); !r) {
    return r.error();
  }
  std::vector<Wanted> out = {{"config.toml", {kActive}, std::string(kProviderKey)},
                             {"config.toml", codex_table_key(), codex_table(port)}};
  // An auth.json whose root is no object is left as it is.
  if (auth.json.is_object()) {
    // Without this entry takeover still sets the two config.toml slots; the key slot is just not
    // part of the change.
    out.push_back({"auth.json", {std::string(kCodexKey)}, placeholder});
  }
  return out;
}

// model_provider = "quilltap", a quilltap table whose base_url is the proxy's on any port, the
// placeholder key.
bool codex_unrecorded(std::vector<CliFile>& loaded, const Key& key, const Slot& now,
                      const std::string& placeholder) {
  if (!now.present) {
    return false;
  }
  if (key == Key{kActive}) {
    return holds(now, std::string(kProviderKey));
  }
  // The table is judged by its `base_url` in the loaded document and not by `now`, so extra or
  // altered members do not stop it from being recognised.
  if (key == codex_table_key()) {
    const auto url = file_named(loaded, "config.toml")
                         ->doc->string_at({kProviders, std::string(kProviderKey), "base_url"});
    return url && is_proxy_url_of_any_port(TakeoverCli::kCodex, *url);
  }
  // What remains is the key slot in auth.json, the third one that `wanted_codex` can ask for.
  return holds(now, placeholder);
}

// Without a config.toml that reads, nothing goes (auth.json is left as it is too); else
// model_provider = "quilltap", a standard quilltap table at the proxy's URL of any port, and the
// placeholder key, which gives way to the key an earlier version kept aside.
Result<void> codex_release_unrecorded(std::vector<CliFile>& loaded, std::uint16_t,
                                      const records::cli_takeover::Stored& settings,
                                      const ReleaseStep& remove) {
  const std::string& placeholder = settings.placeholder_key;
  CliFile& config = *file_named(loaded, "config.toml");
  // `bytes` is empty when the file did not exist. Returning success here lets a release go on with
  // nothing to remove.
  if (!config.bytes || !config.usable()) {
    return {};
  }
  if (holds(slot_of(config, {kActive}), std::string(kProviderKey))) {
    if (auto r = remove(config, {kActive}, std::nullopt); !r) {
      return r;
    }
  }
  // A reference to the document being edited, so the checks below see it after `model_provider`
  // was removed; that key lies outside the table, and its removal does not affect them.
  const toml::Document& doc = *config.doc;
  const auto base_url = doc.string_at({kProviders, std::string(kProviderKey), "base_url"});
  // Both levels have to be standard tables, as in `[model_providers.quilltap]`. An inline table is
  // left alone even when its URL matches.
  if (doc.kind({kProviders}) == toml::Kind::kTable &&
      doc.kind(codex_table_key()) == toml::Kind::kTable && base_url &&
      is_proxy_url_of_any_port(TakeoverCli::kCodex, *base_url)) {
    if (auto r = remove(config, codex_table_key(), std::nullopt); !r) {
      return r;
    }
  }
  CliFile& auth = *file_named(loaded, "auth.json");
  const Key key = {std::string(kCodexKey)};
  if (holds(slot_of(auth, key), placeholder)) {
    // Passing a value makes `remove` put that value in the slot instead of clearing it. The kept
    // key must still be in `settings` here; `with_record` later drops it from the settings because
    // Codex has a `kept_key_file`.
    return settings.codex_api_key ? remove(auth, key, json::Value(*settings.codex_api_key))
                                  : remove(auth, key, std::nullopt);
  }
  return {};
}

bool is_standard_table(const toml::Document& doc, const toml::Path& path) {
  return doc.kind(path) == toml::Kind::kTable;
}

bool codex_active(const TakeoverFiles& files, std::uint16_t port) {
  auto bytes = platform::read_file(codex_config(files.home));
  // The bytes are checked as UTF-8 before they reach the parser. A missing, unreadable or badly
  // encoded file simply means not active.
  if (!bytes || !bytes->has_value() || !util::is_valid_utf8(**bytes)) {
    return false;
  }
  const auto doc = toml::Document::parse(std::move(**bytes));
  // The comparisons are between an optional and a string, so an absent key equals nothing and
  // yields false. The provider has to be selected and its table has to point at this exact port;
  // auth.json is not consulted.
  return doc && doc->string_at({kActive}) == std::string(kProviderKey) &&
         is_standard_table(doc.value(), {kProviders}) &&
         is_standard_table(doc.value(), codex_table_key()) &&
         doc->string_at({kProviders, std::string(kProviderKey), "base_url"}) ==
             takeover_proxy_url(TakeoverCli::kCodex, port);
}

// ---- pi -------------------------------------------------------------------------------------

json::Value pi_provider(std::uint16_t port, const std::string& placeholder) {
  // The provider is one slot holding the whole object, placeholder key included, so releasing it
  // takes the key away too and no separate entry for "apiKey" is needed among the wanted slots.
  return json::Value{
      {"api", "anthropic-messages"},
      {"apiKey", placeholder},
      {"baseUrl", takeover_proxy_url(TakeoverCli::kPi, port)},
      {"models", json::Value::array({json::Value{{"id", kPiModelId}, {"name", kPiModelName}}})}};
}

Result<std::vector<Wanted>> wanted_pi(std::vector<CliFile>& loaded, std::uint16_t port,
                                      const std::string& placeholder) {
  const CliFile& models = *file_named(loaded, "models.json");
  const CliFile& settings = *file_named(loaded, "settings.json");
  if (auto r = check_readable(models); !r) {
    return r.error();
  }
  if (!models.json.is_object()) {
    return make_error(util::kCodeInvalid, "pi models.json root is not an object");
  }
  if (models.json.contains("providers") && !models.json.at("providers").is_object()) {
    return make_error(util::kCodeInvalid, "pi models.json providers must be an object");
  }
  // Both files are checked before any wanted slot is returned, so a problem in settings.json also
  // stops the change to models.json.
  if (auto r = check_readable(settings); !r) {
    return r.error();
  }
  if (!settings.json.is_object()) {
    return make_error(util::kCodeInvalid, "pi settings.json root is not an object");
  }
  // The two defaults refer to the provider and model that the first entry defines, so the three
  // are wanted together.
  return std::vector<Wanted>{
      {"models.json", {"providers", std::string(kProviderKey)}, pi_provider(port, placeholder)},
      {"settings.json", {"defaultProvider"}, std::string(kProviderKey)},
      {"settings.json", {"defaultModel"}, std::string(kPiModelId)}};
}

// A quilltap provider whose baseUrl is the proxy's on any port, and the fixed defaults.
bool pi_unrecorded(std::vector<CliFile>&, const Key& key, const Slot& now, const std::string&) {
  if (!now.present) {
    return false;
  }
  // The first key segment separates the provider object from the two top-level defaults. Of those,
  // "defaultModel" is compared with the model id, and any other key with the provider key.
  if (key.front() == "providers") {
    return now.value.is_object() && now.value.contains("baseUrl") &&
           is_proxy_url_value(TakeoverCli::kPi, now.value.at("baseUrl"));
  }
  return holds(now,
               key.back() == "defaultModel" ? std::string(kPiModelId) : std::string(kProviderKey));
}

// The three slots are judged one by one: a default still holding takeover's value goes even if the
// provider entry was changed and stays. The first removal that fails ends the function with its
// error.
Result<void> pi_release_unrecorded(std::vector<CliFile>& loaded, std::uint16_t,
                                   const records::cli_takeover::Stored&,
                                   const ReleaseStep& remove) {
  CliFile& models = *file_named(loaded, "models.json");
  const Key provider = {"providers", std::string(kProviderKey)};
  const Slot now = slot_of(models, provider);
  if (now.present && now.value.is_object() && now.value.contains("baseUrl") &&
      is_proxy_url_value(TakeoverCli::kPi, now.value.at("baseUrl"))) {
    if (auto r = remove(models, provider, std::nullopt); !r) {
      return r;
    }
  }
  CliFile& settings_file = *file_named(loaded, "settings.json");
  if (holds(slot_of(settings_file, {"defaultProvider"}), std::string(kProviderKey))) {
    if (auto r = remove(settings_file, {"defaultProvider"}, std::nullopt); !r) {
      return r;
    }
  }
  if (holds(slot_of(settings_file, {"defaultModel"}), std::string(kPiModelId))) {
    return remove(settings_file, {"defaultModel"}, std::nullopt);
  }
  return {};
}

bool pi_active(const TakeoverFiles& files, std::uint16_t port) {
  const auto models = read_if_usable(pi_models(files.home));
  // The root must be known to be an object before `find` and the comparison with `end()` mean
  // anything; a file with another root counts as not active.
  if (!models || !models->is_object()) {
    return false;
  }
  const auto providers = models->find("providers");
  // The tests build on each other: `at` is reached only once `contains` has confirmed the key. The
  // defaults in settings.json play no part, so a provider entry at this port is enough.
  return providers != models->end() && providers->is_object() &&
         providers->contains(kProviderKey) &&
         is_string_equal(providers->at(kProviderKey), "baseUrl",
                         takeover_proxy_url(TakeoverCli::kPi, port));
}

// Entries must stand in the order of the `TakeoverCli` values, because `rules_of` uses the enum as
// an index. The initialiser only stores the callbacks and calls none of them; this matters because
// the URL checks come back here through `rules_of`, and re-entering a static while it is being
// initialised is undefined. The order of `files` counts too: it is the order in which `commit`
// writes, so for Codex auth.json goes before config.toml and is put back after it.
const std::array<CliRules, 4>& cli_rules_table() {
  static const std::array<CliRules, 4> rules = {{
      {.cli = TakeoverCli::kClaudeCode,
       .id = "claude_code",
       .name = "Claude Code",
       .program = "claude",
       .proxy_path = "/claude",
       .status_file = claude_settings,
       .files = {{"settings.json", claude_settings, false}},
       .lock = [](const TakeoverFiles& f) -> config_files::ConfigLock& { return f.claude_lock; },
       .wanted = wanted_claude,
       .unrecorded = claude_unrecorded,
       .release_unrecorded = claude_release_unrecorded,
       .active = claude_active,
       .credential_keys = {kClaudeTokenKey}},
      {.cli = TakeoverCli::kCodex,
       .id = "codex",
       .name = "Codex",
       .program = "codex",
       .proxy_path = "/codex",
       .status_file = codex_config,
       .files = {{"auth.json", codex_auth, false}, {"config.toml", codex_config, true}},
       .made_first = codex_folder,
       .lock = [](const TakeoverFiles& f) -> config_files::ConfigLock& { return f.codex_lock; },
       .wanted = wanted_codex,
       .unrecorded = codex_unrecorded,
       .release_unrecorded = codex_release_unrecorded,
       .active = codex_active,
       .kept_key_file = "auth.json",
       .credential_keys = {kCodexKey}},
      {.cli = TakeoverCli::kOpenCode,
       .id = "opencode",
       .name = "OpenCode",
       .program = "opencode",
       .proxy_path = "",
       .status_file = opencode_config},
      {.cli = TakeoverCli::kPi,
       .id = "pi",
       .name = "pi",
       .program = "pi",
       .proxy_path = "/pi",
       .status_file = pi_models,
       .files = {{"models.json", pi_models, false}, {"settings.json", pi_settings, false}},
       .lock = [](const TakeoverFiles& f) -> config_files::ConfigLock& { return f.pi_lock; },
       .wanted = wanted_pi,
       .unrecorded = pi_unrecorded,
       .release_unrecorded = pi_release_unrecorded,
       .active = pi_active,
       .credential_keys = {"apiKey"}},
  }};
  return rules;
}

}  // namespace

// There is no range check: `cli` has to be one of the values the table covers. The reference stays
// good for the rest of the program.
const CliRules& rules_of(TakeoverCli cli) {
  const CliRules& rules = cli_rules_table()[static_cast<std::size_t>(cli)];
  return rules;
}

// Ids come from stored settings, which may name a CLI this table does not have, so callers must be
// ready for nullptr, as `undo_pending` is.
const CliRules* rules_of_id(std::string_view id) {
  for (const CliRules& rules : cli_rules_table()) {
    if (rules.id == id) {
      return &rules;
    }
  }
  return nullptr;
}

Error unsupported(const CliRules& rules) {
  return make_error("unsupported", fmt::format("{} does not support takeover yet", rules.name));
}

// The result keeps the order of `rules.files`, which `loaded.front()` and the write order in
// `commit` depend on. A CLI without files, such as OpenCode, gives an empty vector. A file's error
// stays in its entry instead of ending the load, so each callback decides whether it matters.
std::vector<CliFile> load_cli_files(const CliRules& rules, const fs::path& home) {
  std::vector<CliFile> out;
  for (const FileRule& file : rules.files) {
    out.push_back(load_file(std::string(file.name), file.path(home), file.is_toml));
  }
  return out;
}

}  // namespace quilltap::providers::cli_takeover
