// The environment status: the install-method table and its gate, the version parsers, and the
// status of node, npm, nvm, python and the agents read from fake programs.
#include "environment/environment_status.hpp"

#include <gtest/gtest.h>

#include "fakes/setup_sandbox.hpp"
#include "json/record.hpp"
#include "platform/utf8_path.hpp"
#include "platform/windows/setup_commands.hpp"

namespace quilltap::environment {
namespace {

using fakes::SetupSandbox;

// Checks the pure rules first, then the probes that run programs. The rules are the two version
// parsers, the table of install methods and the reason each method is blocked; they take plain
// values and need no sandbox. The later tests put small scripts into a SetupSandbox, arrange PATH
// or NVM_HOME, and read the tools back through node_status, python_status or
// collect_environment_status. The two halves meet in the Node major number: it is parsed from what
// node prints and then decides which methods are blocked.
TEST(ParseMajorVersion, ReadsTheLeadingDigitsAfterAnyV) {
  // Surrounding spaces and any run of lowercase v are dropped, then digits are read up to the
  // first other character, so "  vv18.2 " gives 18. The number has to fit 32 unsigned bits:
  // 4294967295 is the largest accepted, and a longer number gives no value instead of wrapping
  // round. A capital V or a minus sign leaves no leading digit.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"22.11.0", 22},
      {"v20.1.0", 20},
      {"  vv18.2 ", 18},
      {"21abc", 21},
      {"lts", std::nullopt},
      {"", std::nullopt},
      {"V22", std::nullopt},
      {"99999999999", std::nullopt},
      {"4294967295.1", 4294967295u},
      {"-1", std::nullopt},
  };
  for (const auto& [text, major] : cases) {
    EXPECT_EQ(parse_major_version(text), major) << text;
  }
}

// The returned text is the normalised one, without outer spaces and leading v's, so " v22.11.0 "
// becomes "22.11.0". The number of groups is kept: "22" is not padded.
TEST(ValidateNodeVersion, AcceptsWordsAndOneToThreeNumberGroups) {
  const std::pair<const char*, const char*> accepted[] = {
      {"22", "22"},
      {"22.11", "22.11"},
      {" v22.11.0 ", "22.11.0"},
      {"vvv18", "18"},
      {"lts", "lts"},
      {"latest", "latest"},
      // Unicode decimal digits count as digits (Arabic-Indic two two).
      {"\xD9\xA2\xD9\xA2", "\xD9\xA2\xD9\xA2"},
  };
  for (const auto& [input, normalised] : accepted) {
    auto valid = validate_node_version(input);
    ASSERT_TRUE(valid.ok()) << input;
    EXPECT_EQ(valid.value(), normalised);
  }
  // The words are case-sensitive, a fourth group or an empty one is refused, and a lone "v" leaves
  // nothing to check.
  for (const char* input : {"LTS", "22.11.0.1", "22.", "", "  ", "22.x", "v", "1 2"}) {
    auto valid = validate_node_version(input);
    ASSERT_FALSE(valid.ok()) << input;
    // The message quotes the input exactly as given, before trimming, so two spaces in give two
    // spaces at the end of the message.
    EXPECT_EQ(valid.error().message, std::string("无效的 Node 版本号：") + input);
  }
}

TEST(InstallMethods, TheTableGatesEachRowOnItsPrerequisites) {
  struct Case {
    const char* agent;
    // No value stands for a machine without a usable Node.js, which is reported as "node" and not
    // as "node-version".
    std::optional<std::uint32_t> major;
    std::vector<std::pair<std::string, std::optional<std::string>>> methods;  // id, blocked
  };
  // The same Node 20 is enough for codex but too old for claude-code's npm row, so the minimum
  // belongs to the row and not to the whole table. The native row is open in each claude-code case
  // because it needs no Node.js, and an unknown agent gets an empty list.
  const Case cases[] = {
      {"claude-code", 20, {{"native", std::nullopt}, {"npm", "node-version"}}},
      {"claude-code", 22, {{"native", std::nullopt}, {"npm", std::nullopt}}},
      {"claude-code", std::nullopt, {{"native", std::nullopt}, {"npm", "node"}}},
      {"codex", 20, {{"npm", std::nullopt}}},
      {"opencode", 16, {{"npm", std::nullopt}}},
      {"opencode", 14, {{"npm", "node-version"}}},
      {"opencode", std::nullopt, {{"npm", "node"}}},
      // Pi needs Node.js 22.19 or newer, so Node 20 is refused up front.
      {"pi", 20, {{"npm", "node-version"}}},
      {"pi", 22, {{"npm", std::nullopt}}},
      {"unknown", 22, {}},
  };
  for (const auto& c : cases) {
    const auto methods = install_methods_for(c.agent, c.major, false);
    std::vector<std::pair<std::string, std::optional<std::string>>> got;
    for (const auto& method : methods) {
      got.emplace_back(method.id, method.blocked);
    }
    // The 0 only labels a failure for the cases without a major; it is not passed to the code
    // under test.
    EXPECT_EQ(got, c.methods) << c.agent << " " << c.major.value_or(0);
  }
  const auto claude = install_methods_for("claude-code", 22, false);
  EXPECT_EQ(
      json::write_compact(claude.at(0)),
      R"({"id":"native","needsNode":false,"minNodeMajor":0,"needsPython":false,)"
      R"("blocked":null,"display":"irm https://claude.ai/install.ps1 | iex","recommended":true})");
  // The text shown to the user must equal what the Windows helper builds from the same URL, so the
  // two cannot drift apart.
  EXPECT_EQ(claude.at(0).display,
            platform::windows::install_script_command(kClaudeInstallScriptUrl));
  // With Node 22 both rows are open, yet only the native one is recommended.
  EXPECT_FALSE(claude.at(1).recommended);
  EXPECT_EQ(install_methods_for("pi", 22, false).at(0).display,
            "npm install -g @earendil-works/pi-coding-agent");
}

// A row can fail several prerequisites but carries a single reason. The order is Node.js missing,
// then Node.js too old, then Python missing.
TEST(InstallMethods, TheFirstRuleThatAppliesGivesTheReason) {
  // Row a needs Node 18 and Python, row b needs Python only, and row c needs nothing and so can
  // never be blocked.
  const InstallMethod rows[] = {
      {"a", "a", 18, true, true, false},
      {"b", "b", 0, false, true, false},
      {"c", "c", 0, false, false, false},
  };
  const auto blocked = [&](std::optional<std::uint32_t> major, bool python) {
    std::vector<std::optional<std::string>> out;
    for (const auto& method : evaluate_install_methods(rows, major, python)) {
      out.push_back(method.blocked);
    }
    return out;
  };
  using V = std::vector<std::optional<std::string>>;
  // Row a moves through the reasons as the machine improves: without Node.js it says "node", with
  // 16 "node-version", with 18 "python", and with Python as well nothing. Row b says "python"
  // until Python is there, whatever the Node version.
  EXPECT_EQ(blocked(std::nullopt, false), (V{"node", "python", std::nullopt}));
  EXPECT_EQ(blocked(16, false), (V{"node-version", "python", std::nullopt}));
  EXPECT_EQ(blocked(18, false), (V{"python", "python", std::nullopt}));
  EXPECT_EQ(blocked(18, true), (V{std::nullopt, std::nullopt, std::nullopt}));
}

TEST(CmdInvocation, PutsSlashCBeforeTheArguments) {
  const auto call = platform::windows::cmd_invocation({"npm", "install", "-g", "opencode-ai"});
  EXPECT_EQ(call.program, "cmd");
  EXPECT_EQ(call.args, (std::vector<std::string>{"/C", "npm", "install", "-g", "opencode-ai"}));
}

TEST(EnvironmentStatus, ReadsEveryToolFromFakePrograms) {
  SetupSandbox box;
  // The folder is spelled in capitals on purpose: the source is still expected to be "nvm",
  // although NVM_HOME is not set here.
  const auto nvm_node = box.dir / "NVM" / "v21.7.3";
  const auto node =
      testing_support::write_program(nvm_node / "node", "echo v21.7.3\n", {"echo v21.7.3"});
#ifdef _WIN32
  const char separator = ';';
#else
  const char separator = ':';
#endif
  // The order matters: WindowsApps comes before the sandbox's bin, so a plain first match on PATH
  // would reach its python before python3.
  box.environment.set("PATH", platform::path_to_utf8(nvm_node) + separator +
                                  platform::path_to_utf8(box.dir / "WindowsApps") + separator +
                                  platform::path_to_utf8(box.bin));
  // This one prints a perfectly good version, yet the status below must name python3 from bin. On
  // Windows this folder holds the store's app aliases, which may not be a real Python.
  testing_support::write_program(box.dir / "WindowsApps" / "python", "echo Python 3.12.0\n",
                                 {"echo Python 3.12.0"});
  const auto python3 = box.program("python3", "echo Python 3.11.2\n", {"echo Python 3.11.2"});
  const auto npm = box.program("npm", "if [ \"$1\" = --version ]; then echo 10.9.2; fi\n",
                               {"if \"%~1\"==\"--version\" echo 10.9.2"});
  // nvm is asked with "version", without dashes, unlike npm; any other argument prints nothing.
  const auto nvm = box.program("nvm", "if [ \"$1\" = version ]; then echo 1.1.12; fi\n",
                               {"if \"%~1\"==\"version\" echo 1.1.12"});
  box.program("opencode", "echo 1.4.2\n", {"echo 1.4.2"});
  // This version goes to stderr, so the probe has to read that stream too, and the "codex-cli"
  // prefix must not end up in the version.
  box.program("codex", "echo codex-cli 0.46.0 >&2\n", {">&2 echo codex-cli 0.46.0"});

  const auto status = collect_environment_status(box.host());
  // The major is 21, just below the first compatible one, so the tool counts as installed but not
  // compatible.
  EXPECT_EQ(status.node, (records::NodeToolStatus{true, "21.7.3", platform::path_to_utf8(node), 21,
                                                  false, "nvm"}));
  EXPECT_EQ(status.npm, (records::ToolStatus{true, "10.9.2", platform::path_to_utf8(npm)}));
  EXPECT_EQ(status.python, (records::ToolStatus{true, "3.11.2", platform::path_to_utf8(python3)}));
  // The last field is the NVM root, which stays empty because nvm was found through PATH and
  // NVM_HOME is unset.
  EXPECT_EQ(status.nvm,
            (records::NvmToolStatus{true, "1.1.12", platform::path_to_utf8(nvm), std::nullopt}));
  ASSERT_EQ(status.agents.size(), 4u);
  EXPECT_EQ(status.agents[0].id, "opencode");
  EXPECT_TRUE(status.agents[0].installed);
  EXPECT_EQ(status.agents[0].version, "1.4.2");
  EXPECT_EQ(status.agents[1].id, "claude-code");
  EXPECT_FALSE(status.agents[1].installed);
  EXPECT_EQ(status.agents[1].methods.size(), 2u) << "methods are listed for missing agents too";
  // Index 1 is the npm row; it wants Node 22 and this machine has 21.
  EXPECT_EQ(status.agents[1].methods[1].blocked, "node-version");
  EXPECT_EQ(status.agents[2].version, "0.46.0");
  EXPECT_EQ(status.agents[3].methods.at(0).blocked, "node-version");
  EXPECT_EQ(records::write_environment_status(status).substr(0, 9), R"({"node":{)");
}

TEST(EnvironmentStatus, NodeStatusCases) {
  struct Case {
    const char* prints;
    std::optional<std::uint32_t> major;
    bool compatible;
  };
  // A node that prints nothing or nonsense still counts as installed, because the program exists;
  // it only has no major and so is not compatible.
  const Case cases[] = {{"echo v22.0.0", 22, true},
                        {"echo v21.7.3", 21, false},
                        {"exit 0", std::nullopt, false},
                        {"echo weird", std::nullopt, false}};
  for (const auto& c : cases) {
    SetupSandbox box;
    // Each line reads the same to cmd.exe.
    box.program("node", std::string(c.prints) + "\n", {c.prints});
    const auto node = node_status(box.host().discovery);
    EXPECT_TRUE(node.installed) << c.prints;
    EXPECT_EQ(node.major, c.major) << c.prints;
    EXPECT_EQ(node.compatible, c.compatible) << c.prints;
    EXPECT_EQ(node.source, "system") << c.prints;
  }
  SetupSandbox none;
  // Without a node the whole record equals a default-constructed one, with no field half filled.
  EXPECT_EQ(node_status(none.host().discovery), records::NodeToolStatus{});
  const auto methods =
      install_methods_for("opencode", node_status(none.host().discovery).major, false);
  EXPECT_EQ(methods.at(0).blocked, "node");
}

// Python is treated more strictly than node: a program that prints no version does not count as
// installed. The search goes on, so the python3 added later to the same sandbox is found although
// the silent python is still there.
TEST(EnvironmentStatus, PythonWithoutAVersionIsSkipped) {
  SetupSandbox box;
  box.program("python", "exit 0\n", {"exit /b 0"});
  EXPECT_FALSE(python_status(box.host().discovery).installed);
  box.program("python3", "echo Python 3.9.1\n", {"echo Python 3.9.1"});
  EXPECT_EQ(python_status(box.host().discovery).version, "3.9.1");
}

TEST(EnvironmentStatus, NvmFoundOnlyUnderItsRootHasNoVersion) {
  SetupSandbox box;
  const auto root = box.dir / "nvm-root";
  // The file is plain text and cannot be run, so the version must stay empty while its path and
  // root are still reported.
  testing_support::write_text(root / "nvm", "not a program\n");
  box.environment.set("NVM_HOME", root.string());
  const auto status = collect_environment_status(box.host());
  EXPECT_EQ(status.nvm,
            (records::NvmToolStatus{true, std::nullopt, (root / "nvm").string(), root.string()}));
  SetupSandbox missing;
  missing.environment.set("NVM_HOME", (missing.dir / "elsewhere").string());
  // The configured root is reported even though the folder does not exist, and only the installed
  // flag tells the two cases apart.
  EXPECT_EQ(collect_environment_status(missing.host()).nvm,
            (records::NvmToolStatus{false, std::nullopt, std::nullopt,
                                    (missing.dir / "elsewhere").string()}));
}

}  // namespace
}  // namespace quilltap::environment
