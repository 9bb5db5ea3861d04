#pragma once

#include <string_view>

namespace quilltap::platform {

// Removes `name` from this process's own environment, so no child started later inherits it.
// Call only while no other thread of the process exists.
void remove_process_variable(std::string_view name);

}  // namespace quilltap::platform
