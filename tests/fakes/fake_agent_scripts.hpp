#pragma once

#include <filesystem>
#include <string>

#include "support/scripts.hpp"
#include "support/temp_dir.hpp"

// Agent programs for runs that start a real child process. The agents are given the prompt
// last, after "--"; for OpenCode ("run", "--", prompt) that is $3.
namespace quilltap::fakes {

// Answers at once with "reply to: [<prompt>]".
inline std::filesystem::path write_replying_agent(const std::filesystem::path& bin) {
  const auto path = bin / "opencode";
  testing_support::write_script(path, "printf 'reply to: [%s]' \"$3\"\n");
  return path;
}

// Notes each start in <folder>/started (one line per run), then holds until <folder>/release
// exists (at most about 20 s, so a failed test cannot hang on it) and answers
// "slow reply to: <prompt>".
class GatedAgent {
 public:
  explicit GatedAgent(std::filesystem::path folder) : folder_(std::move(folder)) {
    path_ = folder_ / "bin" / "opencode";
    testing_support::write_script(
        path_, "echo run >> '" + (folder_ / "started").string() + "'\ni=0\nwhile [ ! -e '" +
                   (folder_ / "release").string() +
                   "' ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n"
                   "printf 'slow reply to: %s' \"$3\"\n");
  }
  ~GatedAgent() { release(); }
  GatedAgent(const GatedAgent&) = delete;
  GatedAgent& operator=(const GatedAgent&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Runs that have started so far.
  int started() const {
    const std::string text = testing_support::read_text(folder_ / "started");
    int lines = 0;
    for (char c : text) {
      lines += c == '\n' ? 1 : 0;
    }
    return lines;
  }
  void release() const { testing_support::write_text(folder_ / "release", "go"); }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

}  // namespace quilltap::fakes
