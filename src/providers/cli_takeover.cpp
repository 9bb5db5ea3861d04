#include "providers/cli_takeover.hpp"

#include <fmt/format.h>

#include <utility>

#include "json/record.hpp"
#include "log/log.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "providers/store_file.hpp"
#include "records/stored_settings.hpp"
#include "toml/document.hpp"
#include "util/text.hpp"

namespace quilltap::providers::cli_takeover {
namespace {

namespace fs = std::filesystem;
using config_files::display_path;
using TakeoverSettings = records::cli_takeover::Stored;

constexpr log::Target kLog("quilltap_lib::services::cli_takeover");

constexpr std::string_view kClaudeUrlKey = "ANTHROPIC_BASE_URL";
constexpr std::string_view kClaudeTokenKey = "ANTHROPIC_AUTH_TOKEN";
constexpr std::string_view kCodexKey = "OPENAI_API_KEY";
const std::string kActive = "model_provider";
const std::string kProviders = "model_providers";

// Whether a call writes its files or only makes every read and check of them.
enum class Mode { kWrite, kCheck };

struct CliRow {
  std::string_view id;
  std::string_view name;
  std::string_view program;
  std::string_view proxy_path;  // empty: not supported
};

const CliRow& row(TakeoverCli cli) {
  static const std::array<CliRow, 4> rows = {{
      {"claude_code", "Claude Code", "claude", "/claude"},
      {"codex", "Codex", "codex", "/codex"},
      {"opencode", "OpenCode", "opencode", ""},
      {"pi", "pi", "pi", "/pi"},
  }};
  return rows[static_cast<std::size_t>(cli)];
}

fs::path claude_settings(const fs::path& home) { return home / ".claude" / "settings.json"; }
fs::path codex_folder(const fs::path& home) { return home / ".codex"; }
fs::path codex_config(const fs::path& home) { return codex_folder(home) / "config.toml"; }
fs::path codex_auth(const fs::path& home) { return codex_folder(home) / "auth.json"; }
fs::path pi_models(const fs::path& home) { return home / ".pi" / "agent" / "models.json"; }
fs::path pi_settings(const fs::path& home) { return home / ".pi" / "agent" / "settings.json"; }

Error unsupported(TakeoverCli cli) {
  return make_error("unsupported",
                    fmt::format("{} does not support takeover yet", takeover_cli_name(cli)));
}

bool is_string_equal(const json::Value& object, std::string_view key, std::string_view expected) {
  if (!object.is_object()) {
    return false;
  }
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The JSON file's value for an edit: nothing read gives {}.
Result<json::Value> read_for_edit(const fs::path& path) {
  auto read = read_takeover_json(path);
  if (!read) {
    return read.error();
  }
  return read->has_value() ? std::move(**read) : json::Value::object();
}

// The JSON file's value when it is usable; nothing otherwise (nothing to look at or remove).
std::optional<json::Value> read_if_usable(const fs::path& path) {
  auto read = read_takeover_json(path);
  if (!read || !read->has_value()) {
    return std::nullopt;
  }
  return std::move(**read);
}

Result<void> write_json(Mode mode, const fs::path& path, const json::Value& value,
                        platform::FileOps& ops) {
  return mode == Mode::kWrite ? write_takeover_json(path, value, ops) : Result<void>();
}

// ---- takeover.json ------------------------------------------------------------------------

store_file::Loaded<TakeoverSettings> load_settings(const fs::path& path) {
  auto loaded = store_file::load<TakeoverSettings>(path);
  if (util::trim(loaded.value.placeholder_key).empty()) {
    loaded.value.placeholder_key = std::string(records::cli_takeover::kDefaultPlaceholderKey);
  }
  return loaded;
}

// Records the Codex key to keep (nothing: none). Unchanged settings are not rewritten.
Result<void> keep_codex_key(const TakeoverFiles& files, std::optional<std::string> key) {
  auto loaded = load_settings(files.settings);
  if (!loaded.unusable && loaded.value.codex_api_key == key) {
    return {};
  }
  loaded.value.codex_api_key = std::move(key);
  if (!store_file::save(files.settings, json::write_pretty(loaded.value), loaded.unusable,
                        files.clock, files.ops, kLog)) {
    return make_error("write", fmt::format("write {}: not saved", display_path(files.settings)));
  }
  if (auto restricted = platform::restrict_to_owner(files.settings); !restricted) {
    kLog.warn("{}", restricted.error().message);
  }
  return {};
}

// ---- Claude Code ----------------------------------------------------------------------------

Result<void> enable_claude(const TakeoverFiles& files, std::uint16_t port, Mode mode) {
  const fs::path path = claude_settings(files.home);
  auto root = read_for_edit(path);
  if (!root) {
    return root.error();
  }
  if (!root->is_object()) {
    return make_error("invalid", "claude settings.json root is not an object");
  }
  if (!root->contains("env")) {
    (*root)["env"] = json::Value::object();
  }
  json::Value& env = root->at("env");
  if (!env.is_object()) {
    return make_error("invalid", "claude settings env must be an object");
  }
  env[std::string(kClaudeUrlKey)] = takeover_proxy_url(TakeoverCli::kClaudeCode, port);
  env[std::string(kClaudeTokenKey)] = takeover_placeholder_key(files.settings);
  return write_json(mode, path, *root, files.ops);
}

Result<void> disable_claude(const TakeoverFiles& files, std::uint16_t port) {
  const fs::path path = claude_settings(files.home);
  auto root = read_if_usable(path);
  if (!root || !root->is_object() || !root->contains("env") || !root->at("env").is_object()) {
    return {};
  }
  json::Value& env = root->at("env");
  bool removed = false;
  if (is_string_equal(env, kClaudeUrlKey, takeover_proxy_url(TakeoverCli::kClaudeCode, port))) {
    env.erase(std::string(kClaudeUrlKey));
    removed = true;
  }
  if (is_string_equal(env, kClaudeTokenKey, takeover_placeholder_key(files.settings))) {
    env.erase(std::string(kClaudeTokenKey));
    removed = true;
  }
  return removed ? write_takeover_json(path, *root, files.ops) : Result<void>();
}

bool claude_active(const TakeoverFiles& files, std::uint16_t port) {
  const auto root = read_if_usable(claude_settings(files.home));
  return root && root->is_object() && root->contains("env") &&
         is_string_equal(root->at("env"), kClaudeUrlKey,
                         takeover_proxy_url(TakeoverCli::kClaudeCode, port));
}

// ---- Codex ----------------------------------------------------------------------------------

// config.toml's text: a missing file is empty; nothing when it cannot be read as text.
Result<std::string> read_codex_text(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    return make_error("read", bytes.error().message);
  }
  if (!bytes->has_value()) {
    return std::string();
  }
  if (!util::is_valid_utf8(**bytes)) {
    return make_error("read", fmt::format("read {} failed: stream did not contain valid UTF-8",
                                          display_path(path)));
  }
  return std::move(**bytes);
}

Error codex_edit_failed(const Error& error) {
  return make_error("toml",
                    fmt::format("codex config.toml could not be edited: {}", error.message));
}

bool is_standard_table(const toml::Document& doc, const toml::Path& path) {
  return doc.kind(path) == toml::Kind::kTable;
}

// The quilltap provider table as takeover wrote it for `url`.
bool holds_takeover_provider(const toml::Document& doc, const std::string& url) {
  return is_standard_table(doc, {kProviders}) &&
         is_standard_table(doc, {kProviders, std::string(kProviderKey)}) &&
         doc.string_at({kProviders, std::string(kProviderKey), "base_url"}) == url;
}

Result<void> edit_codex_config(toml::Document& doc, const std::string& url) {
  const toml::Kind providers = doc.kind({kProviders});
  if (providers != toml::Kind::kAbsent && providers != toml::Kind::kTable &&
      providers != toml::Kind::kInlineTable) {
    return make_error("invalid", "codex config.toml [model_providers] must be a table");
  }
  if (auto r = doc.set_string({kActive}, kProviderKey); !r) {
    return codex_edit_failed(r.error());
  }
  const toml::Path table = {kProviders, std::string(kProviderKey)};
  // Replaced whole: keys an earlier table had do not survive.
  if (auto r = doc.remove(table); !r) {
    return codex_edit_failed(r.error());
  }
  if (auto r = doc.ensure_table(table); !r) {
    return codex_edit_failed(r.error());
  }
  for (const auto& [key, value] :
       {std::pair<std::string, std::string_view>{"name", kCodexProviderName},
        {"base_url", url},
        {"wire_api", "responses"}}) {
    toml::Path at = table;
    at.push_back(key);
    if (auto r = doc.set_string(at, value); !r) {
      return codex_edit_failed(r.error());
    }
  }
  return {};
}

Result<void> enable_codex(const TakeoverFiles& files, std::uint16_t port, Mode mode) {
  if (mode == Mode::kWrite) {
    if (auto made = platform::create_folders(codex_folder(files.home)); !made) {
      return make_error("create", made.error().message);
    }
  }
  const fs::path config_path = codex_config(files.home);
  auto text = read_codex_text(config_path);
  if (!text) {
    return text.error();
  }
  auto doc = toml::Document::parse(std::move(text).value());
  if (!doc) {
    return make_error("toml",
                      fmt::format("codex config.toml parse failed: {}", doc.error().message));
  }
  if (auto edited = edit_codex_config(doc.value(), takeover_proxy_url(TakeoverCli::kCodex, port));
      !edited) {
    return edited.error();
  }
  const fs::path auth_path = codex_auth(files.home);
  auto auth = read_for_edit(auth_path);
  if (!auth) {
    return auth.error();
  }
  if (auth->is_object()) {
    const std::string placeholder = takeover_placeholder_key(files.settings);
    const auto it = auth->find(kCodexKey);
    const bool user_key =
        it != auth->end() && it->is_string() && it->get_ref<const std::string&>() != placeholder;
    const bool already_ours = is_string_equal(*auth, kCodexKey, placeholder);
    // The user's key is safe in takeover.json before auth.json loses it. A second enable finds
    // the placeholder and leaves the kept key alone.
    if (mode == Mode::kWrite && !already_ours) {
      std::optional<std::string> keep;
      if (user_key) {
        keep = it->get<std::string>();
      }
      if (auto kept = keep_codex_key(files, std::move(keep)); !kept) {
        return kept.error();
      }
    }
    (*auth)[std::string(kCodexKey)] = placeholder;
  }
  if (auto written = write_json(mode, auth_path, *auth, files.ops); !written) {
    return written.error();
  }
  if (mode == Mode::kWrite) {
    return write_takeover_file(config_path, doc->text(), files.ops);
  }
  return {};
}

Result<void> disable_codex(const TakeoverFiles& files, std::uint16_t port) {
  const fs::path config_path = codex_config(files.home);
  auto bytes = platform::read_file(config_path);
  if (!bytes || !bytes->has_value() || !util::is_valid_utf8(**bytes)) {
    return {};
  }
  auto doc = toml::Document::parse(std::move(**bytes));
  if (!doc) {
    return make_error("toml", "codex config.toml parse failed");
  }
  bool removed = false;
  if (doc->string_at({kActive}) == std::string(kProviderKey)) {
    if (auto r = doc->remove({kActive}); !r) {
      return codex_edit_failed(r.error());
    }
    removed = true;
  }
  if (holds_takeover_provider(doc.value(), takeover_proxy_url(TakeoverCli::kCodex, port))) {
    if (auto r = doc->remove({kProviders, std::string(kProviderKey)}); !r) {
      return codex_edit_failed(r.error());
    }
    removed = true;
  }
  if (removed) {
    if (auto written = write_takeover_file(config_path, doc->text(), files.ops); !written) {
      return written.error();
    }
  }
  const fs::path auth_path = codex_auth(files.home);
  auto auth = read_if_usable(auth_path);
  if (!auth || !auth->is_object()) {
    return {};
  }
  const auto kept = load_settings(files.settings).value.codex_api_key;
  if (!is_string_equal(*auth, kCodexKey, takeover_placeholder_key(files.settings))) {
    // The key there is no longer takeover's: nothing is left to put back.
    return kept ? keep_codex_key(files, std::nullopt) : Result<void>();
  }
  if (kept) {
    (*auth)[std::string(kCodexKey)] = *kept;
  } else {
    auth->erase(std::string(kCodexKey));
  }
  if (auto written = write_takeover_json(auth_path, *auth, files.ops, kept.has_value()); !written) {
    return written.error();
  }
  return kept ? keep_codex_key(files, std::nullopt) : Result<void>();
}

bool codex_active(const TakeoverFiles& files, std::uint16_t port) {
  auto bytes = platform::read_file(codex_config(files.home));
  if (!bytes || !bytes->has_value() || !util::is_valid_utf8(**bytes)) {
    return false;
  }
  const auto doc = toml::Document::parse(std::move(**bytes));
  return doc && doc->string_at({kActive}) == std::string(kProviderKey) &&
         holds_takeover_provider(doc.value(), takeover_proxy_url(TakeoverCli::kCodex, port));
}

// ---- Pi -------------------------------------------------------------------------------------

Result<void> enable_pi(const TakeoverFiles& files, std::uint16_t port, Mode mode) {
  const fs::path models_path = pi_models(files.home);
  auto models = read_for_edit(models_path);
  if (!models) {
    return models.error();
  }
  if (!models->is_object()) {
    return make_error("invalid", "pi models.json root is not an object");
  }
  if (!models->contains("providers")) {
    (*models)["providers"] = json::Value::object();
  }
  json::Value& providers = models->at("providers");
  if (!providers.is_object()) {
    return make_error("invalid", "pi models.json providers must be an object");
  }
  providers[std::string(kProviderKey)] = json::Value{
      {"api", "anthropic-messages"},
      {"apiKey", takeover_placeholder_key(files.settings)},
      {"baseUrl", takeover_proxy_url(TakeoverCli::kPi, port)},
      {"models", json::Value::array({json::Value{{"id", kPiModelId}, {"name", kPiModelName}}})}};
  if (auto written = write_json(mode, models_path, *models, files.ops); !written) {
    return written.error();
  }
  const fs::path settings_path = pi_settings(files.home);
  auto settings = read_for_edit(settings_path);
  if (!settings) {
    return settings.error();
  }
  if (!settings->is_object()) {
    return make_error("invalid", "pi settings.json root is not an object");
  }
  (*settings)["defaultProvider"] = kProviderKey;
  (*settings)["defaultModel"] = kPiModelId;
  return write_json(mode, settings_path, *settings, files.ops);
}

Result<void> disable_pi(const TakeoverFiles& files, std::uint16_t port) {
  const fs::path models_path = pi_models(files.home);
  if (auto models = read_if_usable(models_path); models && models->is_object()) {
    const auto providers = models->find("providers");
    if (providers != models->end() && providers->is_object() && providers->contains(kProviderKey) &&
        is_string_equal(providers->at(kProviderKey), "baseUrl",
                        takeover_proxy_url(TakeoverCli::kPi, port))) {
      providers->erase(std::string(kProviderKey));
      if (auto written = write_takeover_json(models_path, *models, files.ops); !written) {
        return written.error();
      }
    }
  }
  const fs::path settings_path = pi_settings(files.home);
  auto settings = read_if_usable(settings_path);
  if (!settings || !settings->is_object()) {
    return {};
  }
  bool removed = false;
  if (is_string_equal(*settings, "defaultProvider", kProviderKey)) {
    settings->erase("defaultProvider");
    removed = true;
  }
  if (is_string_equal(*settings, "defaultModel", kPiModelId)) {
    settings->erase("defaultModel");
    removed = true;
  }
  return removed ? write_takeover_json(settings_path, *settings, files.ops) : Result<void>();
}

bool pi_active(const TakeoverFiles& files, std::uint16_t port) {
  const auto models = read_if_usable(pi_models(files.home));
  if (!models || !models->is_object()) {
    return false;
  }
  const auto providers = models->find("providers");
  return providers != models->end() && providers->is_object() &&
         providers->contains(kProviderKey) &&
         is_string_equal(providers->at(kProviderKey), "baseUrl",
                         takeover_proxy_url(TakeoverCli::kPi, port));
}

Result<void> run_enable(const TakeoverFiles& files, TakeoverCli cli, std::uint16_t port,
                        Mode mode) {
  switch (cli) {
    case TakeoverCli::kClaudeCode:
      return files.claude_lock.with([&] { return enable_claude(files, port, mode); });
    case TakeoverCli::kCodex:
      return files.codex_lock.with([&] { return enable_codex(files, port, mode); });
    case TakeoverCli::kOpenCode:
      return unsupported(cli);
    case TakeoverCli::kPi:
      return files.pi_lock.with([&] { return enable_pi(files, port, mode); });
  }
  return unsupported(cli);
}

}  // namespace

std::optional<TakeoverCli> parse_takeover_cli(std::string_view name) {
  if (name == "claudeCode" || name == "claude-code" || name == "claude_code") {
    return TakeoverCli::kClaudeCode;
  }
  if (name == "codex") {
    return TakeoverCli::kCodex;
  }
  if (name == "opencode") {
    return TakeoverCli::kOpenCode;
  }
  if (name == "pi") {
    return TakeoverCli::kPi;
  }
  return std::nullopt;
}

std::string_view takeover_cli_id(TakeoverCli cli) { return row(cli).id; }
std::string_view takeover_cli_name(TakeoverCli cli) { return row(cli).name; }

fs::path takeover_paths(TakeoverCli cli, const fs::path& home) {
  switch (cli) {
    case TakeoverCli::kClaudeCode:
      return claude_settings(home);
    case TakeoverCli::kCodex:
      return codex_config(home);
    case TakeoverCli::kOpenCode:
      return home / ".config" / "opencode" / "opencode.json";
    case TakeoverCli::kPi:
      return pi_models(home);
  }
  return {};
}

std::string takeover_proxy_url(TakeoverCli cli, std::uint16_t port) {
  const std::string_view path = row(cli).proxy_path;
  return path.empty() ? std::string() : fmt::format("http://127.0.0.1:{}{}", port, path);
}

fs::path takeover_settings_location(const fs::path& data_folder) {
  return data_folder / "takeover.json";
}

TakeoverFiles user_takeover_files(fs::path home, fs::path settings) {
  return TakeoverFiles{std::move(home),
                       std::move(settings),
                       platform::process_environment().get("PATH").value_or(""),
                       platform::real_file_ops(),
                       util::system_clock(),
                       config_files::claude_config_lock(),
                       config_files::codex_config_lock(),
                       config_files::pi_config_lock()};
}

std::string takeover_placeholder_key(const fs::path& settings) {
  return load_settings(settings).value.placeholder_key;
}

Result<std::optional<json::Value>> read_takeover_json(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    return make_error("read", bytes.error().message);
  }
  if (!bytes->has_value()) {
    return std::optional<json::Value>();
  }
  const std::string& text = **bytes;
  if (!util::is_valid_utf8(text)) {
    return make_error("read", fmt::format("read {} failed: stream did not contain valid UTF-8",
                                          display_path(path)));
  }
  if (util::trim(text).empty()) {
    return std::optional<json::Value>();
  }
  auto value = json::parse_value(text);
  if (!value) {
    return make_error(
        "json", fmt::format("{} is not valid JSON: {}", display_path(path), value.error().message));
  }
  return std::optional<json::Value>(std::move(value).value());
}

Result<void> write_takeover_file(const fs::path& path, std::string_view bytes,
                                 platform::FileOps& ops, bool holds_key) {
  if (path.has_parent_path()) {
    if (auto made = platform::create_folders(path.parent_path()); !made) {
      return make_error("create", made.error().message);
    }
  }
  platform::ReplaceOptions options;
  options.owner_only = holds_key;
  auto written = platform::replace_file_keeping_mode(path, bytes, options, ops);
  if (!written) {
    return make_error("write",
                      fmt::format("write {}: {}", display_path(path), written.error().message));
  }
  config_files::log_if_narrowed(written.value());
  return {};
}

Result<void> write_takeover_json(const fs::path& path, const json::Value& value,
                                 platform::FileOps& ops, bool holds_key) {
  return write_takeover_file(path, json::write_pretty(value), ops, holds_key);
}

records::TakeoverStatusItem cli_takeover_status(const TakeoverFiles& files, TakeoverCli cli,
                                                std::uint16_t port) {
  const fs::path config = takeover_paths(cli, files.home);
  records::TakeoverStatusItem item;
  item.id = std::string(row(cli).id);
  item.name = std::string(row(cli).name);
  item.installed = platform::find_on_path(row(cli).program, files.search_path).has_value();
  item.supported = cli != TakeoverCli::kOpenCode;
  switch (cli) {
    case TakeoverCli::kClaudeCode:
      item.active = claude_active(files, port);
      break;
    case TakeoverCli::kCodex:
      item.active = codex_active(files, port);
      break;
    case TakeoverCli::kOpenCode:
      item.active = false;
      break;
    case TakeoverCli::kPi:
      item.active = pi_active(files, port);
      break;
  }
  item.config_file = display_path(config);
  item.exists = platform::path_exists(config);
  return item;
}

records::TakeoverStatus takeover_status(const TakeoverFiles& files, std::uint16_t port) {
  records::TakeoverStatus status;
  for (const TakeoverCli cli : kTakeoverClis) {
    status.items.push_back(cli_takeover_status(files, cli, port));
  }
  status.proxy_port = port;
  return status;
}

Result<void> enable_cli_takeover(const TakeoverFiles& files, TakeoverCli cli, std::uint16_t port) {
  return run_enable(files, cli, port, Mode::kWrite);
}

Result<void> check_cli_takeover(const TakeoverFiles& files, TakeoverCli cli, std::uint16_t port) {
  return run_enable(files, cli, port, Mode::kCheck);
}

Result<void> disable_cli_takeover(const TakeoverFiles& files, TakeoverCli cli, std::uint16_t port) {
  switch (cli) {
    case TakeoverCli::kClaudeCode:
      return files.claude_lock.with([&] { return disable_claude(files, port); });
    case TakeoverCli::kCodex:
      return files.codex_lock.with([&] { return disable_codex(files, port); });
    case TakeoverCli::kOpenCode:
      return unsupported(cli);
    case TakeoverCli::kPi:
      return files.pi_lock.with([&] { return disable_pi(files, port); });
  }
  return unsupported(cli);
}

}  // namespace quilltap::providers::cli_takeover
