#pragma once

#include <string_view>

// Which links the shell hands to the system's default handler.
namespace quilltap::shell {

// The open scope of the shell: a mailto:, tel:, http:// or https:// address whose first
// character after the scheme is a word character (Unicode letters and digits count, so a
// non-ASCII host matches), followed by at least one more character.
inline constexpr std::string_view kOpenScopePattern =
    R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// True when `url` matches kOpenScopePattern (PCRE2, UTF + UCP, case-sensitive). Text that is
// not valid UTF-8 never matches. Any thread.
bool link_in_scope(std::string_view url);

}  // namespace quilltap::shell
