#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quilltap::testing_support {

// Writes an executable /bin/sh script (owner rwx) with `body` after the #! line; creates parents.
void write_script(const std::filesystem::path& path, const std::string& body);

// Writes a batch script for cmd.exe: "@echo off", then `lines`, each ended by CR LF as cmd.exe
// reads them; creates parents.
void write_batch_script(const std::filesystem::path& path, const std::vector<std::string>& lines);

// The fake program at `path` in this platform's form: the /bin/sh script `sh_body`, or on Windows
// the batch script `cmd_lines` at `path` + ".CMD", spelt as the default PATHEXT spells it, so a
// lookup through PATH names this very path. Returns the path written.
std::filesystem::path write_program(const std::filesystem::path& path, const std::string& sh_body,
                                    const std::vector<std::string>& cmd_lines);

}  // namespace quilltap::testing_support
