/*
 * Supplies one shared registry object whose reads all return nothing, so callers on Linux take
 * their path for a missing value.
 */
#include "platform/registry.hpp"

namespace quilltap::platform {
namespace {

class NoRegistry final : public Registry {
 public:
  std::optional<RegistryValue> read(RegistryHive, std::string_view,
                                    std::string_view) const override {
    return std::nullopt;
  }
};

}  // namespace

const Registry& system_registry() {
  static const NoRegistry registry;
  return registry;
}

}  // namespace quilltap::platform
