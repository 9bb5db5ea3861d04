#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace quilltap::platform {

// Leaves `path` readable and writable by the current user only (on Linux mode 0600; the Windows
// form of the same end state is the icacls list of platform/windows/access_list.hpp). Any
// thread. Returns an error naming the file when the access cannot be changed.
Result<void> restrict_to_owner(const std::filesystem::path& path);

}  // namespace quilltap::platform
