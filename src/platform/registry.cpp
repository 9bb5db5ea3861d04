/*
 * Turns a stored registry value into one text, or nothing for a type that is not text.
 */
#include "platform/registry.hpp"

namespace quilltap::platform {

std::optional<std::string> registry_text(const RegistryValue& value) {
  switch (value.type) {
    case RegistryValueType::string:
    case RegistryValueType::expandable_string:
      // A value without parts counts as empty text, not as missing.
      return value.parts.empty() ? std::string() : value.parts.front();
    case RegistryValueType::multi_string: {
      std::string joined;
      for (std::size_t i = 0; i < value.parts.size(); ++i) {
        // Separators go only between parts: two parts get one.
        if (i > 0) {
          joined += '\n';
        }
        joined += value.parts[i];
      }
      return joined;
    }
    case RegistryValueType::other:
      break;
  }
  return std::nullopt;
}

}  // namespace quilltap::platform
