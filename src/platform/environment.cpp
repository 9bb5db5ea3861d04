#include "platform/environment.hpp"

#include <algorithm>
#include <cctype>

namespace quilltap::platform {

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  const auto it = values_.find(std::string(name));
  if (it != values_.end()) {
    return it->second;
  }
#ifdef _WIN32
  // Names are case-insensitive on Windows: a block's "Path" is what "PATH" asks for.
  for (const auto& [key, value] : values_) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
#endif
  return std::nullopt;
}

}  // namespace quilltap::platform
