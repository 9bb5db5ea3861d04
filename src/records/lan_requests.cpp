/*
 * Reads LAN query strings in two steps. The parse_..._query functions collect the raw text of each
 * known key, and the value parsers interpret such a text later, so a bad value does not fail the
 * query itself.
 */
#include "records/lan_requests.hpp"

#include <limits>

#include "http/query.hpp"
#include "util/text.hpp"

namespace quilltap::records {
namespace {

// Moves the text out but leaves the key in the map, so each key may be taken only once.
std::optional<std::string> take(std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end()) {
    return std::nullopt;
  }
  return std::move(it->second);
}

}  // namespace

Result<FolderQuery> parse_folder_query(std::optional<std::string_view> query) {
  static constexpr std::string_view kKeys[] = {"path", "limit", "cursor", "hidden"};
  auto values = http::read_query(query, kKeys);
  if (!values.ok()) {
    return values.error();
  }
  return FolderQuery{take(*values, "path"), take(*values, "limit"), take(*values, "cursor"),
                     take(*values, "hidden")};
}

Result<ListConversationsQuery> parse_list_conversations_query(
    std::optional<std::string_view> query) {
  static constexpr std::string_view kKeys[] = {"includeArchived"};
  auto values = http::read_query(query, kKeys);
  if (!values.ok()) {
    return values.error();
  }
  return ListConversationsQuery{take(*values, "includeArchived")};
}

std::optional<std::uint64_t> parse_limit(std::optional<std::string_view> text) {
  if (!text) {
    return std::nullopt;
  }
  std::string_view s = util::trim(*text);
  // Just one sign is dropped: "+5" gives 5, "++5" fails at the second sign, and a lone "+" ends as
  // nothing.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 still fits and gives the 64-bit maximum, while digit 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

bool parse_flag(std::optional<std::string_view> text) {
  if (!text) {
    return false;
  }
  const std::string_view s = util::trim(*text);
  return s == "1" || s == "yes" || s == "true" || s == "TRUE" || s == "True";
}

bool include_archived_flag(std::optional<std::string_view> text) {
  // Stricter than parse_flag: " 1" and "TRUE" count as false here.
  return text && (*text == "1" || *text == "yes" || *text == "true");
}

}  // namespace quilltap::records
