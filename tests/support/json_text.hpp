#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "platform/utf8_path.hpp"

namespace quilltap::testing_support {

// `text` as a quoted JSON string, for request bodies that carry text with backslashes (a
// Windows path).
inline std::string json_quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// A path as the quoted JSON string of its UTF-8 text.
inline std::string json_quoted_path(const std::filesystem::path& path) {
  return json_quoted(platform::path_to_utf8(path));
}

}  // namespace quilltap::testing_support
