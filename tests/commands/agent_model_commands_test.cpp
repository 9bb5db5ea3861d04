// The agent model and working-folder commands and the folder browsing commands through the
// dispatcher, over the fixture configurations of the four agents in a temporary home folder.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <sstream>

#include "commands/command_harness.hpp"
#include "fakes/agent_config_home.hpp"
#include "log/log.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::commands {
namespace {

namespace fs = std::filesystem;
using testing_support::CommandHarness;

// A text as a JSON string (a Windows path's backslashes escaped).
std::string json_text(const std::string& text) { return json::write_compact(json::Value(text)); }

// Builds the argument object by joining text. `more` is raw JSON members without a leading comma,
// so agent_args("pi", "\"modelId\":\"m\"") gives {"agentId":"pi","modelId":"m"}. The agent id goes
// in unescaped and must hold no quote or backslash.
std::string agent_args(const std::string& agent, const std::string& more = "") {
  return R"({"agentId":")" + agent + "\"" + (more.empty() ? "" : "," + more) + "}";
}

// The harness member is built before the constructor body runs, so its home folder exists when the
// fixture is copied. The copy goes to the parent of that folder, and the tests then find `.pi` and
// `.codex` under `h.home`.
class AgentModelCommands : public ::testing::Test {
 protected:
  AgentModelCommands() { fakes::copy_agent_config_fixture(h.home.parent_path()); }
  CommandHarness h;
};

TEST_F(AgentModelCommands, ModelsReplyIsSortedKeyJsonOfTheScan) {
  // The expected version is the stamp of settings.json, a bar, then the stamp of models.json. It
  // is taken from the copied files, so the literal below does not depend on their state on one
  // machine.
  const std::string version = fakes::fixture_stamp(h.home / ".pi/agent/settings.json") + "|" +
                              fakes::fixture_stamp(h.home / ".pi/agent/models.json");
  // The reply is compared as whole text, so key order and spacing count too. Model k2 is listed
  // under both aaa and kimi and is active in both, and a provider without a base URL leaves the
  // key out instead of giving null.
  EXPECT_EQ(h.ok("get_agent_models", agent_args("pi")),
            R"({"activeModelId":"k2","agentId":"pi","configVersion":")" + version +
                R"(","preferredModelId":null,"preferredProviderId":null,)"
                R"("preferredStillValid":false,"providers":[{"id":"aaa","models":[)"
                R"({"available":true,"id":"k2","isActive":true,"isDefault":false,"name":"k2"}],)"
                R"("name":"aaa"},{"baseURL":"https://api.moonshot.cn/anthropic","id":"kimi",)"
                R"("models":[{"available":true,"id":"k1","isActive":false,"isDefault":false,)"
                R"("name":"k1"},{"available":true,"id":"k2","isActive":true,"isDefault":false,)"
                R"("name":"Kimi K2"}],"name":"kimi"}]})");
  // Ids are matched exactly: another case, a leading blank, an empty id and an unlisted name all
  // get the same answer.
  for (const char* wrong : {"Codex", " codex", "", "claude"}) {
    EXPECT_EQ(h.err("get_agent_models", agent_args(wrong)), "unknown agent") << wrong;
  }
}

TEST_F(AgentModelCommands, PreferredStillValidByModelAndProvider) {
  struct Case {
    const char* what;
    std::optional<std::string> model;
    std::optional<std::string> provider;
    bool still_valid;
    // Counted over all providers, because the mark goes by model id alone: k2 stands under aaa and
    // kimi and gives 2, k1 stands only under kimi and gives 1.
    int defaults;  // models marked isDefault
  };
  // The stored provider narrows `still_valid` but not the default marks. With k1 stored under aaa
  // the pair does not exist, so the choice is no longer valid, yet the k1 under kimi is still
  // marked and the count stays 1.
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, false, 0},
      {"model under any provider", "k2", std::nullopt, true, 2},
      {"model under the stored provider", "k1", "kimi", true, 1},
      {"model only under another provider", "k1", "aaa", false, 1},
      {"first k2 is under aaa, the search goes on to kimi", "k2", "kimi", true, 2},
      {"unknown model", "zz", std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written straight to the preferences, past the command, so that only the reading side is
    // tested. Each round replaces the choice of the round before.
    EXPECT_TRUE(h.api().model_prefs->set_preferred_model("pi", c.model, c.provider));
    const auto reply = json::parse_value(h.ok("get_agent_models", agent_args("pi"))).value();
    EXPECT_EQ(reply["preferredStillValid"], c.still_valid);
    // A default-made JSON value is null, which is what the reply holds when no model is stored.
    EXPECT_EQ(reply["preferredModelId"], c.model ? json::Value(*c.model) : json::Value());
    int defaults = 0;
    for (const auto& provider : reply["providers"]) {
      for (const auto& model : provider["models"]) {
        defaults += model["isDefault"].get<bool>() ? 1 : 0;
      }
    }
    EXPECT_EQ(defaults, c.defaults);
  }
  // An agent whose files are missing: no providers, so never still valid.
  fs::remove_all(h.home / ".codex");
  EXPECT_TRUE(
      h.api().model_prefs->set_preferred_model("codex", std::string("gpt-5"), std::nullopt));
  // The preference outlives the files: gpt-5 is still reported with no providers to match it, and
  // the version becomes a single dash.
  EXPECT_EQ(h.ok("get_agent_models", agent_args("codex")),
            R"({"activeModelId":null,"agentId":"codex","configVersion":"-",)"
            R"("preferredModelId":"gpt-5","preferredProviderId":null,"preferredStillValid":false,)"
            R"("providers":[]})");
}

TEST_F(AgentModelCommands, SetDefaultModelStoresUnderTheUntrimmedId) {
  std::ostringstream text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
  // From here log lines go to `text`, at info level for the `quilltap_lib` target, so the wording
  // can be checked below.
  log::init(log::Filter::parse("quilltap_lib=info"), sink);
  // An id of blanks counts as empty, though an id with blanks round it is kept as sent.
  EXPECT_EQ(h.err("set_default_model", agent_args("   ", R"("modelId":"m")")), "agentId is empty");
  EXPECT_EQ(h.ok("set_default_model", agent_args(" codex ", R"("modelId":"m","providerId":"p")")),
            "null");
  // An empty model id is accepted but stores no choice: the provider sent with it is not kept
  // either, as the check on pi below shows.
  EXPECT_EQ(h.ok("set_default_model", agent_args("pi", R"("modelId":"","providerId":"p")")),
            "null");
  // The sink holds a reference to the local `text`, so the logger must go back to stderr before
  // the test ends, or a later log line would write to a destroyed stream.
  log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  EXPECT_EQ(h.api().model_prefs->preferred_model(" codex "), "m");
  EXPECT_EQ(h.api().model_prefs->preferred_provider(" codex "), "p");
  EXPECT_EQ(h.api().model_prefs->preferred_model("codex"), std::nullopt);
  EXPECT_EQ(h.api().model_prefs->preferred_provider("pi"), std::nullopt);
  EXPECT_NE(text.str().find(R"(Default model for ' codex ' set to Some("m") (provider Some("p")))"),
            std::string::npos)
      << text.str();
  // The log line gives the values as they were sent, so the empty id appears as Some("") although
  // it leaves pi with no preferred provider.
  EXPECT_NE(text.str().find(R"(Default model for 'pi' set to Some("") (provider Some("p")))"),
            std::string::npos)
      << text.str();
  EXPECT_TRUE(h.events().empty());
}

TEST_F(AgentModelCommands, WorkdirIsValidatedAndStoredInDisplayForm) {
  const fs::path project = h.home / "project";
  fs::create_directories(project);
  const std::string file = (h.home / "file.txt").string();
  testing_support::write_text(file, "x");
  EXPECT_EQ(h.ok("get_agent_workdir", agent_args("codex")), "null");

  std::ostringstream text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
  log::init(log::Filter::parse("quilltap_lib=info"), sink);
  // Every id is accepted, opencode included; the path is trimmed and made canonical.
  const std::string sent = "  " + (h.home / "project" / ".." / "project").string() + "/  ";
  // The path sent is `<home>/project/../project/` with two blanks on either side. Both the reply
  // and the stored value are `<home>/project`.
  EXPECT_EQ(h.ok("set_agent_workdir", agent_args("opencode", R"("path":)" + json_text(sent))),
            json::write_compact(json::Value(project.string())));
  log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  EXPECT_EQ(h.ok("get_agent_workdir", agent_args("opencode")),
            json::write_compact(json::Value(project.string())));
  EXPECT_NE(text.str().find("Workdir for 'opencode' set to " + project.string()), std::string::npos)
      << text.str();

  struct Refused {
    // Already quoted and escaped, so it can be put straight after `"path":` when the arguments are
    // built.
    std::string path;  // JSON text
    const char* code;
  };
  // The last literal passes through two levels of escaping: C++ turns it into the JSON text
  // "\\\\server\\share", and the JSON reader turns that into \\server\share. It has a code of its
  // own, apart from a file or a missing folder.
  const Refused refused[] = {{json_text(file), "path-invalid"},
                             {json_text((h.home / "missing").string()), "path-invalid"},
                             {"\"\\\\\\\\server\\\\share\"", "unc-not-allowed"}};
  for (const auto& r : refused) {
    EXPECT_EQ(h.err("set_agent_workdir", agent_args("opencode", R"("path":)" + r.path)),
              "invalid workdir (" + std::string(r.code) + ")")
        << r.path;
  }
  // The refused calls left the folder stored earlier as it was.
  EXPECT_EQ(h.api().workdir_prefs->preferred_workdir("opencode"), project.string());
  // The three forms are null, blanks and no `path` member at all.
  for (const char* clear : {R"("path":null)", R"("path":"   ")", ""}) {
    // Stored anew in each round, since the round before cleared it; otherwise the later forms
    // would have nothing to clear.
    EXPECT_TRUE(h.api().workdir_prefs->set_preferred_workdir("opencode", project.string()));
    EXPECT_EQ(h.ok("set_agent_workdir", agent_args("opencode", clear)), "null") << clear;
    EXPECT_EQ(h.api().workdir_prefs->preferred_workdir("opencode"), std::nullopt);
  }
}

TEST(FolderCommands, RootsAndTheFirstPageOfVisibleFolders) {
  CommandHarness h;
#ifdef _WIN32
  // The system's drives, the harness's home folder.
  std::string drives;
  for (const auto& drive : h.folder_system->drive_roots()) {
    drives += (drives.empty() ? "" : ",") + json_text(drive);
  }
  EXPECT_EQ(h.ok("browse_roots", R"({"ignored":true})"),
            R"({"platform":"windows","pathSeparator":"\\","homeDir":)" +
                json_text(h.home.string()) + R"(,"drives":[)" + drives + "]}");
#else
  EXPECT_EQ(h.ok("browse_roots", R"({"ignored":true})"),
            R"({"platform":"windows","pathSeparator":"/","homeDir":")" + h.home.string() +
                R"(","drives":["/"]})");
#endif
  // Five folders more than one page holds, so the listing has to be cut.
  for (int i = 0; i < 205; ++i) {
    // Pads to three digits: 7 becomes 1007, then "007". With equal widths the order by name is
    // also the order by number, which makes d000 the first entry.
    const std::string digits = std::to_string(1000 + i).substr(1);
    fs::create_directory(h.home / ("d" + digits));
  }
  fs::create_directory(h.home / ".hidden");
  // No path, null and blanks all list the home folder.
  for (const char* args : {"{}", R"({"path":null})", R"({"path":""})", R"({"path":"  "})"}) {
    const auto listing = json::parse_value(h.ok("browse_folder", args)).value();
    EXPECT_EQ(listing["path"], h.home.string()) << args;
    // Stops the test on a wrong size, since the next check indexes the first entry.
    ASSERT_EQ(listing["entries"].size(), 200u) << args;
    EXPECT_EQ(listing["entries"][0]["name"], "d000");
    EXPECT_EQ(listing["truncated"], true);
    // The cursor is text, not a number, and equals the count of entries already given.
    EXPECT_EQ(listing["nextCursor"], "200");
  }
  const std::string file = (h.home / "f.txt").string();
  testing_support::write_text(file, "x");
  EXPECT_EQ(h.err("browse_folder", json::write_compact(json::Value{{"path", file}})),
            "browse failed (path-invalid)");
  // The JSON text decodes to \\srv\x, which is refused with its own code and not as an invalid
  // path.
  EXPECT_EQ(h.err("browse_folder", R"({"path":"\\\\srv\\x"})"), "browse failed (unc-not-allowed)");
  // A wrong type fails while the arguments are decoded, so the message has the decoder's form and
  // not the "browse failed" one.
  EXPECT_EQ(
      h.err("browse_folder", R"({"path":5})"),
      "invalid args `path` for command `browse_folder`: invalid type: integer `5`, expected a "
      "string");
}

}  // namespace
}  // namespace quilltap::commands
