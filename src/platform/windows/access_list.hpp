#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The owner-only access list of a private file on Windows, set by icacls. Pure; any thread.
namespace quilltap::platform::windows {

// The icacls arguments that leave `path` readable and writable by `user_name` and SYSTEM only,
// with no inherited entries:
//   <path> /inheritance:r /grant:r <user_name>:F /grant:r SYSTEM:F
// Nothing when the user name (the USERNAME variable) is unset, empty or not valid UTF-8: then
// icacls is not run.
std::optional<std::vector<std::string>> icacls_owner_only_arguments(
    std::string_view path, const std::optional<std::string>& user_name);

}  // namespace quilltap::platform::windows
