/*
 * Builds a fixed list of provider presets from a compact table and extracts model ids from a
 * vendor's JSON reply. Each table row is expanded by vendor_preset into a full catalog entry, and
 * a blank custom entry is added last. The list is built on first use and then shared read-only by
 * reference, while lookups return copies. Reading a reply is independent of the catalog and keeps
 * no state.
 */
#include "providers/provider_presets.hpp"

#include <algorithm>

#include "json/value.hpp"
#include "util/text.hpp"

namespace quilltap::providers::provider_presets {
namespace {

using records::ApiFormat;
using records::AuthStyle;
using records::ProviderCatalogEntry;
using records::ProviderCategory;
using records::ProviderEndpoint;

// The hosts of one vendor and the paths of its endpoints on them.
struct Vendor {
  const char* id;
  const char* name;
  const char* display_name;
  std::vector<std::string> models;
  // Serves both as the entry's own base URL and as that of the claude-code endpoint.
  std::string anthropic_base;
  std::string codex_base;
  std::string openai_base;  // OpenCode and Pi
  // Kept in full because it cannot be derived from a base: deepseek lists its models at /models
  // while its openai_base ends in /v1, and zhipu's list is outside the /coding/ path.
  std::string models_url;
  std::string console_url;
  std::string website_url;
};

// Holds what the vendors have in common: the Anthropic format, bearer authentication and the
// category. A vendor that differs in one of these needs a field of its own in Vendor.
ProviderCatalogEntry vendor_preset(const Vendor& v) {
  ProviderCatalogEntry entry;
  entry.id = v.id;
  entry.name = v.name;
  entry.display_name = v.display_name;
  entry.base_url = v.anthropic_base;
  entry.api_format = ApiFormat::kAnthropic;
  entry.auth_style = AuthStyle::kBearer;
  // The rows are filled by position, so their order must follow the fields of ProviderEndpoint.
  // After the agent and its URL come three texts, of which a row sets at most one: codex the
  // second-last but one, opencode a package name, pi the api. Pi's value has to be one that
  // upsert_pi_provider accepts.
  entry.endpoints = {
      {"claude-code", v.anthropic_base, "", "", ""},
      {"codex", v.codex_base, "responses", "", ""},
      {"opencode", v.openai_base, "", "@ai-sdk/openai-compatible", ""},
      {"pi", v.openai_base, "", "", "openai-completions"},
  };
  entry.models = v.models;
  entry.models_url = v.models_url;
  entry.console_url = v.console_url;
  entry.website_url = v.website_url;
  entry.category = ProviderCategory::kCnOfficial;
  return entry;
}

// The order of the rows is the order of the catalog. Initializers are positional too, and six
// neighbouring strings are URLs, so a swapped pair would still compile.
std::vector<ProviderCatalogEntry> build_catalog() {
  // The vendors' public, documented hosts; no URL ends in "/".
  const Vendor vendors[] = {
      {"kimi",
       "Kimi (Moonshot)",
       "Kimi (月之暗面)",
       {"kimi-k3", "kimi-k2-turbo-preview", "kimi-latest"},
       "https://api.moonshot.cn/anthropic",
       "https://api.moonshot.cn/v1",
       "https://api.moonshot.cn/v1",
       "https://api.moonshot.cn/v1/models",
       "https://platform.moonshot.cn/console/api-keys",
       "https://www.moonshot.cn"},
      {"deepseek",
       "DeepSeek",
       "DeepSeek (深度求索)",
       {"deepseek-v4-pro[1m]", "deepseek-chat", "deepseek-reasoner"},
       "https://api.deepseek.com/anthropic",
       "https://api.deepseek.com",
       "https://api.deepseek.com/v1",
       "https://api.deepseek.com/models",
       "https://platform.deepseek.com/api_keys",
       "https://www.deepseek.com"},
      {"zhipu",
       "GLM (Zhipu)",
       "GLM (智谱)",
       {"glm-5.1", "glm-4.7", "glm-4.6"},
       "https://open.bigmodel.cn/api/anthropic",
       "https://open.bigmodel.cn/api/v1",
       "https://open.bigmodel.cn/api/coding/paas/v4",
       "https://open.bigmodel.cn/api/paas/v4/models",
       "https://open.bigmodel.cn/usercenter/apikeys",
       "https://open.bigmodel.cn"},
      {"xiaomi",
       "MiMo (Xiaomi)",
       "MiMo (小米)",
       {"mimo-v2.5-pro"},
       "https://api.xiaomimimo.com/anthropic",
       "https://api.xiaomimimo.com/v1",
       "https://api.xiaomimimo.com/v1",
       "https://api.xiaomimimo.com/v1/models",
       "https://platform.xiaomimimo.com/console/api-keys",
       "https://platform.xiaomimimo.com"},
      {"minimax",
       "MiniMax",
       "MiniMax (稀宇)",
       {"MiniMax-M3"},
       "https://api.minimaxi.com/anthropic",
       "https://api.minimaxi.com/v1",
       "https://api.minimaxi.com/v1",
       "https://api.minimaxi.com/v1/models",
       "https://platform.minimaxi.com/user-center/basic-information/interface-key",
       "https://www.minimaxi.com"},
  };
  std::vector<ProviderCatalogEntry> catalog;
  for (const Vendor& v : vendors) {
    catalog.push_back(vendor_preset(v));
  }
  // Fields not set here keep their defaults. Authentication is kAuto rather than the vendors'
  // kBearer, since the host is not known beforehand.
  ProviderCatalogEntry custom;
  custom.id = "custom";
  custom.name = "自定义 / 中转站";
  custom.display_name = "自定义 / 中转站";
  custom.api_format = ApiFormat::kAnthropic;
  custom.auth_style = AuthStyle::kAuto;
  custom.category = ProviderCategory::kCustom;
  catalog.push_back(std::move(custom));
  return catalog;
}

}  // namespace

const std::vector<ProviderCatalogEntry>& provider_catalog() {
  // A local static is initialized once, even when several threads make the first call together,
  // and the reference stays valid until the program's statics are destroyed.
  static const std::vector<ProviderCatalogEntry> catalog = build_catalog();
  return catalog;
}

// Returns a copy, so the result may outlive a temporary `catalog` and be edited freely. With
// repeated ids the first entry wins.
std::optional<ProviderCatalogEntry> provider_preset(
    std::string_view id, const std::vector<ProviderCatalogEntry>& catalog) {
  for (const ProviderCatalogEntry& entry : catalog) {
    if (entry.id == id) {
      return entry;
    }
  }
  return std::nullopt;
}

// One bad element does not spoil the list: it is skipped and the others are still read.
std::vector<std::string> parse_model_list(std::string_view text) {
  std::vector<std::string> ids;
  const auto value = json::parse_value(text);
  if (!value || !value->is_object()) {
    return ids;
  }
  const auto data = value->find("data");
  if (data == value->end() || !data->is_array()) {
    return ids;
  }
  for (const json::Value& element : *data) {
    if (!element.is_object()) {
      continue;
    }
    const auto id = element.find("id");
    if (id == element.end() || !id->is_string()) {
      continue;
    }
    // The view points into the parsed value, which outlives the loop; emplace_back makes the
    // lasting copy.
    const std::string_view trimmed = util::trim(id->get_ref<const std::string&>());
    if (!trimmed.empty()) {
      ids.emplace_back(trimmed);
    }
  }
  // std::string compares as unsigned bytes: upper case sorts before lower case.
  std::sort(ids.begin(), ids.end());
  // std::unique removes only neighbouring repeats, so the sort has to come first. The ids "b", " a
  // ", "B", "b" are trimmed and sorted to B, a, b, b and end as B, a, b.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace quilltap::providers::provider_presets
