#pragma once

#include <filesystem>
#include <string>

namespace quilltap::testing_support {

// Writes an executable /bin/sh script (owner rwx) with `body` after the #! line; creates parents.
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace quilltap::testing_support
