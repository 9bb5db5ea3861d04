#pragma once

#include <filesystem>
#include <optional>

#include "util/result.hpp"

namespace quilltap::platform {

// The user's home folder: $HOME when set and not empty, else the passwd entry of the real user.
// Returns nothing when neither is known.
std::optional<std::filesystem::path> home_folder();

// The process's working folder, or "." when it cannot be read.
std::filesystem::path working_folder();

// `.quilltap` under the home folder, else under the working folder.
std::filesystem::path data_folder();

// Creates `folder` (and missing parents) and makes the folder itself owner-only (0700). An existing
// folder of ours is tightened to 0700, except a sticky shared folder (/tmp), which is left alone.
// Returns an error naming the folder when it cannot be created.
Result<void> ensure_private_folder(const std::filesystem::path& folder);

// Creates the data folder 0700 and returns its path.
Result<std::filesystem::path> ensure_data_folder();

}  // namespace quilltap::platform
