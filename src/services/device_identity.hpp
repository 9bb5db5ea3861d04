#pragma once

#include <string>

namespace quilltap::services::device_identity {

// The computer's host name up to its first dot, invalid UTF-8 replaced by U+FFFD; "QuillTap"
// when the name cannot be read or is empty. Asked afresh on every call; any thread.
std::string device_display_name();

}  // namespace quilltap::services::device_identity
