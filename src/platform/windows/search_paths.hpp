#pragma once

#include <string>
#include <string_view>
#include <vector>

// The places where Windows installers put the agent CLIs and their tools, as path texts. Parts
// are joined with exactly one backslash, even when the left part already ends with one. Pure;
// any thread.
namespace quilltap::platform::windows {

// left + "\" + right.
std::string join(std::string_view left, std::string_view right);

// The platform's path join: one backslash only when `folder` does not already end with a
// separator.
std::string path_join(std::string_view folder, std::string_view name);

// PATH lookup: for each non-empty folder of `path` (";"-separated), in order, each extension of
// `pathext` (";"-separated, ".COM;.EXE;.BAT;.CMD" when empty) in order: folder\name + extension.
std::vector<std::string> path_candidates(std::string_view name, std::string_view path,
                                         std::string_view pathext);

// npm's global prefix P: P\node_modules\.bin\N.cmd, P\node_modules\.bin\N.exe, P\N.
std::vector<std::string> npm_prefix_candidates(std::string_view prefix, std::string_view name);

// One NVM folder D: D\N.cmd, D\N.exe, D\N.
std::vector<std::string> nvm_folder_candidates(std::string_view folder, std::string_view name);

// The user folders (home H, LOCALAPPDATA L, APPDATA A): L\Programs\N\N.exe, A\npm\N.cmd,
// H\.local\bin\N.exe, H\scoop\shims\N.exe.
std::vector<std::string> user_folder_candidates(std::string_view home, std::string_view local,
                                                std::string_view roaming, std::string_view name);

// The child's PATH: the extra folders joined by ";", then ";", then the inherited PATH.
std::string child_path(const std::vector<std::string>& extra_folders, std::string_view inherited);

}  // namespace quilltap::platform::windows
