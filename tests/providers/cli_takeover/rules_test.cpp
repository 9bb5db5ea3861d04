#include "providers/cli_takeover/rules.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilltap::providers::cli_takeover {
namespace {

namespace fs = std::filesystem;

struct FilesCase {
  TakeoverCli cli;
  const char* id;
  const char* status_file;
  std::vector<std::string> files;  // name=path under home, "(toml)" after a TOML one
};

TEST(TakeoverRules, EachCliEditsItsOwnFilesInWritingOrder) {
  const fs::path home = "/h";
  const std::vector<FilesCase> cases = {
      {TakeoverCli::kClaudeCode,
       "claude_code",
       ".claude/settings.json",
       {"settings.json=.claude/settings.json"}},
      {TakeoverCli::kCodex,
       "codex",
       ".codex/config.toml",
       {"auth.json=.codex/auth.json", "config.toml=.codex/config.toml(toml)"}},
      {TakeoverCli::kOpenCode, "opencode", ".config/opencode/opencode.json", {}},
      {TakeoverCli::kPi,
       "pi",
       ".pi/agent/models.json",
       {"models.json=.pi/agent/models.json", "settings.json=.pi/agent/settings.json"}},
  };
  for (const FilesCase& c : cases) {
    const CliRules& rules = rules_of(c.cli);
    EXPECT_EQ(rules.cli, c.cli) << c.id;
    EXPECT_EQ(rules.id, c.id);
    EXPECT_EQ(rules_of_id(c.id), &rules);
    EXPECT_EQ(rules.status_file(home), home / c.status_file) << c.id;
    std::vector<std::string> files;
    for (const FileRule& file : rules.files) {
      files.push_back(std::string(file.name) + "=" +
                      file.path(home).lexically_relative(home).generic_string() +
                      (file.is_toml ? "(toml)" : ""));
    }
    EXPECT_EQ(files, c.files) << c.id;
    // A supported CLI has everything enable, release and the status need; OpenCode nothing.
    const bool supported = c.cli != TakeoverCli::kOpenCode;
    EXPECT_EQ(rules.supported(), supported) << c.id;
    EXPECT_EQ(rules.lock != nullptr && rules.unrecorded != nullptr &&
                  rules.release_unrecorded != nullptr && rules.active != nullptr,
              supported)
        << c.id;
  }
  EXPECT_EQ(rules_of_id("claude-code"), nullptr);
  EXPECT_EQ(unsupported(rules_of(TakeoverCli::kOpenCode)).message,
            "OpenCode does not support takeover yet");
}

CliFile rules_json_file(std::string name, std::string_view text) {
  CliFile file;
  file.name = std::move(name);
  file.json = json::parse_value(text).value();
  return file;
}

// What an earlier version wrote without a record: the proxy URL of any port (five digits at
// most), Claude Code's only beside the placeholder token.
TEST(TakeoverRules, ValuesAnEarlierVersionWroteAreKnownAtAnyPort) {
  const std::string placeholder = "quilltap-proxy";
  struct Case {
    const char* url;
    const char* token;
    bool unrecorded;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/claude", "quilltap-proxy", true},
      {"http://127.0.0.1:65535/claude", "quilltap-proxy", true},
      {"http://127.0.0.1:123456/claude", "quilltap-proxy", false},
      {"http://127.0.0.1:/claude", "quilltap-proxy", false},
      {"http://127.0.0.1:80a0/claude", "quilltap-proxy", false},
      {"http://127.0.0.1:8080/codex", "quilltap-proxy", false},
      {"http://127.0.0.1:8080/claude", "sk-user", false},
  };
  const CliRules& claude = rules_of(TakeoverCli::kClaudeCode);
  const Key url = {"env", "ANTHROPIC_BASE_URL"};
  for (const Case& c : cases) {
    std::vector<CliFile> loaded;
    loaded.push_back(rules_json_file(
        "settings.json",
        fmt::format(R"({{"env":{{"ANTHROPIC_BASE_URL":"{}","ANTHROPIC_AUTH_TOKEN":"{}"}}}})", c.url,
                    c.token)));
    const Slot now = slot_of(loaded.front(), url);
    EXPECT_EQ(claude.unrecorded(loaded, url, now, placeholder), c.unrecorded) << c.url << c.token;
  }
  std::vector<CliFile> pi;
  pi.push_back(rules_json_file(
      "models.json", R"({"providers":{"quilltap":{"baseUrl":"http://127.0.0.1:1/pi"}}})"));
  pi.push_back(rules_json_file("settings.json", R"({"defaultModel":"quilltap-default"})"));
  const CliRules& rules = rules_of(TakeoverCli::kPi);
  const Key provider = {"providers", "quilltap"};
  EXPECT_TRUE(rules.unrecorded(pi, provider, slot_of(pi[0], provider), placeholder));
  EXPECT_TRUE(
      rules.unrecorded(pi, {"defaultModel"}, slot_of(pi[1], {"defaultModel"}), placeholder));
  EXPECT_FALSE(
      rules.unrecorded(pi, {"defaultProvider"}, slot_of(pi[1], {"defaultProvider"}), placeholder));
}

}  // namespace
}  // namespace quilltap::providers::cli_takeover
