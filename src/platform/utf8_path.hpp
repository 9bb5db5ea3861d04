#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quilltap::platform {

// Every path made from text, and every text made from a path, goes through these two: paths
// travel as UTF-8 text (the JSON of the stores and the LAN API, the settings files), while on
// Windows the file system speaks UTF-16 and std::filesystem::path takes a std::string as the
// bytes of the system's code page. On Linux both are the bytes as they are. Pure; any thread.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace quilltap::platform
