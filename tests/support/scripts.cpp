/*
 * Writes small shell or batch programs for tests, with write_program choosing the form at compile
 * time.
 */
#include "support/scripts.hpp"

#include "support/temp_dir.hpp"

namespace quilltap::testing_support {

void write_script(const std::filesystem::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  // Replaces the whole mode, so group and others get no access.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void write_batch_script(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  std::string text = "@echo off\r\n";
  for (const auto& line : lines) {
    text += line + "\r\n";
  }
  write_text(path, text);
}

std::filesystem::path write_program(const std::filesystem::path& path, const std::string& sh_body,
                                    const std::vector<std::string>& cmd_lines) {
#ifdef _WIN32
  (void)sh_body;
  auto batch = path;
  // Appends instead of replacing an extension: "tool.v1" becomes "tool.v1.CMD".
  batch += ".CMD";
  write_batch_script(batch, cmd_lines);
  return batch;
#else
  (void)cmd_lines;
  write_script(path, sh_body);
  return path;
#endif
}

}  // namespace quilltap::testing_support
