#include "providers/cli_takeover.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "fakes/agent_batch_scripts.hpp"
#include "fakes/fake_clock.hpp"
#include "json/record.hpp"
#include "providers/editor_files.hpp"
#include "records/stored_settings.hpp"
#include "support/scripts.hpp"

namespace quilltap::providers::cli_takeover {
namespace {

namespace fs = std::filesystem;
using records::TakeoverStatusItem;
using testing::content;
#ifndef _WIN32
using testing::mode_of;
#endif
using testing_support::write_text;

// How a PATH value separates its folders.
#ifdef _WIN32
constexpr const char* kPathSeparator = ";";
#else
constexpr const char* kPathSeparator = ":";
#endif

constexpr std::uint16_t kPort = 15721;
constexpr std::uint16_t kOtherPort = 16000;

// What a process killed in the middle of a write leaves behind: the call never returns.
struct Killed {};

// The file operations beneath takeover: those of `steps` (one step can be made to fail for
// every file), except that the renames onto `target`, once `pass` of them have succeeded, fail
// `times` times (or throw Killed when `kill` is set).
class TargetedFileOps final : public platform::FileOps {
 public:
  explicit TargetedFileOps(platform::FileOps& steps) : steps_(steps) {}
  std::filesystem::path target;
  int pass = 0;
  int times = 1'000;
  bool kill = false;

  int create_exclusive(const std::filesystem::path& p, int& fd) override {
    return steps_.create_exclusive(p, fd);
  }
  int write_all(int fd, std::string_view bytes) override { return steps_.write_all(fd, bytes); }
  int sync(int fd) override { return steps_.sync(fd); }
  int close(int fd) override { return steps_.close(fd); }
  int rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    if (!target.empty() && b == target) {
      if (pass > 0) {
        --pass;
      } else if (times > 0) {
        --times;
        if (kill) {
          throw Killed{};
        }
        return EXDEV;
      }
    }
    return steps_.rename(a, b);
  }
  int remove(const std::filesystem::path& p) override { return steps_.remove(p); }
  int sync_folder(const std::filesystem::path& f) override { return steps_.sync_folder(f); }

 private:
  platform::FileOps& steps_;
};

// A home, a data folder and a PATH folder of their own; locks of their own; file operations
// that can be made to fail.
struct World {
  testing_support::TempDir dir;
  config_files::ConfigLock claude_lock;
  config_files::ConfigLock codex_lock;
  config_files::ConfigLock pi_lock;
  fakes::FailingFileOps ops;
  TargetedFileOps targeted{ops};
  fakes::FakeClock clock;
  TakeoverFiles files{dir / "home",
                      dir / "data" / "takeover.json",
                      (dir / "bin").string() + kPathSeparator + (dir / "more-bin").string(),
                      targeted,
                      clock,
                      claude_lock,
                      codex_lock,
                      pi_lock};

  fs::path home() const { return dir / "home"; }
  fs::path claude() const { return home() / ".claude" / "settings.json"; }
  fs::path codex() const { return home() / ".codex" / "config.toml"; }
  fs::path auth() const { return home() / ".codex" / "auth.json"; }
  fs::path pi_models() const { return home() / ".pi" / "agent" / "models.json"; }
  fs::path pi_settings() const { return home() / ".pi" / "agent" / "settings.json"; }
  fs::path opencode() const { return home() / ".config" / "opencode" / "opencode.json"; }
  fs::path settings() const { return files.settings; }

  std::vector<fs::path> agent_paths() const {
    return {claude(), codex(), auth(), pi_models(), pi_settings(), opencode()};
  }
  // Every agent file takeover may touch, by path, with its content (nothing when absent).
  std::vector<std::optional<std::string>> all_files() const {
    std::vector<std::optional<std::string>> out;
    for (const fs::path& p : agent_paths()) {
      out.push_back(content(p));
    }
    return out;
  }
#ifndef _WIN32
  // The permission bits of every agent file (0 when absent).
  std::vector<unsigned> modes() const {
    std::vector<unsigned> out;
    for (const fs::path& p : agent_paths()) {
      out.push_back(fs::exists(p) ? mode_of(p) : 0u);
    }
    return out;
  }
#endif
};

// The same folders as a process started afresh sees them: new locks, the real file operations.
struct Restarted {
  explicit Restarted(const World& w)
      : files{w.home(), w.settings(), "",         platform::real_file_ops(),
              clock,    claude_lock,  codex_lock, pi_lock} {}
  config_files::ConfigLock claude_lock;
  config_files::ConfigLock codex_lock;
  config_files::ConfigLock pi_lock;
  fakes::FakeClock clock;
  TakeoverFiles files;
};

using FileOf = fs::path (World::*)() const;

// The place of a file in World::all_files().
std::size_t index_of(FileOf file) {
  const std::vector<FileOf> order = {&World::claude,    &World::codex,       &World::auth,
                                     &World::pi_models, &World::pi_settings, &World::opencode};
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == file) {
      return i;
    }
  }
  throw std::logic_error("not a file of World");
}

const std::string kClaudeEnabled =
    "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"quilltap-proxy\",\n"
    "    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:15721/claude\"\n  }\n}";

const std::string kPiProvider =
    "\"quilltap\": {\n      \"api\": \"anthropic-messages\",\n"
    "      \"apiKey\": \"quilltap-proxy\",\n"
    "      \"baseUrl\": \"http://127.0.0.1:15721/pi\",\n"
    "      \"models\": [\n        {\n          \"id\": \"quilltap-default\",\n"
    "          \"name\": \"QuillTap (proxied)\"\n        }\n      ]\n    }";

const std::string kCodexTable =
    "[model_providers.quilltap]\nname = \"QuillTap Proxy\"\n"
    "base_url = \"http://127.0.0.1:15721/codex\"\nwire_api = \"responses\"\n";

TEST(CliTakeover, NamesAreMatchedExactly) {
  const std::vector<std::pair<std::string, std::optional<TakeoverCli>>> cases = {
      {"claudeCode", TakeoverCli::kClaudeCode},
      {"claude-code", TakeoverCli::kClaudeCode},
      {"claude_code", TakeoverCli::kClaudeCode},
      {"codex", TakeoverCli::kCodex},
      {"opencode", TakeoverCli::kOpenCode},
      {"pi", TakeoverCli::kPi},
      {"claude", std::nullopt},
      {"Codex", std::nullopt},
      {"PI", std::nullopt},
      {" pi", std::nullopt},
      {"claudecode", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, cli] : cases) {
    EXPECT_EQ(parse_takeover_cli(name), cli) << name;
  }
  EXPECT_EQ(takeover_proxy_url(TakeoverCli::kClaudeCode, 80), "http://127.0.0.1:80/claude");
  EXPECT_EQ(takeover_proxy_url(TakeoverCli::kCodex, 15721), "http://127.0.0.1:15721/codex");
  EXPECT_EQ(takeover_proxy_url(TakeoverCli::kPi, 65535), "http://127.0.0.1:65535/pi");
  EXPECT_EQ(takeover_proxy_url(TakeoverCli::kOpenCode, 15721), "");
}

TEST(CliTakeover, StatusWithoutFilesReportsPathsAndThePathLookup) {
  World w;
  // Only executable regular files count; the second PATH folder is searched too. On Windows a
  // program is a file whose extension PATHEXT names.
#ifdef _WIN32
  fakes::write_batch_script(w.dir / "bin" / "claude.cmd", {"exit /b 0"});
  fakes::write_batch_script(w.dir / "more-bin" / "opencode.cmd", {"exit /b 0"});
#else
  testing_support::write_script(w.dir / "bin" / "claude", "exit 0\n");
  testing_support::write_script(w.dir / "more-bin" / "opencode", "exit 0\n");
#endif
  write_text(w.dir / "bin" / "codex", "not executable");
  fs::create_directories(w.dir / "bin" / "pi");

  const auto status = takeover_status(w.files, kPort);
  const std::vector<TakeoverStatusItem> expected = {
      {"claude_code", "Claude Code", true, true, false, w.claude().string(), false, std::nullopt},
      {"codex", "Codex", false, true, false, w.codex().string(), false, std::nullopt},
      {"opencode", "OpenCode", true, false, false, w.opencode().string(), false, std::nullopt},
      {"pi", "pi", false, true, false, w.pi_models().string(), false, std::nullopt},
  };
  EXPECT_EQ(status.items, expected);
  EXPECT_EQ(status.proxy_port, kPort);
  // A path in JSON text: on Windows its folders are separated by backslashes, each escaped.
  const auto in_json = [](const std::string& text) {
#ifdef _WIN32
    std::string out;
    for (const char c : text) {
      out += c == '/' || c == '\\' ? std::string(2, '\\') : std::string(1, c);
    }
    return out;
#else
    return text;
#endif
  };
  const std::string h = in_json(w.home().string());
  EXPECT_EQ(records::write_takeover_status(status),
            "{\"items\":[{\"id\":\"claude_code\",\"name\":\"Claude Code\",\"installed\":true,"
            "\"supported\":true,\"active\":false,\"configFile\":\"" +
                h + in_json("/.claude/settings.json") +
                "\",\"exists\":false},{\"id\":\"codex\",\"name\":\"Codex\","
                "\"installed\":false,\"supported\":true,\"active\":false,\"configFile\":\"" +
                h + in_json("/.codex/config.toml") +
                "\",\"exists\":false},{\"id\":\"opencode\",\"name\":"
                "\"OpenCode\",\"installed\":true,\"supported\":false,\"active\":false,"
                "\"configFile\":\"" +
                h + in_json("/.config/opencode/opencode.json") +
                "\",\"exists\":false},{\"id\":\"pi\",\"name\":"
                "\"pi\",\"installed\":false,\"supported\":true,\"active\":false,\"configFile\":\"" +
                h + in_json("/.pi/agent/models.json") +
                "\",\"exists\":false}],\"proxyPort\":15721}");
  // Nothing was created by looking.
  EXPECT_FALSE(fs::exists(w.home()));
}

struct EnableCase {
  const char* name;
  TakeoverCli cli;
  // Files before, by path getter.
  std::vector<std::pair<FileOf, std::string>> before;
  std::optional<std::string> error;
  // Files after (unlisted files: as before).
  std::vector<std::pair<FileOf, std::optional<std::string>>> after;
};

std::vector<EnableCase> enable_cases() {
  return {
      {"claude missing",
       TakeoverCli::kClaudeCode,
       {},
       std::nullopt,
       {{&World::claude, kClaudeEnabled}}},
      {"claude blank",
       TakeoverCli::kClaudeCode,
       {{&World::claude, " \n\t"}},
       std::nullopt,
       {{&World::claude, kClaudeEnabled}}},
      {"claude keeps other keys, sorts them, replaces another port",
       TakeoverCli::kClaudeCode,
       {{&World::claude,
         "{\"z\": 1, \"env\": {\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:16000/claude\", "
         "\"ANTHROPIC_AUTH_TOKEN\": \"mine\", \"KEEP\": \"x\"}, \"a\": [true]}\n"}},
       std::nullopt,
       {{&World::claude,
         "{\n  \"a\": [\n    true\n  ],\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": "
         "\"quilltap-proxy\",\n    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:15721/claude\",\n"
         "    \"KEEP\": \"x\"\n  },\n  \"z\": 1\n}"}}},
      {"claude trailing comma",
       TakeoverCli::kClaudeCode,
       {{&World::claude, "{\"env\": {},}"}},
       "is not valid JSON",
       {}},
      {"claude invalid UTF-8",
       TakeoverCli::kClaudeCode,
       {{&World::claude, testing::kInvalidUtf8}},
       "stream did not contain valid UTF-8",
       {}},
      {"claude byte-order mark",
       TakeoverCli::kClaudeCode,
       {{&World::claude, testing::kBom + "{}"}},
       "is not valid JSON",
       {}},
      {"claude root array",
       TakeoverCli::kClaudeCode,
       {{&World::claude, "[]"}},
       "claude settings.json root is not an object",
       {}},
      {"claude env string",
       TakeoverCli::kClaudeCode,
       {{&World::claude, "{\"env\": \"x\"}"}},
       "claude settings env must be an object",
       {}},
      {"claude env null",
       TakeoverCli::kClaudeCode,
       {{&World::claude, "{\"env\": null}"}},
       "claude settings env must be an object",
       {}},

      {"codex missing",
       TakeoverCli::kCodex,
       {},
       std::nullopt,
       {{&World::codex, "model_provider = \"quilltap\"\n\n" + kCodexTable},
        {&World::auth, "{\n  \"OPENAI_API_KEY\": \"quilltap-proxy\"\n}"}}},
      {"codex blank files",
       TakeoverCli::kCodex,
       {{&World::codex, "\n\n"}, {&World::auth, " "}},
       std::nullopt,
       {{&World::codex, "\n\nmodel_provider = \"quilltap\"\n\n" + kCodexTable},
        {&World::auth, "{\n  \"OPENAI_API_KEY\": \"quilltap-proxy\"\n}"}}},
      {"codex earlier quilltap table of another port replaced whole",
       TakeoverCli::kCodex,
       {{&World::codex,
         "model_provider = \"mine\"\n[model_providers.quilltap]\nbase_url = "
         "\"http://127.0.0.1:16000/codex\"\nextra = 1\n[model_providers.mine]\nname = \"M\"\n"}},
       std::nullopt,
       {{&World::codex,
         "model_provider = \"quilltap\"\n[model_providers.mine]\nname = \"M\"\n\n" + kCodexTable},
        {&World::auth, "{\n  \"OPENAI_API_KEY\": \"quilltap-proxy\"\n}"}}},
      {"codex inline model_providers",
       TakeoverCli::kCodex,
       {{&World::codex, "model_providers = { mine = { name = \"M\" } }\n"}},
       std::nullopt,
       {{&World::codex,
         "model_provider = \"quilltap\"\n\n[model_providers]\nmine = { name = \"M\" }\n\n" +
             kCodexTable},
        {&World::auth, "{\n  \"OPENAI_API_KEY\": \"quilltap-proxy\"\n}"}}},
      {"codex model_providers string",
       TakeoverCli::kCodex,
       {{&World::codex, "model_providers = \"x\"\n"}},
       "codex config.toml [model_providers] must be a table",
       {}},
      {"codex model_providers array of tables",
       TakeoverCli::kCodex,
       {{&World::codex, "[[model_providers]]\nname = \"x\"\n"}},
       "codex config.toml [model_providers] must be a table",
       {}},
      {"codex not TOML",
       TakeoverCli::kCodex,
       {{&World::codex, "model = \n"}},
       "codex config.toml parse failed: ",
       {}},
      {"codex auth.json not JSON",
       TakeoverCli::kCodex,
       {{&World::auth, "{"}},
       "is not valid JSON",
       {}},
      {"codex auth.json null is rewritten unchanged",
       TakeoverCli::kCodex,
       {{&World::auth, "null"}},
       std::nullopt,
       {{&World::codex, "model_provider = \"quilltap\"\n\n" + kCodexTable},
        {&World::auth, "null"}}},
      {"codex keeps the other auth keys",
       TakeoverCli::kCodex,
       {{&World::auth, "{\"tokens\": {\"id\": 1}, \"OPENAI_API_KEY\": null}"}},
       std::nullopt,
       {{&World::codex, "model_provider = \"quilltap\"\n\n" + kCodexTable},
        {&World::auth,
         "{\n  \"OPENAI_API_KEY\": \"quilltap-proxy\",\n  \"tokens\": {\n    \"id\": 1\n  }\n}"}}},

      {"pi missing",
       TakeoverCli::kPi,
       {},
       std::nullopt,
       {{&World::pi_models, "{\n  \"providers\": {\n    " + kPiProvider + "\n  }\n}"},
        {&World::pi_settings,
         "{\n  \"defaultModel\": \"quilltap-default\",\n  \"defaultProvider\": \"quilltap\"\n}"}}},
      {"pi keeps other providers and settings",
       TakeoverCli::kPi,
       {{&World::pi_models,
         "{\"providers\": {\"quilltap\": {\"old\": 1}, \"mine\": {\"baseUrl\": \"u\"}}}"},
        {&World::pi_settings, "{\"defaultProvider\": \"mine\", \"theme\": \"dark\"}"}},
       std::nullopt,
       {{&World::pi_models,
         "{\n  \"providers\": {\n    \"mine\": {\n      \"baseUrl\": \"u\"\n    },\n    " +
             kPiProvider + "\n  }\n}"},
        {&World::pi_settings,
         "{\n  \"defaultModel\": \"quilltap-default\",\n  \"defaultProvider\": \"quilltap\",\n"
         "  \"theme\": \"dark\"\n}"}}},
      {"pi models root array",
       TakeoverCli::kPi,
       {{&World::pi_models, "[1]"}},
       "pi models.json root is not an object",
       {}},
      {"pi providers array",
       TakeoverCli::kPi,
       {{&World::pi_models, "{\"providers\": []}"}},
       "pi models.json providers must be an object",
       {}},
      {"pi settings array: models.json is not written either",
       TakeoverCli::kPi,
       {{&World::pi_settings, "[]"}},
       "pi settings.json root is not an object",
       {}},
      {"pi settings not JSON: models.json is not written either",
       TakeoverCli::kPi,
       {{&World::pi_settings, "{\"a\":}"}},
       "is not valid JSON",
       {}},
      {"codex model_provider that is no string cannot be kept",
       TakeoverCli::kCodex,
       {{&World::codex, "model_provider = 1\n"}},
       "codex config.toml model_provider must be a string",
       {}},
      {"codex user's quilltap table with more than strings cannot be kept",
       TakeoverCli::kCodex,
       {{&World::codex, "[model_providers.quilltap]\nname = \"Mine\"\nretries = 3\n"}},
       "codex config.toml [model_providers.quilltap] must hold only strings",
       {}},

      {"opencode refused without reading",
       TakeoverCli::kOpenCode,
       {{&World::opencode, "{}"}},
       "OpenCode does not support takeover yet",
       {}},
  };
}

TEST(CliTakeover, EnableWritesOnlyTakeoversEntries) {
  for (const EnableCase& c : enable_cases()) {
    SCOPED_TRACE(c.name);
    World w;
    for (const auto& [where, text] : c.before) {
      write_text((w.*where)(), text);
    }
    auto expected = w.all_files();
    for (const auto& [where, text] : c.after) {
      expected[index_of(where)] = text;
    }
    const auto result = enable_cli_takeover(w.files, c.cli, kPort);
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error().message.find(*c.error), std::string::npos) << result.error().message;
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_TRUE(cli_takeover_status(w.files, c.cli, kPort).active);
      EXPECT_FALSE(cli_takeover_status(w.files, c.cli, kOtherPort).active);
    }
    EXPECT_EQ(w.all_files(), expected);
    if (auto toml_text = content(w.codex()); toml_text && !c.error) {
      EXPECT_NO_THROW(::toml::parse(*toml_text));
    }
  }
}

TEST(CliTakeover, CheckFindsEnablesErrorsAndWritesNothing) {
  for (const EnableCase& c : enable_cases()) {
    SCOPED_TRACE(c.name);
    World w;
    for (const auto& [where, text] : c.before) {
      write_text((w.*where)(), text);
    }
    const auto before = w.all_files();
    const auto checked = check_cli_takeover(w.files, c.cli, kPort);
    EXPECT_EQ(w.all_files(), before);
    EXPECT_EQ(checked.ok(), !c.error.has_value());
    if (c.error && !checked.ok()) {
      EXPECT_NE(checked.error().message.find(*c.error), std::string::npos)
          << checked.error().message;
    }
  }
}

// A config.toml as users write them: its comments, spacing and other tables keep their bytes;
// only the lines takeover owns change, and a release removes exactly those.
TEST(CliTakeover, CodexConfigKeepsTheUsersTextByteForByte) {
  const std::string user =
      "# my codex config\n"
      "model = 'gpt-5'   # the default\n"
      "model_provider = \"ds\"   # mine\n"
      "\n"
      "[model_providers.ds] # DeepSeek\n"
      "name     = \"DeepSeek\"\n"
      "base_url = 'https://api.deepseek.com'\n"
      "\n"
      "# keep this one\n"
      "[profiles.fast]\n"
      "model = \"o4\"\n";
  World w;
  write_text(w.codex(), user);
  ASSERT_TRUE(enable_cli_takeover(w.files, TakeoverCli::kCodex, kPort).ok());
  const std::string enabled =
      "# my codex config\n"
      "model = 'gpt-5'   # the default\n"
      "model_provider = \"quilltap\"   # mine\n"
      "\n"
      "[model_providers.ds] # DeepSeek\n"
      "name     = \"DeepSeek\"\n"
      "base_url = 'https://api.deepseek.com'\n"
      "\n" +
      kCodexTable +
      "\n"
      "# keep this one\n"
      "[profiles.fast]\n"
      "model = \"o4\"\n";
  EXPECT_EQ(content(w.codex()), enabled);
  // Enabling again writes the same text.
  ASSERT_TRUE(enable_cli_takeover(w.files, TakeoverCli::kCodex, kPort).ok());
  EXPECT_EQ(content(w.codex()), enabled);

  ASSERT_TRUE(disable_cli_takeover(w.files, TakeoverCli::kCodex, kPort).ok());
  // The user's own choice of provider comes back on its own line, comment and all.
  EXPECT_EQ(content(w.codex()), user);
}

struct DisableCase {
  const char* name;
  TakeoverCli cli;
  std::vector<std::pair<FileOf, std::string>> before;
  std::optional<std::string> error;
  std::vector<std::pair<FileOf, std::optional<std::string>>> after;
};

TEST(CliTakeover, DisableRemovesOnlyWhatStillHoldsTakeoversValues) {
  const std::string claude_url = "\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:15721/claude\"";
  const std::string claude_token = "\"ANTHROPIC_AUTH_TOKEN\": \"quilltap-proxy\"";
  const std::vector<DisableCase> cases = {
      {"claude both",
       TakeoverCli::kClaudeCode,
       {{&World::claude, kClaudeEnabled}},
       std::nullopt,
       {{&World::claude, "{\n  \"env\": {}\n}"}}},
      {"claude URL changed by hand stays, token goes",
       TakeoverCli::kClaudeCode,
       {{&World::claude,
         "{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://mine\", " + claude_token + "}}"}},
       std::nullopt,
       {{&World::claude, "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://mine\"\n  }\n}"}}},
      {"claude token changed by hand stays, URL goes",
       TakeoverCli::kClaudeCode,
       {{&World::claude,
         "{\"env\": {" + claude_url + ", \"ANTHROPIC_AUTH_TOKEN\": \"sk-mine\"}, \"x\": 1}"}},
       std::nullopt,
       {{&World::claude,
         "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"sk-mine\"\n  },\n  \"x\": 1\n}"}}},
      {"unrecorded: claude URL of another port goes beside the placeholder token",
       TakeoverCli::kClaudeCode,
       {{&World::claude, "{\"env\": {\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:16000/claude\", " +
                             claude_token + "}}"}},
       std::nullopt,
       {{&World::claude, "{\n  \"env\": {}\n}"}}},
      {"unrecorded: the user's own loopback URL and token stay",
       TakeoverCli::kClaudeCode,
       {{&World::claude,
         "{\"env\": {\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:8080/claude\", "
         "\"ANTHROPIC_AUTH_TOKEN\": \"sk-mine\"}}"}},
       std::nullopt,
       {}},
      {"claude nothing matches: not rewritten",
       TakeoverCli::kClaudeCode,
       {{&World::claude, "{\"env\": {\"ANTHROPIC_BASE_URL\": 5}}  "}},
       std::nullopt,
       {}},
      {"claude not JSON left alone",
       TakeoverCli::kClaudeCode,
       {{&World::claude, "{\"env\": {" + claude_url + "},}"}},
       std::nullopt,
       {}},
      {"claude missing", TakeoverCli::kClaudeCode, {}, std::nullopt, {}},

      {"codex both and the auth key",
       TakeoverCli::kCodex,
       {{&World::codex, "a = 1\nmodel_provider = \"quilltap\"\n\n" + kCodexTable},
        {&World::auth, "{\"OPENAI_API_KEY\": \"quilltap-proxy\", \"b\": 2}"}},
       std::nullopt,
       {{&World::codex, "a = 1\n"}, {&World::auth, "{\n  \"b\": 2\n}"}}},
      {"unrecorded: codex table of another port goes with model_provider",
       TakeoverCli::kCodex,
       {{&World::codex,
         "a = 1\nmodel_provider = \"quilltap\"\n[model_providers.quilltap]\nbase_url = "
         "\"http://127.0.0.1:16000/codex\"\n"}},
       std::nullopt,
       {{&World::codex, "a = 1\n"}}},
      {"codex inline quilltap table counts as none",
       TakeoverCli::kCodex,
       {{&World::codex,
         "model_providers = { quilltap = { base_url = \"http://127.0.0.1:15721/codex\" } }\n"}},
       std::nullopt,
       {}},
      {"codex an emptied model_providers stays",
       TakeoverCli::kCodex,
       {{&World::codex,
         "[model_providers]\n[model_providers.quilltap]\nbase_url = "
         "\"http://127.0.0.1:15721/codex\"\n"}},
       std::nullopt,
       {{&World::codex, "[model_providers]\n"}}},
      {"codex missing config.toml leaves auth.json alone",
       TakeoverCli::kCodex,
       {{&World::auth, "{\"OPENAI_API_KEY\": \"quilltap-proxy\"}"}},
       std::nullopt,
       {}},
      {"codex not TOML",
       TakeoverCli::kCodex,
       {{&World::codex, "model = \n"}, {&World::auth, "{\"OPENAI_API_KEY\": \"quilltap-proxy\"}"}},
       "codex config.toml parse failed",
       {}},
      {"codex another provider: only the placeholder goes",
       TakeoverCli::kCodex,
       {{&World::codex, "model_provider = \"mine\"\n"},
        {&World::auth, "{\"OPENAI_API_KEY\": \"quilltap-proxy\"}"}},
       std::nullopt,
       {{&World::auth, "{}"}}},

      {"pi all of it",
       TakeoverCli::kPi,
       {{&World::pi_models,
         "{\"providers\": {\"quilltap\": {\"baseUrl\": \"http://127.0.0.1:15721/pi\"}, "
         "\"mine\": {}}}"},
        {&World::pi_settings,
         "{\"defaultProvider\": \"quilltap\", \"defaultModel\": \"quilltap-default\", \"t\": 1}"}},
       std::nullopt,
       {{&World::pi_models, "{\n  \"providers\": {\n    \"mine\": {}\n  }\n}"},
        {&World::pi_settings, "{\n  \"t\": 1\n}"}}},
      {"unrecorded: pi provider of another port goes with the defaults",
       TakeoverCli::kPi,
       {{&World::pi_models,
         "{\"providers\": {\"quilltap\": {\"baseUrl\": \"http://127.0.0.1:16000/pi\"}}}"},
        {&World::pi_settings,
         "{\"defaultProvider\": \"quilltap\", \"defaultModel\": \"quilltap-default\"}"}},
       std::nullopt,
       {{&World::pi_models, "{\n  \"providers\": {}\n}"}, {&World::pi_settings, "{}"}}},
      {"pi user's defaults stay",
       TakeoverCli::kPi,
       {{&World::pi_settings, "{\"defaultProvider\": \"mine\", \"defaultModel\": \"m\"}"}},
       std::nullopt,
       {}},
      {"pi model only",
       TakeoverCli::kPi,
       {{&World::pi_settings,
         "{\"defaultProvider\": \"mine\", \"defaultModel\": "
         "\"quilltap-default\"}"}},
       std::nullopt,
       {{&World::pi_settings, "{\n  \"defaultProvider\": \"mine\"\n}"}}},

      {"opencode refused",
       TakeoverCli::kOpenCode,
       {},
       "OpenCode does not support takeover yet",
       {}},
  };
  for (const DisableCase& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    for (const auto& [where, text] : c.before) {
      write_text((w.*where)(), text);
    }
    auto expected = w.all_files();
    for (const auto& [where, text] : c.after) {
      expected[index_of(where)] = text;
    }
    const auto result = disable_cli_takeover(w.files, c.cli, kPort);
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, *c.error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_FALSE(cli_takeover_status(w.files, c.cli, kPort).active);
    }
    EXPECT_EQ(w.all_files(), expected);
  }
}

// A release that finds nothing of takeover's writes nothing: the files keep their inode and
// modification time.
TEST(CliTakeover, DisableWithNothingToRemoveWritesNoFile) {
  World w;
  write_text(w.claude(), "{\"env\": {}}");
  write_text(w.codex(), "model = \"m\"\n");
  write_text(w.auth(), "{\"OPENAI_API_KEY\": \"sk-mine\"}");
  write_text(w.pi_models(), "{}");
  write_text(w.pi_settings(), "{}");
  const auto times = [&] {
    std::vector<fs::file_time_type> out;
    for (const fs::path& p : {w.claude(), w.codex(), w.auth(), w.pi_models(), w.pi_settings()}) {
      out.push_back(fs::last_write_time(p));
    }
    return out;
  };
  const auto before = times();
  const auto files = w.all_files();
  for (const TakeoverCli cli : {TakeoverCli::kClaudeCode, TakeoverCli::kCodex, TakeoverCli::kPi}) {
    ASSERT_TRUE(disable_cli_takeover(w.files, cli, kPort).ok());
  }
  EXPECT_EQ(times(), before);
  EXPECT_EQ(w.all_files(), files);
}

TEST(CliTakeover, StatusFollowsThePortAndTheFilesKinds) {
  World w;
  for (const TakeoverCli cli : {TakeoverCli::kClaudeCode, TakeoverCli::kCodex, TakeoverCli::kPi}) {
    ASSERT_TRUE(enable_cli_takeover(w.files, cli, kPort).ok());
  }
  const auto on = takeover_status(w.files, kPort);
  const auto off = takeover_status(w.files, kOtherPort);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(on.items[i].id);
    EXPECT_EQ(on.items[i].active, on.items[i].id != "opencode");
    EXPECT_EQ(on.items[i].exists, on.items[i].id != "opencode");
    EXPECT_FALSE(off.items[i].active);
  }
  EXPECT_EQ(off.proxy_port, kOtherPort);
}

// Files that say nearly what takeover wrote, in a form that status does not count.
TEST(CliTakeover, StatusReadsOnlyTakeoversOwnForm) {
  const std::vector<std::tuple<std::string, TakeoverCli, FileOf, std::string>> spoilt = {
      {"codex inline provider table", TakeoverCli::kCodex, &World::codex,
       "model_provider = \"quilltap\"\nmodel_providers = { quilltap = { base_url = "
       "\"http://127.0.0.1:15721/codex\" } }\n"},
      {"codex dotted keys count as a table", TakeoverCli::kCodex, &World::codex,
       "model_provider = \"quilltap\"\nmodel_providers.quilltap.base_url = "
       "\"http://127.0.0.1:15721/codex\"\n"},
      {"codex other model_provider", TakeoverCli::kCodex, &World::codex,
       "model_provider = \"x\"\n" + kCodexTable},
      {"codex model_provider not a string", TakeoverCli::kCodex, &World::codex,
       "model_provider = 1\n" + kCodexTable},
      {"codex not UTF-8", TakeoverCli::kCodex, &World::codex, "a = \"\xFF\"\n" + kCodexTable},
      {"claude env not an object", TakeoverCli::kClaudeCode, &World::claude,
       "{\"env\": \"http://127.0.0.1:15721/claude\"}"},
      {"claude URL with a final slash", TakeoverCli::kClaudeCode, &World::claude,
       "{\"env\": {\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:15721/claude/\"}}"},
      {"claude trailing comma", TakeoverCli::kClaudeCode, &World::claude, kClaudeEnabled + ","},
      {"pi baseUrl a number", TakeoverCli::kPi, &World::pi_models,
       "{\"providers\": {\"quilltap\": {\"baseUrl\": 1}}}"},
      {"pi provider under another key", TakeoverCli::kPi, &World::pi_models,
       "{\"providers\": {\"quilltap2\": {\"baseUrl\": \"http://127.0.0.1:15721/pi\"}}}"},
  };
  for (const auto& [name, cli, file, text] : spoilt) {
    SCOPED_TRACE(name);
    World w;
    write_text((w.*file)(), text);
    const bool dotted = name == "codex dotted keys count as a table";
    EXPECT_EQ(cli_takeover_status(w.files, cli, kPort).active, dotted);
  }
}

TEST(CliTakeover, CodexKeepsTheUsersKeyAsideAndPutsItBack) {
  World w;
  write_text(w.auth(), "{\"OPENAI_API_KEY\": \"sk-users-own-key\", \"tokens\": null}");
  ASSERT_TRUE(enable_cli_takeover(w.files, TakeoverCli::kCodex, kPort).ok());
  EXPECT_EQ(content(w.auth()),
            "{\n  \"OPENAI_API_KEY\": \"quilltap-proxy\",\n  \"tokens\": null\n}");
  EXPECT_NE(content(w.settings())->find("\"previous\": \"sk-users-own-key\""), std::string::npos);
#ifndef _WIN32
  EXPECT_EQ(mode_of(w.settings()), 0600u);
  EXPECT_EQ(mode_of(w.settings().parent_path()), 0700u);
#endif

  // A second enable finds the placeholder and keeps the user's key, not the placeholder.
  ASSERT_TRUE(enable_cli_takeover(w.files, TakeoverCli::kCodex, kOtherPort).ok());
  EXPECT_NE(content(w.settings())->find("\"previous\": \"sk-users-own-key\""), std::string::npos);

  // A release with the old port still goes by the record.
  ASSERT_TRUE(disable_cli_takeover(w.files, TakeoverCli::kCodex, kPort).ok());
  EXPECT_EQ(content(w.auth()),
            "{\n  \"OPENAI_API_KEY\": \"sk-users-own-key\",\n  \"tokens\": null\n}");
  EXPECT_EQ(content(w.settings()),
            "{\n  \"placeholderKey\": \"quilltap-proxy\",\n  \"takenOver\": []\n}");

  // A key the user put in by hand meanwhile wins; the kept one is dropped.
  ASSERT_TRUE(enable_cli_takeover(w.files, TakeoverCli::kCodex, kPort).ok());
  write_text(w.auth(), "{\"OPENAI_API_KEY\": \"sk-typed-later\"}");
  ASSERT_TRUE(disable_cli_takeover(w.files, TakeoverCli::kCodex, kPort).ok());
  EXPECT_EQ(content(w.auth()), "{\"OPENAI_API_KEY\": \"sk-typed-later\"}");
  EXPECT_EQ(content(w.settings())->find("sk-users-own-key"), std::string::npos);

  // No key of the user's: the release just removes the placeholder.
  World fresh;
  ASSERT_TRUE(enable_cli_takeover(fresh.files, TakeoverCli::kCodex, kPort).ok());
  ASSERT_TRUE(disable_cli_takeover(fresh.files, TakeoverCli::kCodex, kPort).ok());
  EXPECT_EQ(content(fresh.auth()), "{}");
}

// The key is never lost: when takeover.json cannot be written, auth.json keeps the user's key
// and config.toml is not touched.
TEST(CliTakeover, CodexKeyThatCannotBeKeptIsNotReplaced) {
  World w;
  write_text(w.auth(), "{\"OPENAI_API_KEY\": \"sk-users-own-key\"}");
  write_text(w.codex(), "model = \"m\"\n");
  const auto before = w.all_files();
  w.ops.fail = fakes::FailingFileOps::Step::rename;
  const auto result = enable_cli_takeover(w.files, TakeoverCli::kCodex, kPort);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "write " + w.settings().string() + ": not saved");
  EXPECT_EQ(w.all_files(), before);
}

TEST(CliTakeover, ThePlaceholderIsASetting) {
  World w;
  write_text(w.settings(), "{\"placeholderKey\": \"marker-123\"}");
  ASSERT_TRUE(enable_cli_takeover(w.files, TakeoverCli::kClaudeCode, kPort).ok());
  ASSERT_TRUE(enable_cli_takeover(w.files, TakeoverCli::kPi, kPort).ok());
  EXPECT_NE(content(w.claude())->find("\"ANTHROPIC_AUTH_TOKEN\": \"marker-123\""),
            std::string::npos);
  EXPECT_NE(content(w.pi_models())->find("\"apiKey\": \"marker-123\""), std::string::npos);
  EXPECT_EQ(takeover_placeholder_key(w.settings()), "marker-123");
  ASSERT_TRUE(disable_cli_takeover(w.files, TakeoverCli::kClaudeCode, kPort).ok());
  EXPECT_EQ(content(w.claude()), "{\n  \"env\": {}\n}");

  // Blank, unreadable or missing settings mean the default.
  for (const std::optional<std::string>& text : std::vector<std::optional<std::string>>{
           " ", "{\"placeholderKey\": \" \"}", "{", "[]", std::nullopt}) {
    World other;
    if (text) {
      write_text(other.settings(), *text);
    }
    EXPECT_EQ(takeover_placeholder_key(other.settings()), "quilltap-proxy");
  }
}

TEST(CliTakeover, WriteFailuresNameTheFileAndStopThere) {
  {
    SCOPED_TRACE("codex: auth.json first, config.toml untouched");
    World w;
    write_text(w.codex(), "model = \"m\"\n");
    const auto before = w.all_files();
    w.targeted.target = w.auth();
    const auto result = enable_cli_takeover(w.files, TakeoverCli::kCodex, kPort);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message.rfind("write " + w.auth().string() + ": ", 0), 0u)
        << result.error().message;
    EXPECT_EQ(w.all_files(), before);
  }
  {
    SCOPED_TRACE("claude: the previous file survives");
    World w;
    write_text(w.claude(), "{\"a\": 1}");
    w.targeted.target = w.claude();
    const auto result = enable_cli_takeover(w.files, TakeoverCli::kClaudeCode, kPort);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message.rfind("write " + w.claude().string() + ": ", 0), 0u)
        << result.error().message;
    EXPECT_EQ(content(w.claude()), "{\"a\": 1}");
  }
  {
    SCOPED_TRACE("a folder that cannot be made gives the system's text alone");
    World w;
    write_text(w.home() / ".codex", "a file where the folder goes");
    const auto result = enable_cli_takeover(w.files, TakeoverCli::kCodex, kPort);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, std::generic_category().message(ENOTDIR));
    // A JSON file under such a path reads as missing; making its folder fails the same way.
    write_text(w.home() / ".pi", "a file where the folder goes");
    const auto pi = enable_cli_takeover(w.files, TakeoverCli::kPi, kPort);
    ASSERT_FALSE(pi.ok());
    EXPECT_EQ(pi.error().message, std::generic_category().message(ENOTDIR));
  }
}

// An existing file keeps its permission bits; a file takeover creates is owner-only.
TEST(CliTakeover, FileModesAreKept) {
#ifdef _WIN32
  GTEST_SKIP() << testing::kNoModesOnWindows;
#else
  World w;
  write_text(w.claude(), "{}");
  fs::permissions(w.claude(), fs::perms(0644));
  ASSERT_TRUE(enable_cli_takeover(w.files, TakeoverCli::kClaudeCode, kPort).ok());
  ASSERT_TRUE(enable_cli_takeover(w.files, TakeoverCli::kCodex, kPort).ok());
  EXPECT_EQ(mode_of(w.claude()), 0644u);
  EXPECT_EQ(mode_of(w.codex()), 0600u);
  EXPECT_EQ(mode_of(w.auth()), 0600u);
#endif
}

// Takeover runs under the lock of the editor that owns the files.
TEST(CliTakeover, RunsUnderTheOwningEditorsLock) {
  const std::vector<std::pair<TakeoverCli, config_files::ConfigLock World::*>> owners = {
      {TakeoverCli::kClaudeCode, &World::claude_lock},
      {TakeoverCli::kCodex, &World::codex_lock},
      {TakeoverCli::kPi, &World::pi_lock}};
  for (const auto& [cli, lock] : owners) {
    SCOPED_TRACE(std::string(takeover_cli_id(cli)));
    World w;
    EXPECT_THROW((w.*lock).with([]() -> Result<void> { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    for (const auto& run : {enable_cli_takeover, disable_cli_takeover, check_cli_takeover}) {
      const auto result = run(w.files, cli, kPort);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, "config lock poisoned");
    }
    EXPECT_FALSE(fs::exists(w.home()));
  }
}

// ---- The user's own values through takeover and back ---------------------------------------

// Agent files as a user has them: their own gateway, provider and defaults. The JSON files are
// in the form takeover writes (pretty, keys sorted, no final newline), so a value-for-value
// restore comes back byte for byte.
const std::string kUserClaude =
    "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"sk-ant-users-own\",\n"
    "    \"ANTHROPIC_BASE_URL\": \"https://gateway.example.com\",\n    \"KEEP\": \"x\"\n  },\n"
    "  \"model\": \"opus\"\n}";
const std::string kUserCodex =
    "# mine\n"
    "model = \"gpt-5\"\n"
    "model_provider = \"local\"   # my own server\n"
    "\n"
    "[model_providers.local]\n"
    "name = \"Local\"\n"
    "base_url = \"http://127.0.0.1:8080/v1\"\n";
const std::string kUserAuth = "{\n  \"OPENAI_API_KEY\": \"sk-users-own-key\"\n}";
const std::string kUserPiModels =
    "{\n  \"providers\": {\n    \"mine\": {\n      \"baseUrl\": \"https://pi.example.com\"\n"
    "    }\n  }\n}";
const std::string kUserPiSettings =
    "{\n  \"defaultModel\": \"m1\",\n  \"defaultProvider\": \"mine\",\n  \"theme\": \"dark\"\n}";

void write_user_files(const World& w) {
  write_text(w.claude(), kUserClaude);
  fs::permissions(w.claude(), fs::perms(0644));
  write_text(w.codex(), kUserCodex);
  fs::permissions(w.codex(), fs::perms(0640));
  write_text(w.auth(), kUserAuth);
  fs::permissions(w.auth(), fs::perms(0600));
  write_text(w.pi_models(), kUserPiModels);
  fs::permissions(w.pi_models(), fs::perms(0644));
  write_text(w.pi_settings(), kUserPiSettings);
  fs::permissions(w.pi_settings(), fs::perms(0664));
}

constexpr std::array<TakeoverCli, 3> kSupported = {TakeoverCli::kClaudeCode, TakeoverCli::kCodex,
                                                   TakeoverCli::kPi};

// The CLI's record in takeover.json, nothing when there is none.
std::optional<records::cli_takeover::TakenOverCli> record_in(const World& w, TakeoverCli cli) {
  const auto text = content(w.settings());
  if (!text) {
    return std::nullopt;
  }
  auto stored = json::read_text<records::cli_takeover::Stored>(*text);
  EXPECT_TRUE(stored.ok());
  for (const auto& record : stored.value().taken_over) {
    if (record.cli == takeover_cli_id(cli)) {
      return record;
    }
  }
  return std::nullopt;
}

TEST(CliTakeover, TakeoverOnThenOffGivesTheUsersOwnValuesBack) {
  struct Flow {
    const char* name;
    std::function<void(World&, TakeoverCli)> run;
  };
  const auto ok = [](const Result<void>& r) { ASSERT_TRUE(r.ok()) << r.error().message; };
  const std::vector<Flow> flows = {
      {"on, off",
       [&](World& w, TakeoverCli cli) {
         ok(enable_cli_takeover(w.files, cli, kPort));
         EXPECT_TRUE(cli_takeover_status(w.files, cli, kPort).active);
         ok(disable_cli_takeover(w.files, cli, kPort));
       }},
      {"on twice, off",
       [&](World& w, TakeoverCli cli) {
         ok(enable_cli_takeover(w.files, cli, kPort));
         ok(enable_cli_takeover(w.files, cli, kPort));
         ok(disable_cli_takeover(w.files, cli, kPort));
       }},
      {"on, restart, on with another port, restart, off",
       [&](World& w, TakeoverCli cli) {
         ok(enable_cli_takeover(w.files, cli, kPort));
         ok(enable_cli_takeover(Restarted(w).files, cli, kOtherPort));
         EXPECT_TRUE(cli_takeover_status(w.files, cli, kOtherPort).active);
         ok(disable_cli_takeover(Restarted(w).files, cli, kOtherPort));
       }},
      {"on, off with a port that changed meanwhile",
       [&](World& w, TakeoverCli cli) {
         ok(enable_cli_takeover(w.files, cli, kPort));
         ok(disable_cli_takeover(w.files, cli, kOtherPort));
       }},
  };
  for (const TakeoverCli cli : kSupported) {
    for (const Flow& flow : flows) {
      SCOPED_TRACE(std::string(takeover_cli_id(cli)) + ": " + flow.name);
      World w;
      write_user_files(w);
      const auto files = w.all_files();
#ifndef _WIN32
      auto modes = w.modes();
      if (cli == TakeoverCli::kClaudeCode) {
        // The user's own token comes back into settings.json, which so becomes owner-only.
        modes[0] = 0600;
      }
#endif
      flow.run(w, cli);
      EXPECT_EQ(w.all_files(), files);
      EXPECT_FALSE(cli_takeover_status(w.files, cli, kPort).active);
      EXPECT_FALSE(record_in(w, cli));
#ifndef _WIN32
      EXPECT_EQ(w.modes(), modes);
      EXPECT_EQ(mode_of(w.settings()), 0600u);
#endif
    }
  }
}

// A value the user changed while the CLI was taken over stays theirs; the others come back.
TEST(CliTakeover, ReleaseKeepsWhatTheUserChangedMeanwhile) {
  const std::vector<std::tuple<TakeoverCli, FileOf, std::string, std::string, std::string>> cases =
      {
          {TakeoverCli::kClaudeCode, &World::claude, "http://127.0.0.1:15721/claude",
           "https://new-gateway.example.com",
           "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"sk-ant-users-own\",\n"
           "    \"ANTHROPIC_BASE_URL\": \"https://new-gateway.example.com\",\n"
           "    \"KEEP\": \"x\"\n  },\n  \"model\": \"opus\"\n}"},
          {TakeoverCli::kCodex, &World::auth, "quilltap-proxy", "sk-typed-later",
           "{\n  \"OPENAI_API_KEY\": \"sk-typed-later\"\n}"},
          {TakeoverCli::kCodex, &World::codex, "model_provider = \"quilltap\"",
           "model_provider = \"other\"",
           "# mine\nmodel = \"gpt-5\"\nmodel_provider = \"other\"   # my own server\n\n"
           "[model_providers.local]\nname = \"Local\"\nbase_url = \"http://127.0.0.1:8080/v1\"\n"},
          {TakeoverCli::kPi, &World::pi_settings, "\"defaultModel\": \"quilltap-default\"",
           "\"defaultModel\": \"m2\"",
           "{\n  \"defaultModel\": \"m2\",\n  \"defaultProvider\": \"mine\",\n"
           "  \"theme\": \"dark\"\n}"},
      };
  for (const auto& [cli, file, from, to, expected] : cases) {
    SCOPED_TRACE(to);
    World w;
    write_user_files(w);
    ASSERT_TRUE(enable_cli_takeover(w.files, cli, kPort).ok());
    std::string text = *content((w.*file)());
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    write_text((w.*file)(), text.replace(at, from.size(), to));
    ASSERT_TRUE(disable_cli_takeover(w.files, cli, kPort).ok());
    EXPECT_EQ(content((w.*file)()), expected);
  }
}

// takeover.json as earlier versions wrote it (the placeholder and the Codex key, nothing else):
// still read, and a release then goes by takeover's fixed values, the URLs at any port.
TEST(CliTakeover, AnEarlierVersionsTakeoverIsStillReleased) {
  const std::string legacy_settings =
      "{\n  \"placeholderKey\": \"quilltap-proxy\",\n  \"codexApiKey\": \"sk-kept-earlier\"\n}";
  const auto legacy_world = [&](World& w) {
    write_text(w.settings(), legacy_settings);
    write_text(w.claude(),
               "{\"env\": {\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:15999/claude\", "
               "\"ANTHROPIC_AUTH_TOKEN\": \"quilltap-proxy\"}, \"model\": \"opus\"}");
    write_text(w.codex(), "model = \"gpt-5\"\nmodel_provider = \"quilltap\"\n\n" +
                              std::string("[model_providers.quilltap]\nname = \"QuillTap Proxy\"\n"
                                          "base_url = \"http://127.0.0.1:15999/codex\"\n"
                                          "wire_api = \"responses\"\n"));
    write_text(w.auth(), "{\"OPENAI_API_KEY\": \"quilltap-proxy\"}");
  };
  const std::string claude_after = "{\n  \"env\": {},\n  \"model\": \"opus\"\n}";
  const std::string codex_after = "model = \"gpt-5\"\n";
  const std::string auth_after = "{\n  \"OPENAI_API_KEY\": \"sk-kept-earlier\"\n}";
  {
    SCOPED_TRACE("released as found");
    World w;
    legacy_world(w);
    EXPECT_EQ(takeover_placeholder_key(w.settings()), "quilltap-proxy");
    for (const TakeoverCli cli : {TakeoverCli::kClaudeCode, TakeoverCli::kCodex}) {
      ASSERT_TRUE(disable_cli_takeover(w.files, cli, kPort).ok());
    }
    EXPECT_EQ(content(w.claude()), claude_after);
    EXPECT_EQ(content(w.codex()), codex_after);
    EXPECT_EQ(content(w.auth()), auth_after);
    EXPECT_EQ(content(w.settings())->find("sk-kept-earlier"), std::string::npos);
  }
  {
    SCOPED_TRACE("enabled again first: the record starts from what the earlier version kept");
    World w;
    legacy_world(w);
    for (const TakeoverCli cli : {TakeoverCli::kClaudeCode, TakeoverCli::kCodex}) {
      ASSERT_TRUE(enable_cli_takeover(w.files, cli, kPort).ok());
      ASSERT_TRUE(disable_cli_takeover(w.files, cli, kPort).ok());
    }
    EXPECT_EQ(content(w.claude()), claude_after);
    EXPECT_EQ(content(w.codex()), codex_after);
    EXPECT_EQ(content(w.auth()), auth_after);
  }
}

// ---- All or nothing -------------------------------------------------------------------------

TEST(CliTakeover, AFailedWriteLeavesEveryFileAsItWas) {
  struct Case {
    const char* name;
    TakeoverCli cli;
    bool release;  // else enable
    FileOf target;
    int pass;  // renames onto the target that succeed first
    int times;
  };
  const std::vector<Case> cases = {
      {"codex enable, config.toml fails after auth.json", TakeoverCli::kCodex, false, &World::codex,
       0, 1'000},
      {"pi enable, settings.json fails after models.json", TakeoverCli::kPi, false,
       &World::pi_settings, 0, 1'000},
      {"claude enable, the record fails after settings.json", TakeoverCli::kClaudeCode, false,
       &World::settings, 1, 1},
      {"codex enable, the change cannot be written down", TakeoverCli::kCodex, false,
       &World::settings, 0, 1'000},
      {"pi release, settings.json fails after models.json", TakeoverCli::kPi, true,
       &World::pi_settings, 0, 1'000},
      {"codex release, config.toml fails after auth.json", TakeoverCli::kCodex, true, &World::codex,
       0, 1'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    write_user_files(w);
    if (c.release) {
      ASSERT_TRUE(enable_cli_takeover(w.files, c.cli, kPort).ok());
    }
    const auto files = w.all_files();
#ifndef _WIN32
    const auto modes = w.modes();
#endif
    const auto record = record_in(w, c.cli);
    const bool active = cli_takeover_status(w.files, c.cli, kPort).active;
    w.targeted.target = (w.*c.target)();
    w.targeted.pass = c.pass;
    w.targeted.times = c.times;
    const auto result = c.release ? disable_cli_takeover(w.files, c.cli, kPort)
                                  : enable_cli_takeover(w.files, c.cli, kPort);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message.rfind("write " + (w.*c.target)().string() + ": ", 0), 0u)
        << result.error().message;
    EXPECT_EQ(w.all_files(), files);
#ifndef _WIN32
    EXPECT_EQ(w.modes(), modes);
#endif
    // takeover.json forgets the attempt.
    EXPECT_EQ(record_in(w, c.cli), record);
    EXPECT_EQ(content(w.settings()).value_or("").find("\"pending\""), std::string::npos);
    EXPECT_EQ(cli_takeover_status(w.files, c.cli, kPort).active, active);
    // The same call goes through once the file can be written.
    w.targeted.target.clear();
    EXPECT_TRUE((c.release ? disable_cli_takeover(w.files, c.cli, kPort)
                           : enable_cli_takeover(w.files, c.cli, kPort))
                    .ok());
    EXPECT_EQ(cli_takeover_status(w.files, c.cli, kPort).active, !c.release);
  }
}

// A process killed between two file writes leaves a half-done change; the next start undoes it.
TEST(CliTakeover, AChangeCutShortIsUndoneAtTheNextStart) {
  struct Case {
    const char* name;
    TakeoverCli cli;
    bool release;
    FileOf killed_at;
  };
  const std::vector<Case> cases = {
      {"pi enable killed before settings.json", TakeoverCli::kPi, false, &World::pi_settings},
      {"codex enable killed before config.toml", TakeoverCli::kCodex, false, &World::codex},
      {"pi release killed before settings.json", TakeoverCli::kPi, true, &World::pi_settings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    write_user_files(w);
    if (c.release) {
      ASSERT_TRUE(enable_cli_takeover(w.files, c.cli, kPort).ok());
    }
    const auto files = w.all_files();
    const auto record = record_in(w, c.cli);
    w.targeted.target = (w.*c.killed_at)();
    w.targeted.kill = true;
    EXPECT_THROW((void)(c.release ? disable_cli_takeover(w.files, c.cli, kPort)
                                  : enable_cli_takeover(w.files, c.cli, kPort)),
                 Killed);
    EXPECT_NE(w.all_files(), files) << "the first file was written";
    EXPECT_NE(content(w.settings())->find("\"pending\""), std::string::npos);

    Restarted next(w);
    restore_cli_takeover(next.files, kPort);
    // Value for value as before; JSON files in takeover's own form, so byte for byte too.
    EXPECT_EQ(w.all_files(), files);
    EXPECT_EQ(cli_takeover_status(next.files, c.cli, kPort).active, c.release);
    EXPECT_EQ(content(w.settings())->find("\"pending\""), std::string::npos);
    EXPECT_EQ(record_in(w, c.cli), record);
  }
}

// ---- The proxy's port -----------------------------------------------------------------------

TEST(CliTakeover, APortChangeMovesEveryTakenOverCliOrNone) {
  {
    SCOPED_TRACE("moved, then released at the new port: no dead URL is left");
    World w;
    write_user_files(w);
    const auto files = w.all_files();
    for (const TakeoverCli cli : kSupported) {
      ASSERT_TRUE(enable_cli_takeover(w.files, cli, kPort).ok());
    }
    ASSERT_TRUE(move_cli_takeover(w.files, kPort, kOtherPort).ok());
    for (const TakeoverCli cli : kSupported) {
      EXPECT_TRUE(cli_takeover_status(w.files, cli, kOtherPort).active);
      EXPECT_FALSE(cli_takeover_status(w.files, cli, kPort).active);
      EXPECT_EQ(record_in(w, cli)->port, kOtherPort);
    }
    EXPECT_NE(content(w.claude())->find("http://127.0.0.1:16000/claude"), std::string::npos);
    for (const TakeoverCli cli : kSupported) {
      ASSERT_TRUE(disable_cli_takeover(w.files, cli, kOtherPort).ok());
    }
    EXPECT_EQ(w.all_files(), files);
  }
  {
    SCOPED_TRACE("one that cannot be moved: every CLI stays on the old port");
    World w;
    write_user_files(w);
    for (const TakeoverCli cli : kSupported) {
      ASSERT_TRUE(enable_cli_takeover(w.files, cli, kPort).ok());
    }
    const auto files = w.all_files();
    w.targeted.target = w.pi_models();
    const auto moved = move_cli_takeover(w.files, kPort, kOtherPort);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message.rfind("write " + w.pi_models().string(), 0), 0u);
    EXPECT_EQ(w.all_files(), files);
    for (const TakeoverCli cli : kSupported) {
      EXPECT_TRUE(cli_takeover_status(w.files, cli, kPort).active);
      EXPECT_EQ(record_in(w, cli)->port, kPort);
    }
  }
  {
    SCOPED_TRACE("CLIs that are not taken over are not touched");
    World w;
    ASSERT_TRUE(enable_cli_takeover(w.files, TakeoverCli::kClaudeCode, kPort).ok());
    ASSERT_TRUE(move_cli_takeover(w.files, kPort, kOtherPort).ok());
    EXPECT_TRUE(cli_takeover_status(w.files, TakeoverCli::kClaudeCode, kOtherPort).active);
    EXPECT_FALSE(fs::exists(w.codex()));
    EXPECT_FALSE(fs::exists(w.pi_models()));
  }
  {
    SCOPED_TRACE("a start on another port moves them too");
    World w;
    write_user_files(w);
    for (const TakeoverCli cli : kSupported) {
      ASSERT_TRUE(enable_cli_takeover(w.files, cli, kPort).ok());
    }
    restore_cli_takeover(Restarted(w).files, kOtherPort);
    for (const TakeoverCli cli : kSupported) {
      EXPECT_TRUE(cli_takeover_status(w.files, cli, kOtherPort).active);
    }
  }
}

// A loopback URL that takeover did not write is never removed, whatever its port.
TEST(CliTakeover, ReleaseRemovesOnlyTheUrlTakeoverWrote) {
  World w;
  write_user_files(w);
  ASSERT_TRUE(enable_cli_takeover(w.files, TakeoverCli::kClaudeCode, kPort).ok());
  std::string text = *content(w.claude());
  const std::string ours = "http://127.0.0.1:15721/claude";
  text.replace(text.find(ours), ours.size(), "http://127.0.0.1:16000/claude");
  write_text(w.claude(), text);
  ASSERT_TRUE(disable_cli_takeover(w.files, TakeoverCli::kClaudeCode, kOtherPort).ok());
  EXPECT_EQ(content(w.claude()),
            "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"sk-ant-users-own\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:16000/claude\",\n"
            "    \"KEEP\": \"x\"\n  },\n  \"model\": \"opus\"\n}");
}

}  // namespace
}  // namespace quilltap::providers::cli_takeover
