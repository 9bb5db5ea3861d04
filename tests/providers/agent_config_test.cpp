/*
 * Runs scan_agent_config over files in a temporary home and mostly compares each scan as one line
 * of text made by text_of. The agents keep their settings in different formats, JSON or, for
 * codex, TOML read line by line, but their scans fill the same structure of providers, models,
 * active model and version. The last two tests call the helpers directly: scan_toml_lines, and the
 * functions that turn scanned providers and models into JSON lists.
 */
#include "providers/agent_config.hpp"

#include <gtest/gtest.h>

#include "fakes/agent_config_home.hpp"
#include "json/writer.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::providers::agent_config {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_text;

// A compact, comparable text of a scan.
std::string text_of(const AgentConfigScan& scan) {
  // "-" stands for no active model. A model prints as id=name, with "*" if active and "!" if
  // unavailable, so "glm-4=GLM 4*" is active and available. The active id at the front and the
  // star come from separate fields and need not agree.
  std::string out = scan.agent_id + " active=" + scan.active_model_id.value_or("-") + " |";
  for (const auto& p : scan.providers) {
    out += " " + p.id + "(" + p.name + (p.base_url ? " @" + *p.base_url : "") + ":";
    for (const auto& m : p.models) {
      out += " " + m.id + "=" + m.name + (m.is_active ? "*" : "") + (m.available ? "" : "!");
    }
    out += ")";
  }
  return out;
}

TEST(AgentConfigScan, TheFourAgentsFromTheirFixtureFiles) {
  TempDir dir;
  const auto folders = fakes::copy_agent_config_fixture(dir.path());
  const auto home = *folders.home;
  const auto& appdata = *folders.appdata;
  struct Case {
    const char* agent;
    std::string scan;
    std::string version;
  };
  // config_version holds one stamp for each candidate path in a fixed order, joined by "|". Agent
  // ids are matched exactly: "Codex" is unknown, as is the empty id, and both give an empty scan
  // that keeps the id and has an empty version.
  const Case cases[] = {
      // Only the home candidate is read, both are stamped; the top-level "model" plays no part.
      {"opencode",
       "opencode active=m | alpha(alpha: m=M) beta(beta:) zeta(Zeta @https://z.example/v1: "
       "a=a b=B model)",
       fakes::fixture_stamp(home / ".config/opencode/opencode.json") + "|" +
           fakes::fixture_stamp(appdata / "opencode/opencode.json")},
      // The byte-order mark is dropped; sonnet and opus name one model, active through opus.
      {"claude-code",
       "claude-code active=glm-4 | claude-proxy(Claude Proxy (https://proxy.example) "
       "@https://proxy.example: glm-4=GLM 4* glm-air=glm-air)",
       fakes::fixture_stamp(home / ".claude/settings.json")},
      {"codex",
       "codex active=gpt-5 | deepseek(DeepSeek @https://api.deepseek.com/v1: gpt-5=gpt-5*)",
       fakes::fixture_stamp(home / ".codex/config.toml")},
      // Provider names are the keys; the default model is active under every provider.
      {"pi",
       "pi active=k2 | aaa(aaa: k2=k2*) kimi(kimi @https://api.moonshot.cn/anthropic: k1=k1 "
       "k2=Kimi K2*)",
       fakes::fixture_stamp(home / ".pi/agent/settings.json") + "|" +
           fakes::fixture_stamp(home / ".pi/agent/models.json")},
      {"Codex", "Codex active=- |", ""},
      {"", " active=- |", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const auto scan = scan_agent_config(c.agent, folders);
    EXPECT_EQ(text_of(scan), c.scan);
    EXPECT_EQ(scan.config_version, c.version);
  }
}

TEST(AgentConfigScan, MissingFilesGiveEmptyScansAndDashes) {
  TempDir dir;
  const ConfigFolders none{dir.path(), std::nullopt};
  const ConfigFolders with_appdata{dir.path(), dir.path() / "appdata"};
  struct Case {
    const char* agent;
    ConfigFolders folders;
    const char* version;
  };
  // A dash stands for a candidate file that does not exist, while a folder that is not set gives
  // no candidate at all: opencode has one dash without appdata and two with it, and pi without a
  // home has an empty version.
  const Case cases[] = {{"claude-code", none, "-"},
                        {"codex", none, "-"},
                        {"pi", none, "-|-"},
                        {"opencode", none, "-"},
                        {"opencode", with_appdata, "-|-"},
                        {"pi", ConfigFolders{}, ""}};
  for (const auto& c : cases) {
    const auto scan = scan_agent_config(c.agent, c.folders);
    EXPECT_TRUE(scan.providers.empty()) << c.agent;
    EXPECT_EQ(scan.active_model_id, std::nullopt) << c.agent;
    EXPECT_EQ(scan.config_version, c.version) << c.agent;
  }
  // Pi needs settings.json: models.json alone gives nothing, but is stamped.
  write_text(dir / ".pi/agent/models.json", R"({"providers":{"p":{"models":[{"id":"m"}]}}})");
  const auto pi = scan_agent_config("pi", none);
  EXPECT_TRUE(pi.providers.empty());
  EXPECT_TRUE(pi.config_version.starts_with("-|")) << pi.config_version;
  EXPECT_NE(pi.config_version, "-|-");
}

TEST(AgentConfigScan, ClaudeAndOpenCodeEdgeCases) {
  struct Case {
    const char* what;
    const char* agent;
    const char* file;
    const char* text;
    std::string scan;
  };
  // Some rows show the active id and the star parting: with "claude-x" as the model, or none set
  // and only fable given, the active id is still o or f, yet no model is starred. For opencode the
  // active id comes from the first provider by key: alpha has no models, so the result is "-"
  // although zeta has two. For codex, a lone section serves as the provider when model_provider is
  // absent, and a named provider without a section is still listed.
  const Case cases[] = {
      {"base URL alone", "claude-code", ".claude/settings.json",
       R"({"env":{"ANTHROPIC_BASE_URL":"http://b"}})",
       "claude-code active=- | claude-proxy(Claude Proxy (http://b) @http://b:)"},
      {"no env", "claude-code", ".claude/settings.json", R"({"model":"opus"})",
       "claude-code active=- |"},
      {"full model id as the model", "claude-code", ".claude/settings.json",
       R"({"model":"claude-x","env":{"ANTHROPIC_DEFAULT_OPUS_MODEL":"o","ANTHROPIC_DEFAULT_HAIKU_MODEL":"h"}})",
       "claude-code active=o | claude-proxy(Anthropic: o=o h=h)"},
      {"fable only, default alias", "claude-code", ".claude/settings.json",
       R"({"env":{"ANTHROPIC_DEFAULT_FABLE_MODEL":"f","ANTHROPIC_DEFAULT_FABLE_MODEL_NAME":"F"}})",
       "claude-code active=f | claude-proxy(Anthropic: f=F)"},
      {"fable chosen", "claude-code", ".claude/settings.json",
       R"({"model":"fable","env":{"ANTHROPIC_DEFAULT_FABLE_MODEL":"f"}})",
       "claude-code active=f | claude-proxy(Anthropic: f=f*)"},
      {"not JSON", "claude-code", ".claude/settings.json", "{", "claude-code active=- |"},
      {"first provider without models", "opencode", ".config/opencode/opencode.json",
       R"({"provider":{"zeta":{"models":{"b":{},"a":{}}},"alpha":{}}})",
       "opencode active=- | alpha(alpha:) zeta(zeta: a=a b=b)"},
      {"provider not an object", "opencode", ".config/opencode/opencode.json",
       R"({"provider":[1]})", "opencode active=- |"},
      {"codex without model_provider", "codex", ".codex/config.toml",
       "model = \"m\"\n[model_providers.custom]\nbase_url = \"http://c\"\n",
       "codex active=m | custom(custom @http://c: m=m*)"},
      {"codex without model", "codex", ".codex/config.toml", "model_provider = \"x\"\n",
       "codex active=- | x(x:)"},
      {"pi without defaultModel", "pi", ".pi/agent/settings.json", R"({})",
       "pi active=- | aaa(aaa: k2=k2) kimi(kimi @https://api.moonshot.cn/anthropic: k1=k1 k2=Kimi "
       "K2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The whole fixture is copied before one file is replaced, so the rest still counts: the pi
    // row gets its providers from the fixture's models.json.
    const auto folders = fakes::copy_agent_config_fixture(dir.path());
    write_text(*folders.home / c.file, c.text);
    EXPECT_EQ(text_of(scan_agent_config(c.agent, folders)), c.scan);
  }
}

TEST(AgentConfigScan, TheVersionMovesWithAWriteAndStaysOtherwise) {
  TempDir dir;
  const auto folders = fakes::copy_agent_config_fixture(dir.path());
  const auto before = scan_agent_config("codex", folders).config_version;
  // Two scans of an untouched file must agree, or a caller comparing versions would see changes
  // that never happened.
  EXPECT_EQ(scan_agent_config("codex", folders).config_version, before);
  write_text(*folders.home / ".codex/config.toml", "model = \"other\"\n");
  EXPECT_NE(scan_agent_config("codex", folders).config_version, before);
  fs::remove(*folders.home / ".codex/config.toml");
  EXPECT_EQ(scan_agent_config("codex", folders).config_version, "-");
}

TEST(ScanTomlLines, ReadsLinesNotToml) {
  // The text mixes both line endings and ends without one. "novalue" is skipped for want of an
  // equals sign and "[broken" for want of its closing bracket, so k2 stays in the section before
  // it. "[]" leads back to the top level, where the later a replaces "x".
  const auto lines = scan_toml_lines(
      "  # comment\r\n"
      "a = \"x\"\r\n"
      "quoted = '\"single\"'\n"
      "commented = \"v\" # note\n"
      "many = \"\"\"both\"\"\"\n"
      "novalue\n"
      "[ spaced ]\n"
      "k = 1\n"
      "[broken\n"
      "k2 = 2\n"
      "[]\n"
      "a = later\n"
      "[\"quoted.name\"]\n"
      "q = 3");
  // Double quotes are stripped from the two ends of a value, however many there are. The commented
  // line ends in its note, so just the opening quote goes; the quoted value has single quotes at
  // its ends, so nothing is removed.
  EXPECT_EQ(lines.top, (std::map<std::string, std::string>{{"a", "later"},
                                                           {"commented", "v\" # note"},
                                                           {"many", "both"},
                                                           {"quoted", "'\"single\"'"}}));
  // Section names are kept as written between the brackets, spaces and quotes included, and a dot
  // does not nest.
  EXPECT_EQ(lines.sections.at(" spaced "),
            (std::map<std::string, std::string>{{"k", "1"}, {"k2", "2"}}));
  EXPECT_EQ(lines.sections.at("\"quoted.name\""), (std::map<std::string, std::string>{{"q", "3"}}));
}

TEST(ModelListItems, MarksTheDefaultUnderEveryProviderAndLeavesOutMissingUrls) {
  const std::vector<ScannedProvider> providers = {
      {"p1", "P1", {{"m", "M", true, true}, {"n", "N", true, false}}, std::nullopt},
      {"p2", "P2", {{"m", "M2", true, false}}, std::string("https://p2")}};
  // isDefault compares the id alone, so m is marked under both providers, while isActive follows
  // each scanned model. p1 has no base URL and so no baseURL key, rather than a null.
  EXPECT_EQ(
      json::write_compact(provider_list_items(providers, std::string("m"))),
      R"([{"id":"p1","models":[{"available":true,"id":"m","isActive":true,"isDefault":true,)"
      R"("name":"M"},{"available":true,"id":"n","isActive":false,"isDefault":false,"name":"N"}],)"
      R"("name":"P1"},{"baseURL":"https://p2","id":"p2","models":[{"available":true,"id":"m",)"
      R"("isActive":false,"isDefault":true,"name":"M2"}],"name":"P2"}])");
  // Without a default model isDefault is still written, as false.
  EXPECT_EQ(json::write_compact(model_list_items(providers[0].models, std::nullopt)),
            R"([{"available":true,"id":"m","isActive":true,"isDefault":false,"name":"M"},)"
            R"({"available":true,"id":"n","isActive":false,"isDefault":false,"name":"N"}])");
}

}  // namespace
}  // namespace quilltap::providers::agent_config
