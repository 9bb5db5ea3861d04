#pragma once

#include <filesystem>
#include <string>

#include "platform/utf8_path.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"

// Agent programs for runs that start a real child process. The agents are given the prompt
// last, after "--"; for OpenCode ("run", "--", prompt) that is $3. On Windows each is a batch
// script (opencode.CMD) doing the same; it reads the prompt through delayed expansion, so the
// prompt's & | < > are text, not cmd.exe syntax.
namespace quilltap::fakes {

// Answers at once with "reply to: [<prompt>]".
inline std::filesystem::path write_replying_agent(const std::filesystem::path& bin) {
  return testing_support::write_program(
      bin / "opencode", "printf 'reply to: [%s]' \"$3\"\n",
      {"setlocal EnableDelayedExpansion", "set \"said=%~3\"", "echo reply to: [!said!]"});
}

// Notes each start in <folder>/started (one line per run), then holds until <folder>/release
// exists (at most about 20 s, so a failed test cannot hang on it) and answers
// "slow reply to: <prompt>".
class GatedAgent {
 public:
  explicit GatedAgent(std::filesystem::path folder) : folder_(std::move(folder)) {
    const std::string started = platform::path_to_utf8(folder_ / "started");
    const std::string release = platform::path_to_utf8(folder_ / "release");
    // cmd.exe has no sleep, so its wait is a count of checks, about as long.
    path_ = testing_support::write_program(
        folder_ / "bin" / "opencode",
        "echo run >> '" + started + "'\ni=0\nwhile [ ! -e '" + release +
            "' ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n"
            "printf 'slow reply to: %s' \"$3\"\n",
        {"echo run>>\"" + started + "\"", "set /a i=0", ":wait",
         "if exist \"" + release + "\" goto done", "set /a i+=1", "if %i% lss 12000 goto wait",
         ":done", "setlocal EnableDelayedExpansion", "set \"said=%~3\"",
         "echo slow reply to: !said!"});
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
