/*
 * Converts between UTF-8 text and paths by copying the bytes, without checking the encoding.
 */
#include "platform/utf8_path.hpp"

namespace quilltap::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

}  // namespace quilltap::platform
