#pragma once

#include <string_view>

namespace quilltap::platform {

// Removes `name` from this process's own environment, so no child started later inherits it.
// Call only while no other thread of the process exists.
void remove_process_variable(std::string_view name);

// Sets `name` to `value` in this process's own environment, for the children started later,
// unless it is already set (even to nothing). Call only while no other thread of the process
// exists.
void set_process_variable_if_unset(std::string_view name, std::string_view value);

}  // namespace quilltap::platform
