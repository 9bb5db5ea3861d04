/*
 * Pins the built-in provider catalogue and the model list parser to fixed expectations. Two tests
 * read the catalogue, as a whole and vendor by vendor, a third checks which ids the lookup
 * accepts, and the last runs reply bodies through the parser. The tests share no state and no
 * order. Table rows carry a label that is printed when a check fails.
 */
#include "providers/provider_presets.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quilltap::providers::provider_presets {
namespace {

using records::ProviderCategory;
using Ids = std::vector<std::string>;

TEST(ProviderPresets, TheCatalogueHoldsTheSixPresetsInOrder) {
  const auto& catalog = provider_catalog();
  Ids ids;
  for (const auto& entry : catalog) {
    ids.push_back(entry.id);
  }
  // Comparing the whole id list fixes count, order and spelling at once; the numeric indexes
  // further down rest on this order.
  EXPECT_EQ(ids, (Ids{"kimi", "deepseek", "zhipu", "xiaomi", "minimax", "custom"}));

  // The last entry is the blank one: it carries no URLs, endpoints or models, and uses kAuto where
  // the vendor presets use kBearer.
  const auto& custom = catalog.back();
  EXPECT_EQ(custom.name, "自定义 / 中转站");
  EXPECT_EQ(custom.display_name, "自定义 / 中转站");
  EXPECT_EQ(custom.category, ProviderCategory::kCustom);
  EXPECT_EQ(custom.auth_style, records::AuthStyle::kAuto);
  EXPECT_EQ(custom.api_format, records::ApiFormat::kAnthropic);
  for (const std::string* text :
       {&custom.base_url, &custom.models_url, &custom.console_url, &custom.website_url}) {
    EXPECT_EQ(*text, "");
  }
  EXPECT_TRUE(custom.endpoints.empty());
  EXPECT_TRUE(custom.models.empty());

  EXPECT_EQ(catalog[0].models, (Ids{"kimi-k3", "kimi-k2-turbo-preview", "kimi-latest"}));
  EXPECT_EQ(catalog[1].models, (Ids{"deepseek-v4-pro[1m]", "deepseek-chat", "deepseek-reasoner"}));
  EXPECT_EQ(catalog[2].display_name, "GLM (智谱)");
  EXPECT_EQ(catalog[4].models, (Ids{"MiniMax-M3"}));
}

// The paths are fixed per vendor; the hosts are the vendors' own, always HTTPS, no URL ends in
// "/", and the four endpoint rows carry their fixed values.
TEST(ProviderPresets, VendorPresetsReachEveryAgentOverHttps) {
  struct Paths {
    const char* id;
    const char* base;
    // Empty when the codex URL is the bare origin, as for deepseek.
    const char* codex;
    const char* openai;
    const char* models;
    const char* console;
  };
  const Paths paths[] = {
      {"kimi", "/anthropic", "/v1", "/v1", "/v1/models", "/console/api-keys"},
      {"deepseek", "/anthropic", "", "/v1", "/models", "/api_keys"},
      {"zhipu", "/api/anthropic", "/api/v1", "/api/coding/paas/v4", "/api/paas/v4/models",
       "/usercenter/apikeys"},
      {"xiaomi", "/anthropic", "/v1", "/v1", "/v1/models", "/console/api-keys"},
      {"minimax", "/anthropic", "/v1", "/v1", "/v1/models",
       "/user-center/basic-information/interface-key"},
  };
  for (const Paths& p : paths) {
    SCOPED_TRACE(p.id);
    const auto entry = provider_preset(p.id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->category, ProviderCategory::kCnOfficial);
    EXPECT_EQ(entry->auth_style, records::AuthStyle::kBearer);
    // The size must hold before the rows are indexed, so a mismatch ends the test here.
    ASSERT_EQ(entry->endpoints.size(), 4u);
    const auto& e = entry->endpoints;
    EXPECT_EQ(e[0], (records::ProviderEndpoint{"claude-code", entry->base_url, "", "", ""}));
    EXPECT_EQ(e[1].agent, "codex");
    EXPECT_EQ(e[1].wire_api, "responses");
    // The URL is compared with itself in this row, so the line checks the other fields; the URL is
    // checked against the origin below.
    EXPECT_EQ(e[2], (records::ProviderEndpoint{"opencode", e[2].base_url, "",
                                               "@ai-sdk/openai-compatible", ""}));
    EXPECT_EQ(e[3], (records::ProviderEndpoint{"pi", e[2].base_url, "", "", "openai-completions"}));
    // The API host is one origin for the base, the codex, opencode and models URLs.
    const std::string origin = e[1].base_url.substr(0, e[1].base_url.size() - strlen(p.codex));
    EXPECT_TRUE(origin.starts_with("https://")) << origin;
    EXPECT_EQ(origin.find('/', 8), std::string::npos) << origin;
    EXPECT_EQ(entry->base_url, origin + p.base);
    EXPECT_EQ(e[2].base_url, origin + p.openai);
    EXPECT_EQ(entry->models_url, origin + p.models);
    // Just the ending is compared, so the console may live on another host than the API.
    EXPECT_TRUE(entry->console_url.ends_with(p.console)) << entry->console_url;
    for (const std::string& url : {entry->base_url, e[1].base_url, e[2].base_url, entry->models_url,
                                   entry->console_url, entry->website_url}) {
      EXPECT_TRUE(url.starts_with("https://")) << url;
      EXPECT_FALSE(url.ends_with("/")) << url;
    }
    EXPECT_FALSE(entry->models.empty());
  }
}

TEST(ProviderPresets, LookupIsExact) {
  // Another case, an unlisted name, a space on either side and the empty id must all miss: the
  // lookup neither folds case nor trims.
  for (const char* id : {"Kimi", "moonshot", " kimi", "kimi ", ""}) {
    EXPECT_FALSE(provider_preset(id)) << id;
  }
  ASSERT_TRUE(provider_preset("custom"));
  EXPECT_EQ(provider_preset("custom")->models_url, "");
  EXPECT_EQ(provider_preset("zhipu")->name, "GLM (Zhipu)");
}

TEST(ProviderPresets, ModelListsReadOnlyTheDataArraysStringIds) {
  struct Case {
    const char* name;
    std::string text;
    Ids ids;
  };
  // In the first case " b " is trimmed to "b" and merges with the later "b", while the empty id,
  // the number, the object without an id and the bare string are dropped, leaving a and b. Sorting
  // goes by character code, so "M" comes before "d".
  const std::vector<Case> cases = {
      {"ids trimmed, sorted, repeats and non-strings dropped",
       R"({"data":[{"id":" b "},{"id":"a"},{"id":"b"},{"id":""},{"id":7},{"name":"x"},"c"]})",
       {"a", "b"}},
      {"upper case sorts first, case differences kept",
       R"({"object":"list","data":[{"id":"deepseek-chat"},{"id":"MiniMax-M3"},{"id":"minimax-m3"}]})",
       {"MiniMax-M3", "deepseek-chat", "minimax-m3"}},
      {"Unicode white space trimmed", "{\"data\":[{\"id\":\"\xE3\x80\x80m\xC2\xA0\"}]}", {"m"}},
      {"top-level array", R"([{"id":"a"}])", {}},
      {"another key than data", R"({"models":[{"id":"a"}]})", {}},
      {"data of another type", R"({"data":{"id":"a"}})", {}},
      {"empty data", R"({"data":[]})", {}},
      {"an HTML page", "<html><body>502 Bad Gateway</body></html>", {}},
      {"an empty body", "", {}},
      {"JSON cut short", R"({"data":[{"id":"a"})", {}},
  };
  for (const Case& c : cases) {
    // Unusable text gives an empty list, the same result as an empty data array; a body cut short
    // yields none of the ids that came before the cut.
    EXPECT_EQ(parse_model_list(c.text), c.ids) << c.name;
  }
}

}  // namespace
}  // namespace quilltap::providers::provider_presets
