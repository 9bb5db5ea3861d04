/*
 * Lists, in order of preference, the paths where a tool might be installed, and builds the PATH
 * for a child process. The functions only compose text; nothing here checks whether a candidate
 * exists, so a caller has to try the entries in turn. join adds a backslash unconditionally, while
 * path_join, used for PATH folders, first looks for a separator.
 */
#include "platform/windows/search_paths.hpp"

namespace quilltap::platform::windows {
namespace {

// The parts are views into the given text, which must outlive them. Empty parts are dropped: A;;B
// gives A and B.
std::vector<std::string_view> split_semicolons(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    // When no semicolon is left, find gives npos and min turns it into the end of the text; start
    // then passes the size and the loop stops.
    const std::size_t end = std::min(text.find(';', start), text.size());
    if (end > start) {
      parts.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string join(std::string_view left, std::string_view right) {
  std::string out(left);
  out += '\\';
  out += right;
  return out;
}

std::string path_join(std::string_view folder, std::string_view name) {
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) {
    return std::string(folder) + std::string(name);
  }
  return join(folder, name);
}

std::vector<std::string> path_candidates(std::string_view name, std::string_view path,
                                         std::string_view pathext) {
  auto extensions = split_semicolons(pathext);
  // Also true for a list of nothing but semicolons. The views taken from the literal stay valid
  // because a literal has static storage.
  if (extensions.empty()) {
    extensions = split_semicolons(".COM;.EXE;.BAT;.CMD");
  }
  std::vector<std::string> out;
  // The folder loop is the outer one, so an earlier folder wins whatever the extension: C:\a;C:\b
  // with .EXE;.CMD tries both names in C:\a first. The extension is appended even if the name
  // already has one.
  for (std::string_view folder : split_semicolons(path)) {
    for (std::string_view extension : extensions) {
      out.push_back(path_join(folder, name) + std::string(extension));
    }
  }
  return out;
}

std::vector<std::string> npm_prefix_candidates(std::string_view prefix, std::string_view name) {
  // The package-local .bin folder is tried before the prefix itself.
  const std::string bin = join(join(prefix, "node_modules"), ".bin");
  // A global install puts its shims in the prefix itself: the bare name there is the shell
  // script for POSIX shells, which Windows cannot start, so its .cmd comes first.
  return {join(bin, name) + ".cmd", join(bin, name) + ".exe", join(prefix, name) + ".cmd",
          join(prefix, name)};
}

std::vector<std::string> nvm_folder_candidates(std::string_view folder, std::string_view name) {
  // The bare name comes last, so a .cmd or .exe beside it is preferred.
  return {join(folder, name) + ".cmd", join(folder, name) + ".exe", join(folder, name)};
}

std::vector<std::string> user_folder_candidates(std::string_view home, std::string_view local,
                                                std::string_view roaming, std::string_view name) {
  // The application's own folder under Programs comes first, then the npm shim, .local and scoop;
  // only the npm entry is a .cmd.
  return {join(join(join(local, "Programs"), name), name) + ".exe",
          join(join(roaming, "npm"), name) + ".cmd",
          join(join(join(home, ".local"), "bin"), name) + ".exe",
          join(join(join(home, "scoop"), "shims"), name) + ".exe"};
}

std::string child_path(const std::vector<std::string>& extra_folders, std::string_view inherited) {
  std::string out;
  // Extra folders go ahead of the inherited PATH, so their tools are found first: A and B before C
  // gives A;B;C.
  for (std::size_t i = 0; i < extra_folders.size(); ++i) {
    if (i > 0) {
      out += ';';
    }
    out += extra_folders[i];
  }
  out += ';';
  out += inherited;
  return out;
}

}  // namespace quilltap::platform::windows
