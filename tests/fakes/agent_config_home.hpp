#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "providers/agent_config.hpp"
#include "support/temp_dir.hpp"

// The configuration files of the four agents (tests/fixtures/agent_config): OpenCode under the
// home folder and under APPDATA, Claude Code (with a byte-order mark), Codex and Pi. Copied into
// a test's folder with every file's write time pinned, so a configuration version is known text.
namespace quilltap::fakes {

#ifdef _WIN32
// 1700000000 s after 1970: the write times std::filesystem reads on MinGW are whole seconds
// (its stat), so a pinned time there is a whole second.
inline constexpr long long kFixtureWriteNanos = 1'700'000'000'000'000'000LL;
#else
// 1700000000 s and 123 ns after 1970.
inline constexpr long long kFixtureWriteNanos = 1'700'000'000'000'000'123LL;
#endif

inline providers::agent_config::ConfigFolders copy_agent_config_fixture(
    const std::filesystem::path& into) {
  namespace fs = std::filesystem;
  fs::copy(testing_support::fixture("agent_config"), into, fs::copy_options::recursive);
  const auto when =
      std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(
          std::chrono::nanoseconds(kFixtureWriteNanos)));
  for (const auto& entry : fs::recursive_directory_iterator(into)) {
    if (entry.is_regular_file()) {
      fs::last_write_time(entry.path(), when);
    }
  }
  return {into / "home", into / "appdata"};
}

// The stamp of a pinned fixture file.
inline std::string fixture_stamp(const std::filesystem::path& file) {
  return std::to_string(kFixtureWriteNanos) + ":" +
         std::to_string(std::filesystem::file_size(file));
}

}  // namespace quilltap::fakes
