#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/desktop_replies.hpp"

// The built-in model-provider presets the UI fills a new provider from, and the reading of a
// vendor's model-list reply. Fixed at build time; nothing here is stored.
namespace quilltap::providers::provider_presets {

// The six presets, in this order: kimi, deepseek, zhipu, xiaomi, minimax, custom. Every vendor
// preset has four endpoint rows (claude-code, codex, opencode, pi); custom has empty texts, no
// endpoints and no models.
const std::vector<records::ProviderCatalogEntry>& provider_catalog();

// The entry of `catalog` whose id equals `id` exactly (case-sensitive, not trimmed).
std::optional<records::ProviderCatalogEntry> provider_preset(
    std::string_view id,
    const std::vector<records::ProviderCatalogEntry>& catalog = provider_catalog());

// The model ids of a models reply: the trimmed, non-empty string "id"s of the objects in the
// top-level object's "data" array, in ascending byte order without repeats. Anything else (text
// that is not JSON, a top-level array, no "data") gives none. Never fails; pure.
std::vector<std::string> parse_model_list(std::string_view text);

}  // namespace quilltap::providers::provider_presets
