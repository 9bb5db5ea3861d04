#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quilltap::shell::gtk {

// window.__qtEmit(<name as a JSON string>, <the compact payload as a JSON string>), guarded so
// that a page without the hook ignores it. Pure; kept apart from the window so that what tests it
// needs no GTK.
std::string emit_script(std::string_view name, const json::Value& payload);

}  // namespace quilltap::shell::gtk
