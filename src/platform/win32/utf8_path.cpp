/*
 * Converts between UTF-8 text and filesystem paths by way of UTF-16, so the ANSI code page plays
 * no part.
 */
#include "platform/utf8_path.hpp"

#include "platform/win32/win32.hpp"

namespace quilltap::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(win32::wide(text));
}

std::string path_to_utf8(const std::filesystem::path& path) { return win32::narrow(path.native()); }

}  // namespace quilltap::platform
