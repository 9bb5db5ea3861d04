// Installing and updating the agent CLIs against fake npm, node, powershell and claude programs:
// the checks before any command, the commands each method runs, detection afterwards, and the
// Windows forms of the commands.
#include "environment/cli_install.hpp"

#include <gtest/gtest.h>

#include "fakes/recording_events.hpp"
#include "fakes/setup_sandbox.hpp"
#include "json/record.hpp"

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

// A sandbox with node at `node_version` and an npm whose global prefix is prefix/: `npm install
// -g <package>` records its arguments and, for opencode-ai, puts an opencode into prefix/bin.
struct NpmSandbox {
  SetupSandbox box;
  std::filesystem::path prefix = box.dir / "prefix";
  std::filesystem::path npm_args = box.dir / "npm-args";

  explicit NpmSandbox(const std::string& node_version = "v22.11.0") {
    box.program("node", "echo " + node_version + "\n");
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
};

TEST(CliInstallJob, ChecksComeBeforeAnyCommand) {
  struct Case {
    const char* node;  // node's version, or nullptr for no node
    const char* agent;
    const char* method;
    std::string error;
  };
  const Case cases[] = {
      {"v22.1.0", "foo", "npm", "unknown agent: foo"},
      {"v22.1.0", "codex", "native", "unknown install method: native"},
      {"v18.19.1", "pi", "npm", "Node 版本过旧（当前 18.19.1，该方式需要 ≥ 22）"},
      {"v20.10.0", "claude-code", "npm", "Node 版本过旧（当前 20.10.0，该方式需要 ≥ 22）"},
      {nullptr, "opencode", "npm", "Node.js 未安装：请先在上方通过 NVM 安装 Node"},
  };
  for (const auto& c : cases) {
    NpmSandbox npm(c.node ? c.node : "");
    if (!c.node) {
      std::filesystem::remove(npm.box.bin / "node");
    }
    RecordingEvents events;
    const auto result = cli_install_job(npm.box.host(), c.agent, c.method, events.sink());
    ASSERT_FALSE(result.ok()) << c.agent;
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(lines_of(events, std::string("cli:") + c.agent),
              (std::vector<std::string>{"done " + c.error}));
    EXPECT_FALSE(std::filesystem::exists(npm.npm_args)) << c.agent << ": npm never ran";
  }
}

TEST(CliInstallJob, NpmInstallsAndTheAgentIsFoundInThePrefix) {
  NpmSandbox npm;
  RecordingEvents events;
  const auto result = cli_install_job(npm.box.host(), "opencode", "npm", events.sink());
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(
      lines_of(events, "cli:opencode"),
      (std::vector<std::string>{"开始安装 OpenCode（npm）…", "$ npm install -g opencode-ai",
                                "added 1 package in 2s", "OpenCode 安装完成 ✓ 1.2.3", "done ok"}));
  EXPECT_EQ(
      json::write_compact(result.value()),
      R"({"id":"opencode","name":"OpenCode","installed":true,"version":"1.2.3","path":")" +
          (npm.prefix / "bin" / "opencode").string() +
          R"(","methods":[{"id":"npm","needsNode":true,"minNodeMajor":16,"needsPython":false,)"
          R"("blocked":null,"display":"npm install -g opencode-ai","recommended":true}]})");
}

TEST(CliInstallJob, FailuresAfterTheCommandStarted) {
  {
    NpmSandbox npm;
    npm.box.environment.set("NPM_EXIT", "1");
    const auto result = cli_install_job(npm.box.host(), "codex", "npm", {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message,
              "命令失败（退出码 1）：\n$ npm install -g @openai/codex\nnpm ERR! code E404");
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
    EXPECT_EQ(lines_of(events, "cli:codex").back(), "done " + result.error().message);
  }
}

TEST(CliInstallJob, ClaudeNativeRunsTheVendorScriptThroughPowerShell) {
  NpmSandbox npm;
  std::filesystem::remove(npm.box.bin / "node");  // the native method needs no Node.js
  const auto args = npm.box.dir / "powershell-args";
  const std::string claude = (npm.box.bin / "claude").string();
  npm.box.program("powershell", "for a in \"$@\"; do echo \"$a\" >> '" + args.string() +
                                    "'; done\nprintf '#!/bin/sh\\necho 2.1.29 Claude Code\\n' > '" +
                                    claude + "'\n/bin/chmod +x '" + claude + "'\n");
  RecordingEvents events;
  const auto result = cli_install_job(npm.box.host(), "claude-code", "native", events.sink());
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(
      testing_support::read_text(args),
      "-NoProfile\n-ExecutionPolicy\nBypass\n-Command\nirm https://claude.ai/install.ps1 | iex\n");
  EXPECT_EQ(result->version, "2.1.29");
  EXPECT_EQ(result->path, claude);
  EXPECT_EQ(lines_of(events, "cli:claude-code").front(), "开始安装 Claude Code（native）…");

  // Without PowerShell (this machine) the method reports that it cannot start.
  NpmSandbox bare;
  const auto missing = cli_install_job(bare.box.host(), "claude-code", "native", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "无法启动 powershell：No such file or directory");
}

TEST(CliUpdateJob, UpdatesThroughNpmOrClaudeItself) {
  {
    NpmSandbox npm;
    RecordingEvents events;
    const auto missing = cli_update_job(npm.box.host(), "opencode", events.sink());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "OpenCode 未安装，请先安装后再更新");
    EXPECT_EQ(lines_of(events, "cli-upd:opencode").size(), 1u);
    EXPECT_EQ(cli_update_job(npm.box.host(), "nope", {}).error().message, "unknown agent: nope");
  }
  {
    NpmSandbox npm;
    ASSERT_TRUE(cli_install_job(npm.box.host(), "opencode", "npm", {}).ok());
    npm.box.environment.set("OPENCODE_VERSION", "1.3.0");
    RecordingEvents events;
    const auto updated = cli_update_job(npm.box.host(), "opencode", events.sink());
    ASSERT_TRUE(updated.ok()) << updated.error().message;
    EXPECT_EQ(updated->version, "1.3.0");
    EXPECT_EQ(testing_support::read_text(npm.npm_args),
              "install -g opencode-ai\ninstall -g opencode-ai@latest\n");
    EXPECT_EQ(lines_of(events, "cli-upd:opencode"),
              (std::vector<std::string>{
                  "开始更新 OpenCode（当前 1.2.3）…", "$ npm install -g opencode-ai@latest",
                  "added 1 package in 2s", "OpenCode 更新完成 ✓ 1.2.3 → 1.3.0", "done ok"}));
  }
  {
    NpmSandbox npm;
    const auto args = npm.box.dir / "claude-args";
    npm.box.program("claude", "[ \"$1\" = --version ] && { [ -e '" + args.string() +
                                  "' ] && exit 0; echo 2.1.0; exit 0; }\necho \"$@\" > '" +
                                  args.string() + "'\necho Updated\n");
    RecordingEvents events;
    const auto updated = cli_update_job(npm.box.host(), "claude-code", events.sink());
    ASSERT_TRUE(updated.ok()) << updated.error().message;
    EXPECT_EQ(testing_support::read_text(args), "update\n");
    EXPECT_EQ(updated->version, std::nullopt) << "a probe that prints nothing after the update";
    const auto lines = lines_of(events, "cli-upd:claude-code");
    EXPECT_EQ(lines.at(lines.size() - 2), "Claude Code 更新完成 ✓ 2.1.0 → ?");
    EXPECT_EQ(updated->methods.size(), 2u);
  }
}

TEST(InstallCommand, WindowsRunsNpmAndClaudeThroughTheCommandInterpreter) {
  SetupSandbox box;
  auto machine = box.host().discovery.machine();
  machine.flavour = agents::agent_discovery::PathFlavour::windows;
  const auto windows = make_setup_host(agents::agent_discovery::AgentDiscovery(machine));
  EXPECT_EQ(
      install_command(windows, "pi", "npm"),
      (SetupCommand{"cmd", {"/C", "npm", "install", "-g", "@earendil-works/pi-coding-agent"}}));
  EXPECT_EQ(install_command(box.host(), "pi", "npm"),
            (SetupCommand{"npm", {"install", "-g", "@earendil-works/pi-coding-agent"}}));
  const SetupCommand native{"powershell",
                            {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                             "irm https://claude.ai/install.ps1 | iex"}};
  EXPECT_EQ(install_command(windows, "claude-code", "native"), native);
  EXPECT_EQ(install_command(box.host(), "claude-code", "native"), native);
  EXPECT_EQ(npm_package_of("claude-code"), "@anthropic-ai/claude-code");
  EXPECT_EQ(npm_package_of("codex"), "@openai/codex");
  EXPECT_EQ(npm_package_of("other"), std::nullopt);
}

}  // namespace
}  // namespace quilltap::environment
