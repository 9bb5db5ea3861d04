// Installing and updating the agent CLIs against fake npm, node, powershell and claude programs:
// the checks before any command, the commands each method runs, detection afterwards, and the
// Windows forms of the commands.
#include "environment/cli_install.hpp"

#include <gtest/gtest.h>

#include "fakes/recording_events.hpp"
#include "fakes/setup_sandbox.hpp"
#include "json/record.hpp"
#include "platform/environment.hpp"
#include "platform/utf8_path.hpp"
#include "support/json_text.hpp"

namespace quilltap::environment {
namespace {

using fakes::RecordingEvents;
using fakes::SetupSandbox;

std::vector<std::string> lines_of(const RecordingEvents& events, const std::string& task) {
  std::vector<std::string> lines;
  for (const auto& event : events.events()) {
    const auto value = event.value();
    EXPECT_EQ(value["task"], task);
    if (event.name == "env-setup-log") {
      lines.push_back(value["line"].get<std::string>());
    } else {
      lines.push_back(std::string("done ") +
                      (value["ok"].get<bool>() ? "ok" : value["error"].get<std::string>()));
    }
  }
  return lines;
}

// The line a setup command is logged as: on Windows npm runs through the command interpreter.
std::string command_line(const std::string& npm_arguments) {
#ifdef _WIN32
  return "$ cmd /C npm " + npm_arguments;
#else
  return "$ npm " + npm_arguments;
#endif
}

// A file the fakes wrote line by line, with LF line ends (batch scripts write CRLF).
std::string lines_written(const std::filesystem::path& path) {
  std::string text = testing_support::read_text(path);
  std::erase(text, '\r');
  return text;
}

// A sandbox with node at `node_version` and an npm whose global prefix is prefix/: `npm install
// -g <package>` records its arguments and, for opencode-ai, puts an opencode where the agent
// search looks under that prefix (prefix/bin; on Windows prefix\node_modules\.bin\opencode.cmd).
struct NpmSandbox {
  // Must stay the first member: prefix, npm_args and opencode are initialised from it in
  // declaration order.
  SetupSandbox box;
  std::filesystem::path prefix = box.dir / "prefix";
  std::filesystem::path npm_args = box.dir / "npm-args";
  // Set by the constructor, so a test can delete this one program to get a machine without Node.js
  // while npm stays in place.
  std::filesystem::path node;
#ifdef _WIN32
  std::filesystem::path opencode = prefix / "node_modules" / ".bin" / "opencode.cmd";
#else
  std::filesystem::path opencode = prefix / "bin" / "opencode";
#endif

#ifdef _WIN32
  explicit NpmSandbox(const std::string& node_version = "v22.11.0") {
    // The command interpreter that runs npm is found through PATH.
    const auto root = platform::process_environment().get("SystemRoot").value_or("C:\\windows");
    // The sandbox's bin comes before system32, so the fake programs win over installed ones of the
    // same name.
    box.environment.set("PATH", platform::path_to_utf8(box.bin) + ";" + root + "\\system32");
    box.environment.set("SystemRoot", root);
    node = box.program("node", "", {"@echo off", "echo " + node_version});
    const std::string prefix_text = platform::path_to_utf8(prefix);
    const std::string bin_text = platform::path_to_utf8(opencode.parent_path());
    // One redirection per written line: Wine's cmd.exe sends only the first command of a
    // parenthesised group into the file.
    box.program("npm", "",
                {"@echo off",
                 "if \"%1 %2 %3\"==\"config get prefix\" (echo " + prefix_text + "& exit /b 0)",
                 "echo %*>>\"" + platform::path_to_utf8(npm_args) + "\"",
                 "if defined NPM_EXIT (>&2 echo npm ERR! code E404& exit /b %NPM_EXIT%)",
                 "if not defined OPENCODE_VERSION set OPENCODE_VERSION=1.2.3", "set \"package=%3\"",
                 "if \"%package:~0,11%\"==\"opencode-ai\" (",
                 "  if not exist \"" + bin_text + "\" mkdir \"" + bin_text + "\"",
                 "  >\"" + platform::path_to_utf8(opencode) + "\" echo @echo off",
                 "  >>\"" + platform::path_to_utf8(opencode) + "\" echo echo %OPENCODE_VERSION%",
                 ")", "echo added 1 package in 2s"});
  }
#else
  explicit NpmSandbox(const std::string& node_version = "v22.11.0") {
    node = box.bin / "node";
    box.program("node", "echo " + node_version + "\n");
    // The prefix query exits before the recording line, so npm-args lists the other calls only,
    // and a call that NPM_EXIT makes fail is still recorded. The pattern opencode-ai* also covers
    // opencode-ai@latest. OPENCODE_VERSION, or 1.2.3 when it is unset or empty, is written into
    // the new script as fixed text: changing the variable later has no effect until npm installs
    // again. mkdir and chmod are called by full path so that they do not depend on the sandbox's
    // PATH.
    box.program("npm", R"(if [ "$1 $2 $3" = "config get prefix" ]; then echo ')" + prefix.string() +
                           R"('; exit 0; fi
echo "$@" >> ')" + npm_args.string() +
                           R"('
[ -n "$NPM_EXIT" ] && { echo "npm ERR! code E404" >&2; exit "$NPM_EXIT"; }
case "$3" in
  opencode-ai*) /bin/mkdir -p ')" +
                           prefix.string() + R"(/bin'
    printf '#!/bin/sh\necho %s\n' "${OPENCODE_VERSION:-1.2.3}" > ')" +
                           prefix.string() + R"(/bin/opencode'
    /bin/chmod +x ')" + prefix.string() +
                           R"(/bin/opencode' ;;
esac
echo "added 1 package in 2s"
)");
  }
#endif
};

// Each case breaks one precondition and must end in an error whose only event is the final one,
// without even the line that announces a start.
TEST(CliInstallJob, ChecksComeBeforeAnyCommand) {
  struct Case {
    const char* node;  // node's version, or nullptr for no node
    const char* agent;
    const char* method;
    std::string error;
  };
  // The agent and the method are rejected by name although Node 22 would satisfy either. The
  // version rows compare the major number, 18 or 20 against 22, while the message quotes the full
  // version without its leading v.
  const Case cases[] = {
      {"v22.1.0", "foo", "npm", "unknown agent: foo"},
      {"v22.1.0", "codex", "native", "unknown install method: native"},
      {"v18.19.1", "pi", "npm", "Node 版本过旧（当前 18.19.1，该方式需要 ≥ 22）"},
      {"v20.10.0", "claude-code", "npm", "Node 版本过旧（当前 20.10.0，该方式需要 ≥ 22）"},
      {nullptr, "opencode", "npm", "Node.js 未安装：请先在上方通过 NVM 安装 Node"},
  };
  for (const auto& c : cases) {
    // A std::string must not be built from a null pointer, so a missing node is first written with
    // an empty version and then deleted below.
    NpmSandbox npm(c.node ? c.node : "");
    if (!c.node) {
      std::filesystem::remove(npm.node);
    }
    RecordingEvents events;
    const auto result = cli_install_job(npm.box.host(), c.agent, c.method, events.sink());
    ASSERT_FALSE(result.ok()) << c.agent;
    EXPECT_EQ(result.error().message, c.error);
    // Comparing the whole list also proves that nothing was logged before the error.
    EXPECT_EQ(lines_of(events, std::string("cli:") + c.agent),
              (std::vector<std::string>{"done " + c.error}));
    // The fake creates this file at its first recorded call, so its absence means that no install
    // was tried. A prefix query would leave no trace here.
    EXPECT_FALSE(std::filesystem::exists(npm.npm_args)) << c.agent << ": npm never ran";
  }
}

// The fake npm writes opencode under prefix/ and not into the sandbox's bin, so success depends on
// the search after the install looking there.
TEST(CliInstallJob, NpmInstallsAndTheAgentIsFoundInThePrefix) {
  NpmSandbox npm;
  RecordingEvents events;
  const auto result = cli_install_job(npm.box.host(), "opencode", "npm", events.sink());
  ASSERT_TRUE(result.ok()) << result.error().message;
  // The order is the announcement, the command, the command's own output, the summary and the
  // final event. The 1.2.3 in the summary comes from running the new program, so detection has to
  // happen before that line is sent.
  EXPECT_EQ(
      lines_of(events, "cli:opencode"),
      (std::vector<std::string>{"开始安装 OpenCode（npm）…", command_line("install -g opencode-ai"),
                                "added 1 package in 2s", "OpenCode 安装完成 ✓ 1.2.3", "done ok"}));
  // The record is compared as one text, which fixes the member order as well as the values. The
  // path is quoted as JSON because a Windows path contains backslashes that need escaping.
  EXPECT_EQ(json::write_compact(result.value()),
            R"({"id":"opencode","name":"OpenCode","installed":true,"version":"1.2.3","path":)" +
                testing_support::json_quoted_path(npm.opencode) +
                R"(,"methods":[{"id":"npm","needsNode":true,"minNodeMajor":16,"needsPython":false,)"
                R"("blocked":null,"display":"npm install -g opencode-ai","recommended":true}]})");
}

TEST(CliInstallJob, FailuresAfterTheCommandStarted) {
  {
    NpmSandbox npm;
    // Any non-empty value makes the fake npm write its error to stderr and leave with that code
    // after it has recorded the call.
    npm.box.environment.set("NPM_EXIT", "1");
    // An empty sink is passed, so the job has to work with nobody listening.
    const auto result = cli_install_job(npm.box.host(), "codex", "npm", {});
    ASSERT_FALSE(result.ok());
    // The message is built from the exit code, the command as it would be logged, and what the
    // command wrote to stderr.
    EXPECT_EQ(result.error().message, "命令失败（退出码 1）：\n" +
                                          command_line("install -g @openai/codex") +
                                          "\nnpm ERR! code E404");
  }
  {
    // npm succeeds but puts codex nowhere the search looks.
    NpmSandbox npm;
    RecordingEvents events;
    const auto result = cli_install_job(npm.box.host(), "codex", "npm", events.sink());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message,
              "安装命令已执行完成，但未检测到 codex。请尝试「重新检测」；若仍未识别，可能需要重启 "
              "QuillTap 让 PATH 生效");
    // The final event and the returned error carry the same text, so a listener learns as much as
    // the caller.
    EXPECT_EQ(lines_of(events, "cli:codex").back(), "done " + result.error().message);
  }
}

// The fake powershell notes its arguments and then creates a claude program in the sandbox's bin.
// The job can therefore succeed only if it ran the command first and searched for the agent
// afterwards.
TEST(CliInstallJob, ClaudeNativeRunsTheVendorScriptThroughPowerShell) {
  NpmSandbox npm;
  std::filesystem::remove(npm.node);  // the native method needs no Node.js
  const auto args = npm.box.dir / "powershell-args";
#ifdef _WIN32
  // The batch form records the command line it was given: the script's text stays one quoted
  // argument, its pipe inside the quotes.
  const std::string claude = platform::path_to_utf8(npm.box.bin / "claude.CMD");
  npm.box.program(
      "powershell", "",
      {"@echo off", "echo %*>>\"" + platform::path_to_utf8(args) + "\"",
       ">\"" + claude + "\" echo @echo off", ">>\"" + claude + "\" echo echo 2.1.29 Claude Code"});
  const std::string given =
      "-NoProfile -ExecutionPolicy Bypass -Command \"irm https://claude.ai/install.ps1 | iex\"\n";
#else
  const std::string claude = (npm.box.bin / "claude").string();
  // Writing one argument per line makes the argument boundaries visible: the whole script text,
  // pipe included, has to arrive as the fifth argument and not be split at its spaces.
  npm.box.program("powershell", "for a in \"$@\"; do echo \"$a\" >> '" + args.string() +
                                    "'; done\nprintf '#!/bin/sh\\necho 2.1.29 Claude Code\\n' > '" +
                                    claude + "'\n/bin/chmod +x '" + claude + "'\n");
  const std::string given =
      "-NoProfile\n-ExecutionPolicy\nBypass\n-Command\nirm https://claude.ai/install.ps1 | iex\n";
#endif
  RecordingEvents events;
  const auto result = cli_install_job(npm.box.host(), "claude-code", "native", events.sink());
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(lines_written(args), given);
  // The program prints "2.1.29 Claude Code"; only the number is kept.
  EXPECT_EQ(result->version, "2.1.29");
  EXPECT_EQ(result->path, claude);
  EXPECT_EQ(lines_of(events, "cli:claude-code").front(), "开始安装 Claude Code（native）…");

  // Without PowerShell (this machine) the method reports that it cannot start.
  NpmSandbox bare;
#ifdef _WIN32
  // PATH is cut down to the sandbox's bin, which in this second sandbox holds node and npm but no
  // powershell.
  bare.box.environment.set("PATH", platform::path_to_utf8(bare.box.bin));
  const std::string not_found = "File not found";
#else
  const std::string not_found = "No such file or directory";
#endif
  const auto missing = cli_install_job(bare.box.host(), "claude-code", "native", {});
  ASSERT_FALSE(missing.ok());
  // The tail of the message is the operating system's own wording for a missing file, hence the
  // two variants above.
  EXPECT_EQ(missing.error().message, "无法启动 powershell：" + not_found);
}

TEST(CliUpdateJob, UpdatesThroughNpmOrClaudeItself) {
  {
    NpmSandbox npm;
    RecordingEvents events;
    // The sandbox starts with node and npm only, so opencode is not there to be updated.
    const auto missing = cli_update_job(npm.box.host(), "opencode", events.sink());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "OpenCode 未安装，请先安装后再更新");
    // The one event is the final one: no start line is sent for an agent that is not installed.
    EXPECT_EQ(lines_of(events, "cli-upd:opencode").size(), 1u);
    EXPECT_EQ(cli_update_job(npm.box.host(), "nope", {}).error().message, "unknown agent: nope");
  }
  {
    NpmSandbox npm;
    ASSERT_TRUE(cli_install_job(npm.box.host(), "opencode", "npm", {}).ok());
    // The opencode already installed keeps printing 1.2.3, which the job reads as the current
    // version. The variable takes effect when the update makes npm write the program again, and
    // the second probe then gives 1.3.0.
    npm.box.environment.set("OPENCODE_VERSION", "1.3.0");
    RecordingEvents events;
    const auto updated = cli_update_job(npm.box.host(), "opencode", events.sink());
    ASSERT_TRUE(updated.ok()) << updated.error().message;
    EXPECT_EQ(updated->version, "1.3.0");
    // The file is appended to, so it shows the setup's install first and then the update, which
    // asks for @latest explicitly.
    EXPECT_EQ(lines_written(npm.npm_args),
              "install -g opencode-ai\ninstall -g opencode-ai@latest\n");
    EXPECT_EQ(lines_of(events, "cli-upd:opencode"),
              (std::vector<std::string>{
                  "开始更新 OpenCode（当前 1.2.3）…", command_line("install -g opencode-ai@latest"),
                  "added 1 package in 2s", "OpenCode 更新完成 ✓ 1.2.3 → 1.3.0", "done ok"}));
  }
  {
    NpmSandbox npm;
    const auto args = npm.box.dir / "claude-args";
    // `--version` prints 2.1.0 until the update has run, then nothing.
    npm.box.program(
        "claude",
        "[ \"$1\" = --version ] && { [ -e '" + args.string() +
            "' ] && exit 0; echo 2.1.0; exit 0; }\necho \"$@\" > '" + args.string() +
            "'\necho Updated\n",
        {"@echo off", "if not \"%1\"==\"--version\" goto update",
         "if exist \"" + platform::path_to_utf8(args) + "\" exit /b 0", "echo 2.1.0", "exit /b 0",
         ":update", "echo %*>\"" + platform::path_to_utf8(args) + "\"", "echo Updated"});
    RecordingEvents events;
    const auto updated = cli_update_job(npm.box.host(), "claude-code", events.sink());
    ASSERT_TRUE(updated.ok()) << updated.error().message;
    // claude was started with the single argument "update", so this agent is updated by its own
    // command and not by an npm install.
    EXPECT_EQ(lines_written(args), "update\n");
    // A version that cannot be read afterwards does not turn a successful update into a failure;
    // the field stays empty and the summary line shows "?" in its place.
    EXPECT_EQ(updated->version, std::nullopt) << "a probe that prints nothing after the update";
    const auto lines = lines_of(events, "cli-upd:claude-code");
    // The last entry is the final event, so the summary is the one before it.
    EXPECT_EQ(lines.at(lines.size() - 2), "Claude Code 更新完成 ✓ 2.1.0 → ?");
    EXPECT_EQ(updated->methods.size(), 2u);
  }
}

TEST(InstallCommand, WindowsRunsNpmAndClaudeThroughTheCommandInterpreter) {
  SetupSandbox box;
  auto machine = box.host().discovery.machine();
  // Only this copy of the machine description is changed, so the Windows commands can be checked
  // on any platform while box.host() keeps the local form.
  machine.flavour = agents::agent_discovery::PathFlavour::windows;
  const auto windows = make_setup_host(agents::agent_discovery::AgentDiscovery(machine));
  // npm on Windows is a batch file, which has to be run by the command interpreter.
  EXPECT_EQ(
      install_command(windows, "pi", "npm"),
      (SetupCommand{"cmd", {"/C", "npm", "install", "-g", "@earendil-works/pi-coding-agent"}}));
#ifndef _WIN32
  // This machine's own form (on Windows it is the form above).
  EXPECT_EQ(install_command(box.host(), "pi", "npm"),
            (SetupCommand{"npm", {"install", "-g", "@earendil-works/pi-coding-agent"}}));
#endif
  // The PowerShell command is the same for both path flavours and is not wrapped in cmd, as the
  // two checks below show.
  const SetupCommand native{"powershell",
                            {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                             "irm https://claude.ai/install.ps1 | iex"}};
  EXPECT_EQ(install_command(windows, "claude-code", "native"), native);
  EXPECT_EQ(install_command(box.host(), "claude-code", "native"), native);
  // The package name cannot be derived from the agent id: claude-code and codex live under npm
  // scopes. An unknown id gives no value instead of an error.
  EXPECT_EQ(npm_package_of("claude-code"), "@anthropic-ai/claude-code");
  EXPECT_EQ(npm_package_of("codex"), "@openai/codex");
  EXPECT_EQ(npm_package_of("other"), std::nullopt);
}

}  // namespace
}  // namespace quilltap::environment
