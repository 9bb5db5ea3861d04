#pragma once

#include <string>
#include <string_view>

namespace quilltap::util {

// Full Unicode lower-casing with the root locale (ICU u_strToLower, locale ""): "K" (U+212A
// KELVIN SIGN) becomes "k", "İ" becomes "i" + U+0307, "ΣΑΣ" becomes "σας". Invalid UTF-8 is read
// as U+FFFD. Pure; any thread.
std::string unicode_lower(std::string_view text);

}  // namespace quilltap::util
