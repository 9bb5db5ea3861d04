/*
 * Reads single values from the Windows registry and turns them into UTF-8 parts with a type. A
 * read asks for the size, fetches the data, then decodes it by its stored type; a failed lookup
 * gives no value. One stateless reader serves the whole process.
 */
#include "platform/registry.hpp"

#include "platform/win32/win32.hpp"

namespace quilltap::platform {
namespace {

class SystemRegistry final : public Registry {
 public:
  std::optional<RegistryValue> read(RegistryHive hive, std::string_view key,
                                    std::string_view name) const override {
    const HKEY root = hive == RegistryHive::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    const std::wstring wide_key = win32::wide(key);
    const std::wstring wide_name = win32::wide(name);
    // NOEXPAND: an expandable string comes back as stored, its references left for the caller.
    constexpr DWORD kFlags = RRF_RT_ANY | RRF_NOEXPAND;
    DWORD type = 0;
    DWORD size = 0;
    if (::RegGetValueW(root, wide_key.c_str(), wide_name.c_str(), kFlags, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::wstring data;
    LSTATUS status = ERROR_MORE_DATA;
    // The value can grow between the two calls; ERROR_MORE_DATA then brings the new size and the
    // loop tries again.
    while (status == ERROR_MORE_DATA) {
      // One character more than reported: 10 bytes give 6 characters, so 12 bytes are offered.
      data.assign(size / sizeof(wchar_t) + 1, L'\0');
      size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
      status = ::RegGetValueW(root, wide_key.c_str(), wide_name.c_str(), kFlags, &type, data.data(),
                              &size);
    }
    if (status != ERROR_SUCCESS) {
      return std::nullopt;
    }
    data.resize(size / sizeof(wchar_t));
    RegistryValue value;
    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ:
        value.type =
            type == REG_SZ ? RegistryValueType::string : RegistryValueType::expandable_string;
        // Going through c_str() ends the text at its first NUL, which drops the stored terminator.
        value.parts.push_back(win32::narrow(std::wstring_view(data.c_str())));
        break;
      case REG_MULTI_SZ: {
        value.type = RegistryValueType::multi_string;
        std::wstring_view rest(data);
        // "a", NUL, "b", NUL, NUL yields "a" and "b"; the empty string at the end stops the walk.
        while (!rest.empty() && rest.front() != L'\0') {
          const std::wstring_view part(rest.data(), std::wcslen(rest.data()));
          value.parts.push_back(win32::narrow(part));
          rest.remove_prefix(std::min(rest.size(), part.size() + 1));
        }
        break;
      }
      default:
        value.type = RegistryValueType::other;
        break;
    }
    return value;
  }
};

}  // namespace

const Registry& system_registry() {
  static const SystemRegistry registry;
  return registry;
}

}  // namespace quilltap::platform
