#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilltap::platform {

enum class RegistryHive { current_user, local_machine };

enum class RegistryValueType { string, expandable_string, multi_string, other };

// A registry value as stored: one text for the string kinds, the parts for a multi-string.
struct RegistryValue {
  RegistryValueType type = RegistryValueType::other;
  std::vector<std::string> parts;
};

// The key that holds the user's own environment variables (under HKEY_CURRENT_USER).
inline constexpr std::string_view kUserEnvironmentKey = "Environment";
// The key that holds the machine's environment variables (under HKEY_LOCAL_MACHINE).
inline constexpr std::string_view kMachineEnvironmentKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// Read access to registry values. Any thread.
class Registry {
 public:
  virtual ~Registry() = default;
  // The value, or nothing when the key cannot be opened or has no such value.
  virtual std::optional<RegistryValue> read(RegistryHive hive, std::string_view key,
                                            std::string_view name) const = 0;
};

// The registry of this machine. Linux has none: every read returns nothing.
const Registry& system_registry();

// The value's text when it is a text kind: string and expandable string as stored (references
// such as %USERPROFILE% are not expanded), a multi-string with its parts joined by line feeds.
std::optional<std::string> registry_text(const RegistryValue& value);

}  // namespace quilltap::platform
