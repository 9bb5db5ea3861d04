/*
 * Holds the model providers, the current choices, the proxy settings and the failover switch as
 * one record, and masks keys for listings. Reads run inside file_.read and hand back copies, so no
 * pointer into the provider vector outlives the lock. Changes run inside file_.change and find
 * their errors before they alter the record. For a proxy request, resolve_agent_providers turns
 * the list and the current choice into an ordered set of candidates. Upsert and remove also adjust
 * the current ids as the list changes.
 */
#include "providers/model_provider_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/paths.hpp"
#include "platform/permissions.hpp"
#include "providers/store_file.hpp"
#include "records/ids.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quilltap::providers::model_provider_store {
namespace {

constexpr log::Target kLog("quilltap_lib::providers::model_provider_store");
constexpr std::string_view kBullet = "•";
constexpr std::string_view kBullets = "••••••••";

Error store_error(std::string message) {
  return make_error("model_provider_store", std::move(message));
}

Error unknown_provider(std::string_view id) {
  return store_error(fmt::format("unknown provider id: {}", id));
}

// Byte offsets of the first `count` characters and of the last `count` characters.
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
    const auto c = util::decode_utf8(text, pos);
    // A byte that does not decode counts as one character, so the loop still moves forward on
    // malformed text.
    pos += c ? c->length : 1;
  }
  return pos;
}

// The initialisers are positional and must follow the declaration order of ModelProviderSummary;
// swapping two strings would still compile. A key of blanks counts as no key, so has_key agrees
// with the empty mask.
ModelProviderSummary summary_of(const ModelProviderConfig& p) {
  const std::string_view key = util::trim(p.api_key);
  return ModelProviderSummary{
      p.id,         p.agent_id,      p.name,       p.base_url,    mask_api_key(p.api_key),
      !key.empty(), p.api_format,    p.auth_style, p.is_full_url, p.model,
      p.notes,      p.created_at_ms, p.sort_index};
}

ProviderListing listing_of(const Stored& stored) {
  ProviderListing listing;
  listing.providers.reserve(stored.providers.size());
  for (const auto& p : stored.providers) {
    listing.providers.push_back(summary_of(p));
  }
  listing.current_id = stored.current_id;
  listing.current_by_agent = stored.current_by_agent;
  listing.proxy_enabled = stored.proxy_enabled;
  listing.proxy_port = stored.proxy_port;
  listing.failover_enabled = stored.failover_enabled;
  return listing;
}

// Ids are compared exactly, without trimming. The pointer refers into stored.providers, so use it
// only under the lock and before the vector changes.
const ModelProviderConfig* find_provider(const Stored& stored, std::string_view id) {
  for (const auto& p : stored.providers) {
    if (p.id == id) {
      return &p;
    }
  }
  return nullptr;
}

}  // namespace

std::string mask_api_key(std::string_view key) {
  const std::string_view trimmed = util::trim(key);
  if (trimmed.empty()) {
    return "";
  }
  const std::size_t chars = util::count_chars(trimmed);
  // Longer keys show seven characters, so from 12 up at least five stay hidden; a key of 11 would
  // hide just four.
  if (chars < 12) {
    return std::string(kBullets);
  }
  const std::size_t head = prefix_bytes(trimmed, 3);
  // The tail starts after all but the last four characters, counted in characters so that no UTF-8
  // sequence is split. For "sk-abcdefghi" (12) the head ends at byte 3 and the tail starts at byte
  // 8, which gives "sk-", the bullets and "fghi".
  const std::size_t tail = prefix_bytes(trimmed, chars - 4);
  return std::string(trimmed.substr(0, head)) + std::string(kBullets) +
         std::string(trimmed.substr(tail));
}

bool shows_mask(std::string_view key) { return key.find(kBullet) != std::string_view::npos; }

ProviderStateResponse provider_state_response(ProviderListing listing, bool proxy_running,
                                              std::optional<std::string> proxy_error) {
  // Positional as well: proxy_running sits between the port and the failover flag, and two swapped
  // booleans would go unnoticed by the compiler.
  return ProviderStateResponse{std::move(listing.providers),
                               std::move(listing.current_id),
                               std::move(listing.current_by_agent),
                               listing.proxy_enabled,
                               listing.proxy_port,
                               proxy_running,
                               listing.failover_enabled,
                               std::move(proxy_error)};
}

std::string write_provider_state_response(const ProviderStateResponse& response) {
  return json::write_compact(response);
}

ModelProviderStore::ModelProviderStore(std::filesystem::path path, util::Clock& clock,
                                       platform::FileOps& ops)
    : clock_(clock),
      file_(std::move(path), clock, ops,
            {"model provider store poisoned", kLog, /*restrict_after_save=*/true}) {}

ProviderListing ModelProviderStore::list_model_providers() const {
  return file_.read([](const Stored& stored) { return listing_of(stored); });
}

std::optional<ModelProviderConfig> ModelProviderStore::current_model_provider() const {
  return file_.read([](const Stored& stored) -> std::optional<ModelProviderConfig> {
    if (!stored.current_id) {
      return std::nullopt;
    }
    // A current id that matches no provider gives the same empty answer as no current id.
    if (const auto* p = find_provider(stored, *stored.current_id)) {
      return *p;
    }
    return std::nullopt;
  });
}

ResolvedProviders ModelProviderStore::resolve_agent_providers(std::string_view agent_id) const {
  return file_.read([&](const Stored& stored) {
    std::optional<std::string> preferred = stored.current_id;
    if (!agent_id.empty()) {
      if (auto it = stored.current_by_agent.find(std::string(agent_id));
          it != stored.current_by_agent.end()) {
        preferred = it->second;  // even when it names a provider that is gone
      }
    }
    // There is no fallback to current_id when the agent's own entry names a missing provider:
    // found is then null and chosen_id stays empty. With failover off the caller gets an empty
    // list; with it on, the full list without a chosen id.
    const ModelProviderConfig* found = preferred ? find_provider(stored, *preferred) : nullptr;
    ResolvedProviders resolved;
    if (found != nullptr) {
      resolved.chosen_id = found->id;
    }
    if (!stored.failover_enabled) {
      if (found != nullptr) {
        resolved.providers.push_back(*found);
      }
      return resolved;
    }
    resolved.providers = stored.providers;
    // With an empty agent_id the unbound providers match the first test and rank 0, and all bound
    // ones rank 2.
    const auto rank = [&](const ModelProviderConfig& p) {
      if (p.agent_id == agent_id) {
        return 0;
      }
      return p.agent_id.empty() ? 1 : 2;
    };
    // For agent "a", providers bound to "b" (index 0), to none (index 1) and to "a" (index 2) come
    // out in the reverse order, because rank is compared before sort_index. The sort is stable, so
    // providers equal in both keep their stored order. It works on the copy; the stored list is
    // not reordered.
    std::stable_sort(resolved.providers.begin(), resolved.providers.end(),
                     [&](const ModelProviderConfig& a, const ModelProviderConfig& b) {
                       const int ra = rank(a);
                       const int rb = rank(b);
                       return ra != rb ? ra < rb : a.sort_index < b.sort_index;
                     });
    // The chosen provider keeps its place: the first healthy provider in the user's order
    // serves, and becomes current when it is another one.
    return resolved;
  });
}

Result<ModelProviderConfig> ModelProviderStore::upsert_model_provider(ModelProviderConfig p) {
  p.name = std::string(util::trim(p.name));
  p.base_url = std::string(util::trim(p.base_url));
  p.agent_id = std::string(util::trim(p.agent_id));
  if (p.name.empty()) {
    return store_error("name is required");
  }
  const std::string lower = util::ascii_lower(p.base_url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return store_error("base_url must start with http:// or https://");
  }
  if (p.base_url.ends_with('/')) {
    p.base_url.pop_back();
  }
  const auto now = clock_.now_ms();
  return file_.change([&](Stored& stored) -> Result<ModelProviderConfig> {
    ModelProviderConfig* existing = nullptr;
    // A blank id means a new provider. A non-blank id that matches nothing is also inserted, under
    // the id given.
    if (!util::trim(p.id).empty()) {
      for (auto& candidate : stored.providers) {
        if (candidate.id == p.id) {
          existing = &candidate;
          break;
        }
      }
    }
    const std::string_view given_key = util::trim(p.api_key);
    // This must come before any edit: with no stored key to fall back on, the mask text itself
    // would end up saved as the key.
    if (shows_mask(given_key) && (existing == nullptr || util::trim(existing->api_key).empty())) {
      return store_error(std::string(kMaskedKeyMessage));
    }
    if (existing != nullptr) {
      if (given_key.empty() || shows_mask(given_key)) {
        // given_key is a view into p.api_key, so it must not be read after this assignment.
        p.api_key = existing->api_key;
      }
      // Binding, creation time and position belong to the stored entry: an edit cannot move a
      // provider to another agent or reorder the list, whatever the caller sends in these fields.
      p.agent_id = existing->agent_id;
      p.created_at_ms = existing->created_at_ms;
      p.sort_index = existing->sort_index;
      *existing = p;
    } else {
      if (util::trim(p.id).empty()) {
        p.id = records::new_uuid_v4();
      }
      p.created_at_ms = now;
      // Taken before the push, so the first provider gets 0 and the third gets 2.
      p.sort_index = stored.providers.size();
      stored.providers.push_back(p);
    }
    // The first provider saved becomes current by itself. The same happens on the next upsert
    // after the current one was removed, even if that upsert only edits an existing entry.
    if (!stored.current_id) {
      stored.current_id = p.id;
    }
    return p;
  });
}

Result<void> ModelProviderStore::remove_model_provider(std::string_view id) {
  return file_.change([&](Stored& stored) -> Result<void> {
    const auto removed =
        std::erase_if(stored.providers, [&](const ModelProviderConfig& p) { return p.id == id; });
    if (removed == 0) {
      return unknown_provider(id);
    }
    // The global choice is cleared, not passed on to another provider.
    if (stored.current_id == id) {
      stored.current_id.reset();
    }
    // Agents that had chosen this provider lose their entry and so follow current_id again; a
    // leftover entry would keep overriding it with an id that resolves to nothing.
    std::erase_if(stored.current_by_agent, [&](const auto& entry) { return entry.second == id; });
    return {};
  });
}

Result<void> ModelProviderStore::set_current_provider(std::string_view agent_id,
                                                      std::string_view id) {
  return file_.change([&](Stored& stored) -> Result<void> {
    const ModelProviderConfig* provider = find_provider(stored, id);
    if (provider == nullptr) {
      return unknown_provider(id);
    }
    // An empty agent id sets the global choice, and here the provider's own binding is not
    // checked.
    if (agent_id.empty()) {
      stored.current_id = std::string(id);
    } else if (provider->agent_id.empty() || provider->agent_id == agent_id) {
      stored.current_by_agent[std::string(agent_id)] = std::string(id);
    }
    return {};
  });
}

Result<ProviderListing> ModelProviderStore::set_proxy_settings(bool enabled, std::uint16_t port) {
  // The listing is built inside the step, so it shows the settings just made and no later change
  // from another thread.
  return file_.change([&](Stored& stored) {
    stored.proxy_enabled = enabled;
    stored.proxy_port = port == 0 ? kDefaultProxyPort : port;
    return listing_of(stored);
  });
}

Result<ProviderListing> ModelProviderStore::set_failover_enabled(bool enabled) {
  return file_.change([&](Stored& stored) {
    stored.failover_enabled = enabled;
    return listing_of(stored);
  });
}

}  // namespace quilltap::providers::model_provider_store
