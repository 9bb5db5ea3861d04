#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace quilltap::testing_support {

// The source tree's root folder.
std::filesystem::path source_root();

// Runs scripts/install-peers (idempotent; the first run downloads the pinned agent CLIs) and
// returns the cache folder that holds them. An error carries what the script printed.
Result<std::filesystem::path> install_peers();

}  // namespace quilltap::testing_support
