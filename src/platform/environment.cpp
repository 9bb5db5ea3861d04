#include "platform/environment.hpp"

namespace quilltap::platform {

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  const auto it = values_.find(std::string(name));
  if (it == values_.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace quilltap::platform
