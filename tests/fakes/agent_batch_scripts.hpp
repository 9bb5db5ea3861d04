#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

// The Windows form of a fake agent or tool: a batch script that cmd.exe runs, where the POSIX
// tests write a /bin/sh one.
namespace quilltap::fakes {

// Writes `lines` as `path`, each ended by CR LF as cmd.exe reads them (creating parents), with
// "@echo off" first so only what the script echoes is printed.
inline void write_batch_script(const std::filesystem::path& path,
                               const std::vector<std::string>& lines) {
  std::string text = "@echo off\r\n";
  for (const auto& line : lines) {
    text += line + "\r\n";
  }
  testing_support::write_text(path, text);
}

}  // namespace quilltap::fakes
