/*
 * Answers questions about Windows paths from their text alone, without touching the disk; drive
 * types come from a callback. Separators and letters are compared as bytes, which works on UTF-8
 * because an ASCII byte does not occur inside a multibyte sequence. Length limits instead use
 * utf16_units, the unit Windows counts in. strip_verbatim relies on is_valid_file_name and that on
 * is_reserved_name, while parent_path relies on root_length to know where to stop cutting.
 */
#include "platform/windows/folder_paths.hpp"

#include <array>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quilltap::platform::windows {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool iequals_ascii(std::string_view a, std::string_view b) {
  return util::ascii_lower(a) == util::ascii_lower(b);
}

// The first component of `rest` (up to a separator or the end).
std::string_view first_component(std::string_view rest) {
  std::size_t end = 0;
  while (end < rest.size() && !is_separator(rest[end])) {
    ++end;
  }
  return rest.substr(0, end);
}

// Length of the text up to and including the component that starts at `from`.
std::size_t end_of_component(std::string_view text, std::size_t from) {
  while (from < text.size() && !is_separator(text[from])) {
    ++from;
  }
  return from;
}

// Length of the prefix (drive, share or device) and root separator of a path.
std::size_t root_length(std::string_view path) {
  // Examples: C:\x gives 3, \\?\C:\x gives 7, and \\server\share\x gives 15, so server and share
  // together form the root. A relative path gives 0.
  std::size_t length = 0;
  if (path.starts_with("\\\\?\\")) {
    const std::string_view rest = path.substr(4);
    if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') {
      length = 6;
    } else if (iequals_ascii(first_component(rest), "UNC") && rest.size() > 3) {
      // Index 8 is the first character after \\?\UNC\, where the server name starts.
      const std::size_t server_end = end_of_component(path, 8);
      length = server_end < path.size() ? end_of_component(path, server_end + 1) : server_end;
    } else {
      length = end_of_component(path, 4);
    }
    // After the verbatim prefix only a backslash is accepted as the root separator, because
    // Windows does not convert slashes there.
    return length < path.size() && path[length] == '\\' ? length + 1 : length;
  }
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    if (path.size() >= 3 && (path[2] == '.' || path[2] == '?') &&
        (path.size() == 3 || is_separator(path[3]))) {
      // The device name starts at index 4; the clamp covers the three-character \\. and \\? forms.
      length = end_of_component(path, 4 < path.size() ? 4 : path.size());
    } else {
      const std::size_t server_end = end_of_component(path, 2);
      length = server_end < path.size() ? end_of_component(path, server_end + 1) : server_end;
    }
  } else if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    length = 2;
  }
  return length < path.size() && is_separator(path[length]) ? length + 1 : length;
}

}  // namespace

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = util::decode_utf8(text, pos);
    if (!decoded) {
      // Advancing by one byte after a failed decode guarantees that the loop ends on malformed
      // text.
      ++units;
      ++pos;
      continue;
    }
    // Code points from 0x10000 up need a surrogate pair, so a four-byte emoji counts as 2.
    units += decoded->value >= 0x10000 ? 2 : 1;
    pos += decoded->length;
  }
  return units;
}

std::vector<std::string> drive_roots_from_mask(
    std::uint32_t mask, const std::function<DriveType(std::string_view root)>& drive_type) {
  std::vector<std::string> roots;
  for (int bit = 0; bit < 26; ++bit) {
    if ((mask & (std::uint32_t{1} << bit)) == 0) {
      continue;
    }
    std::string root{static_cast<char>('A' + bit), ':', '\\'};
    const DriveType type = drive_type(root);
    if (type == DriveType::kRemovable || type == DriveType::kFixed || type == DriveType::kRemote) {
      roots.push_back(std::move(root));
    }
  }
  return roots;
}

bool is_network_path(std::string_view text) {
  const auto names_network = [](std::string_view rest) {
    const std::string_view component = first_component(rest);
    return iequals_ascii(component, "UNC") || iequals_ascii(component, "GLOBALROOT");
  };
  // The NT prefix is matched with backslashes only, and needs its own test because it does not
  // begin with two separators.
  if (text.size() >= 4 && text[0] == '\\' && text[1] == '?' && text[2] == '?' && text[3] == '\\') {
    return names_network(text.substr(4));
  }
  if (text.size() < 2 || !is_separator(text[0]) || !is_separator(text[1])) {
    return false;
  }
  if (text.size() >= 4 && text[2] == '?' && is_separator(text[3])) {
    return names_network(text.substr(4));
  }
  return true;
}

bool is_reserved_name(std::string_view name) {
  // Cuts at the first dot, so nul.tar.gz is tested as nul. Without a dot, find gives npos and the
  // whole name is taken.
  const std::string stem = util::ascii_lower(name.substr(0, name.find('.')));
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (const auto reserved : kPlain) {
    if (stem == reserved) {
      return true;
    }
  }
  // The length test keeps com10 and a bare com out, and also makes stem[3] valid to read.
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

bool is_valid_file_name(std::string_view name) {
  const std::size_t units = utf16_units(name);
  // Rejecting zero units here is also what makes name.back() below valid.
  if (units < 1 || units > 255) {
    return false;
  }
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and look like control characters
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) {
      return false;
    }
  }
  if (name.back() == ' ' || name.back() == '.') {
    return false;
  }
  return !is_reserved_name(name);
}

std::string strip_verbatim(std::string_view path) {
  if (path.size() < 7 || !path.starts_with("\\\\?\\") || !is_ascii_letter(path[4]) ||
      path[5] != ':' || path[6] != '\\') {
    return std::string(path);
  }
  // The count includes the four prefix characters, so a stripped result has at most 256 units.
  if (utf16_units(path) > 260) {
    return std::string(path);
  }
  std::string_view rest = path.substr(7);
  // Exactly one trailing backslash is tolerated; it is ignored for the check but kept in the
  // result.
  if (!rest.empty() && rest.back() == '\\') {
    rest.remove_suffix(1);
  }
  while (!rest.empty()) {
    const std::size_t end = rest.find('\\');
    // Windows normalises paths that lack the prefix, so a name such as nul, or one ending in a
    // dot, would then mean something else. Such paths keep the prefix, as do those holding . or ..
    // components.
    if (!is_valid_file_name(rest.substr(0, end))) {
      return std::string(path);
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && rest.empty()) {
      return std::string(path);  // an empty component ("a\\\\")
    }
  }
  return std::string(path.substr(4));
}

bool is_path_allowed(std::string_view path, const std::vector<std::string>& roots) {
  if (roots.empty()) {
    return true;
  }
  const std::string lowered = util::ascii_lower(path);
  for (const auto& root_text : roots) {
    std::string root = util::ascii_lower(root_text);
    while (!root.empty() && root.back() == '\\') {
      root.pop_back();
    }
    if (lowered == root) {
      return true;
    }
    // Requiring a backslash right after the root keeps C:\workshop from matching the root C:\work.
    if (lowered.size() > root.size() && lowered.starts_with(root) && lowered[root.size()] == '\\') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> parent_path(std::string_view path) {
  const std::size_t root = root_length(path);
  std::string_view rest = path;
  while (rest.size() > root && is_separator(rest.back())) {
    rest.remove_suffix(1);
  }
  if (rest.size() <= root) {
    return std::nullopt;
  }
  // Moves back over the last component; the separator before it stays in the parent until the next
  // loop trims it.
  std::size_t cut = rest.size();
  while (cut > root && !is_separator(rest[cut - 1])) {
    --cut;
  }
  std::string_view parent = rest.substr(0, cut);
  while (parent.size() > root && is_separator(parent.back())) {
    parent.remove_suffix(1);
  }
  if (parent.empty() || parent == path) {
    return std::nullopt;
  }
  // Reached for a drive-relative path such as C:a, whose root is only C:, which names that drive's
  // current folder and not its root.
  if (util::count_chars(parent) == 2 && parent.back() == ':') {
    return std::nullopt;
  }
  return std::string(parent);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (joined.empty() || !is_separator(joined.back())) {
    joined += '\\';
  }
  joined += name;
  return joined;
}

}  // namespace quilltap::platform::windows
