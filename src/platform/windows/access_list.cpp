/*
 * Builds the icacls arguments as separate, unquoted strings and runs nothing itself.
 */
#include "platform/windows/access_list.hpp"

#include "util/utf8.hpp"

namespace quilltap::platform::windows {

std::optional<std::vector<std::string>> icacls_owner_only_arguments(
    std::string_view path, const std::optional<std::string>& user_name) {
  if (!user_name || user_name->empty() || !util::is_valid_utf8(*user_name)) {
    return std::nullopt;
  }
  // /inheritance:r drops inherited entries, and each /grant:r replaces that account's earlier
  // explicit grants instead of adding to them.
  return std::vector<std::string>{std::string(path), "/inheritance:r", "/grant:r",
                                  *user_name + ":F", "/grant:r",       "SYSTEM:F"};
}

}  // namespace quilltap::platform::windows
