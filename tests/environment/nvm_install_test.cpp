// The NVM installation job: already present, winget (failing and succeeding, a fake on PATH),
// the installer download from a loopback server (redirects, 404, unreachable, broken body, a
// temporary folder that cannot take the file) and a run that leaves nvm unfindable.
#include "environment/nvm_install.hpp"

#include <gtest/gtest.h>

#include "fakes/recording_events.hpp"
#include "fakes/setup_sandbox.hpp"
#include "json/value.hpp"
#include "platform/utf8_path.hpp"
#include "support/json_text.hpp"
#include "support/scripted_upstream.hpp"

namespace quilltap::environment {
namespace {

using fakes::RecordingEvents;
using fakes::SetupSandbox;
using testing_support::ScriptedUpstream;
using testing_support::UpstreamReply;

// Flattens the recorded events, in order, into strings that can be compared as a whole sequence. A
// log event gives its line as it stands; an event of another name is taken as the closing one and
// becomes "done ok" or "done " plus its error text, so "error" is read only when "ok" is false.
std::vector<std::string> nvm_lines(const RecordingEvents& events) {
  std::vector<std::string> lines;
  for (const auto& event : events.events()) {
    const auto value = event.value();
    EXPECT_EQ(value["task"], "nvm");
    if (event.name == "env-setup-log") {
      lines.push_back(value["line"].get<std::string>());
    } else {
      lines.push_back(std::string("done ") +
                      (value["ok"].get<bool>() ? "ok" : value["error"].get<std::string>()));
    }
  }
  return lines;
}

// Where the installer puts nvm: the name the job then finds.
std::string nvm_of(const SetupSandbox& box) {
#ifdef _WIN32
  // Tests compare this text exactly with the root the job reports, so the capitals of the
  // extension count.
  return platform::path_to_utf8(box.bin / "nvm.CMD");
#else
  return (box.bin / "nvm").string();
#endif
}

// An "installer" that, run with /S, puts a working nvm into the sandbox's bin folder. On Windows
// a downloaded installer is started as an executable, so there it is tools/fake_installer, told
// through the job's environment what to do.
std::string installer_for(SetupSandbox& box) {
#ifdef _WIN32
  box.environment.set("QUILLTAP_FAKE_INSTALLER_WRITES", nvm_of(box));
  return testing_support::read_text(QUILLTAP_FAKE_INSTALLER);
#else
  const std::string nvm = nvm_of(box);
  // Exits with 9 unless the first argument is /S, so a job that drops the silent switch fails
  // instead of passing. printf expands the escaped line breaks, leaving a two-line script that
  // echoes 1.1.12. chmod is named by its full path and so needs no PATH lookup.
  return "#!/bin/sh\n[ \"$1\" = /S ] || exit 9\necho installing silently\n"
         "printf '#!/bin/sh\\necho 1.1.12\\n' > '" +
         nvm + "'\n/bin/chmod +x '" + nvm + "'\n";
#endif
}

// An "installer" that leaves nothing behind and ends with `code`.
std::string installer_ending(SetupSandbox& box, int code) {
#ifdef _WIN32
  box.environment.set("QUILLTAP_FAKE_INSTALLER_EXIT", std::to_string(code));
  return testing_support::read_text(QUILLTAP_FAKE_INSTALLER);
#else
  (void)box;
  // With code 4 this is a two-line script whose second line is "exit 4". The shell stops there, so
  // bytes appended after it are never run.
  return "#!/bin/sh\nexit " + std::to_string(code) + "\n";
#endif
}

// The port is known only from a constructed server, so the server has to exist before its address
// is put into the host.
std::string url_of(const ScriptedUpstream& server, const std::string& path = "/nvm-setup.exe") {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

TEST(NvmInstallJob, AnNvmAlreadyThereIsReportedWithoutProgressLines) {
  SetupSandbox box;
  const auto nvm = box.program("nvm", "echo 1.1.12\n", {"echo 1.1.12"});
  RecordingEvents events;
  const auto result = nvm_install_job(box.host(), events.sink());
  ASSERT_TRUE(result.ok()) << result.error().message;
  // The whole compact text is compared, so key order and escaping count too. The key is
  // alreadyInstalled here, where a fresh installation reports installed.
  EXPECT_EQ(json::write_compact(result.value()),
            R"({"alreadyInstalled":true,"root":)" + testing_support::json_quoted_path(nvm) + "}");
  EXPECT_EQ(nvm_lines(events), (std::vector<std::string>{"done ok"}));
}

TEST(NvmInstallJob, WithoutWingetTheInstallerIsDownloadedAndRun) {
  SetupSandbox box;
  const std::string installer = installer_for(box);
  // The handler holds the installer by reference, so that string is declared before the server and
  // outlives it. The first request gets a relative Location, which the job has to resolve against
  // the server's own address before the second request fetches the body.
  ScriptedUpstream server([&](const std::string& request) {
    if (request.rfind("GET /latest ", 0) == 0) {
      return testing_support::sized_answer(302, "", {{"Location", "/nvm-setup.exe"}});
    }
    return testing_support::sized_answer(200, installer);
  });
  auto host = box.host();
  host.nvm_installer_url = url_of(server, "/latest");
  RecordingEvents events;
  const auto result = nvm_install_job(host, events.sink());
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(json::write_compact(result.value()),
            R"({"installed":true,"root":)" + testing_support::json_quoted(nvm_of(box)) + "}");
  const auto saved = box.dir / "tmp" / "quilltap-nvm-setup.exe";
  // The download line names the configured address, not the redirect's target. The installer's own
  // output stands between the echoed command and the closing event.
  EXPECT_EQ(nvm_lines(events),
            (std::vector<std::string>{
                "未找到 winget，改用官方安装包…", "下载 NVM 安装包：" + url_of(server, "/latest"),
                "静默安装 NVM（Windows 可能弹出 UAC 授权窗口，请允许）…",
                "$ " + platform::path_to_utf8(saved) + " /S", "installing silently", "done ok"}));
  EXPECT_EQ(testing_support::read_text(saved), installer) << "the installer stays behind";
#ifndef _WIN32
  // owner_all is 0700: the file must be executable to be started, and group and others get no
  // access.
  EXPECT_EQ(std::filesystem::status(saved).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
#endif
}

TEST(NvmInstallJob, AFailingWingetIsLoggedAndTheDownloadFollows) {
  SetupSandbox box;
  const auto args_file = box.dir / "winget-args";
  // A winget that records its arguments, prints one line and fails, given once as a shell body and
  // once as cmd lines. In the cmd line no space stands before the redirection, since echo would
  // write that space to the file and spoil the exact comparison below.
  const std::string winget = platform::path_to_utf8(box.program(
      "winget", "echo \"$@\" > '" + args_file.string() + "'\necho no package found\nexit 1\n",
      {"echo %*> \"" + platform::path_to_utf8(args_file) + "\"", "echo no package found",
       "exit /b 1"}));
  const std::string installer = installer_for(box);
  ScriptedUpstream server(
      [&](const std::string&) { return testing_support::sized_answer(200, installer); });
  auto host = box.host();
  host.nvm_installer_url = url_of(server);
  RecordingEvents events;
  const auto result = nvm_install_job(host, events.sink());
  ASSERT_TRUE(result.ok()) << result.error().message;
  const std::string echo = "$ " + winget +
                           " install -e --id CoreyButler.NVMforWindows --accept-source-agreements "
                           "--accept-package-agreements --disable-interactivity";
  const auto lines = nvm_lines(events);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "尝试通过 winget 安装 NVM（CoreyButler.NVMforWindows）…");
  EXPECT_EQ(lines[1], echo);
  EXPECT_EQ(lines[2], "no package found");
  EXPECT_EQ(lines[3], "winget 安装失败（命令失败（退出码 1）：\n" + echo +
                          "\nno package found），改用官方安装包…");
  EXPECT_EQ(lines[4], "下载 NVM 安装包：" + url_of(server));
#ifdef _WIN32
  const std::string line_end = "\r\n";
#else
  const std::string line_end = "\n";
#endif
  // The echoed log line shows what the job says it ran; this file shows what the program really
  // received.
  EXPECT_EQ(testing_support::read_text(args_file),
            "install -e --id CoreyButler.NVMforWindows --accept-source-agreements "
            "--accept-package-agreements --disable-interactivity" +
                line_end);
}

TEST(NvmInstallJob, AWingetThatInstallsNvmEndsTheJob) {
  SetupSandbox box;
#ifdef _WIN32
  const std::string nvm = platform::path_to_utf8(box.bin / "nvm.CMD");
#else
  const std::string nvm = (box.bin / "nvm").string();
#endif
  // The fake winget puts nvm in place itself, so the job has to look for nvm again after the
  // command succeeds.
  box.program("winget",
              "printf '#!/bin/sh\\necho 1.1.12\\n' > '" + nvm + "'\n/bin/chmod +x '" + nvm +
                  "'\necho Successfully installed\n",
              {"(echo @echo 1.1.12)> \"" + nvm + "\"", "echo Successfully installed"});
  // Any download would meet a 500, and the empty request list below shows that none was tried.
  ScriptedUpstream server(
      [&](const std::string&) { return testing_support::sized_answer(500, ""); });
  auto host = box.host();
  host.nvm_installer_url = url_of(server);
  RecordingEvents events;
  const auto result = nvm_install_job(host, events.sink());
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(json::write_compact(result.value()),
            R"({"installed":true,"root":)" + testing_support::json_quoted(nvm) + "}");
  EXPECT_TRUE(server.requests().empty()) << "nothing is downloaded";
  EXPECT_EQ(nvm_lines(events).back(), "done ok");
}

TEST(NvmInstallJob, DownloadFailuresEndTheJobBeforeAnyInstallerRuns) {
  struct Case {
    const char* name;
    UpstreamReply reply;
    // Only the beginning of the message is compared.
    const char* starts;
  };
  // A refused answer and a broken one have different prefixes. The second reply promises 1000
  // bytes, sends the 10 of the script line and closes the connection.
  const std::vector<Case> cases = {
      {"404", testing_support::sized_answer(404, "missing"), "下载失败：HTTP status 404"},
      {"broken body",
       {{testing_support::raw_response_head(200, {{"Content-Length", "1000"}}) + "#!/bin/sh\n"},
        std::chrono::milliseconds(0),
        UpstreamReply::After::kClose},
       "下载中断："},
  };
  for (const auto& c : cases) {
    SetupSandbox box;
    ScriptedUpstream server([&](const std::string&) { return c.reply; });
    auto host = box.host();
    host.nvm_installer_url = url_of(server);
    RecordingEvents events;
    const auto result = nvm_install_job(host, events.sink());
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message.rfind(c.starts, 0), 0u)
        << c.name << ": " << result.error().message;
    const auto lines = nvm_lines(events);
    EXPECT_EQ(lines.back(), "done " + result.error().message) << c.name;
    // The three are the missing-winget notice, the download line and the closing event. Starting
    // an installer would add at least its notice and the echoed command.
    EXPECT_EQ(lines.size(), 3u) << c.name << ": no installer ran";
  }
  SetupSandbox box;
  auto host = box.host();
  // Nothing is expected to listen on port 1, so the connection itself fails. The empty sink shows
  // that the job also runs without a listener.
  host.nvm_installer_url = "http://127.0.0.1:1/nvm-setup.exe";
  const auto unreachable = nvm_install_job(host, {});
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().message.rfind("下载失败：", 0), 0u) << unreachable.error().message;
  // Plain http is accepted for the loopback servers of these tests, but for another host the
  // address is refused by its scheme.
  host.nvm_installer_url = "http://example.com/nvm-setup.exe";
  EXPECT_EQ(nvm_install_job(host, {}).error().message,
            "下载失败：only https addresses may be fetched: http://example.com/nvm-setup.exe");
}

// The installer download stops one byte past 64 MiB with its own text and removes what it
// wrote; a download that breaks off leaves no partial file either.
TEST(NvmInstallJob, TheInstallerDownloadHasASizeCap) {
  constexpr std::size_t kCap = std::size_t{64} << 20;
  SetupSandbox box;
  // Padding after the program changes nothing of what it does.
  const std::string script = installer_ending(box, 0);
  struct Case {
    const char* name;
    UpstreamReply reply;
    std::string error;
  };
  // The limit is inclusive. Where the script is 17 bytes, 67,108,848 padding bytes make 67,108,865
  // and fail, while one fewer makes exactly 67,108,864; that file is run and the job fails only
  // because no nvm appears. An empty error means that just the prefix is checked.
  const std::vector<Case> cases = {
      {"one byte over",
       testing_support::sized_answer(200, script + std::string(kCap + 1 - script.size(), '#')),
       "下载中断：安装包超过 64 MiB 的大小上限"},
      {"exactly the cap",
       testing_support::sized_answer(200, script + std::string(kCap - script.size(), '#')),
       "NVM 安装程序已执行，但未检测到 NVM_HOME。可能需要重启 QuillTap 让 PATH "
       "生效；也可以手动安装：https://github.com/coreybutler/nvm-windows"},
      {"broken off",
       {{testing_support::raw_response_head(
             200, {{"Content-Length", std::to_string(script.size() + 1000)}}) +
         script},
        std::chrono::milliseconds(0),
        UpstreamReply::After::kClose},
       ""},
  };
  for (const auto& c : cases) {
    const auto target = box.dir / "tmp" / "quilltap-nvm-setup.exe";
    // The sandbox is shared by the cases and the one at the cap leaves its file behind, so the
    // target is cleared to make the existence checks speak of the current run alone.
    std::filesystem::remove(target);
    ScriptedUpstream server([&](const std::string&) { return c.reply; });
    auto host = box.host();
    host.nvm_installer_url = url_of(server);
    const auto result = nvm_install_job(host, {});
    ASSERT_FALSE(result.ok()) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(result.error().message.rfind("下载中断：", 0), 0u) << result.error().message;
      EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
    } else {
      EXPECT_EQ(result.error().message, c.error) << c.name;
      // The file must be gone when the error names the 64 MiB limit, and must remain when the
      // installer was run.
      EXPECT_EQ(std::filesystem::exists(target), c.error.find("64 MiB") == std::string::npos)
          << c.name;
    }
  }
}

TEST(NvmInstallJob, TooManyRedirectsFail) {
  SetupSandbox box;
  // Each answer redirects again, so only the job's own limit ends the chain.
  ScriptedUpstream server([&](const std::string&) {
    return testing_support::sized_answer(302, "", {{"Location", "/again"}});
  });
  auto host = box.host();
  host.nvm_installer_url = url_of(server);
  const auto result = nvm_install_job(host, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "下载失败：too many redirects (more than 5)");
  // The first request plus five followed redirects; the sixth redirect answer is the one that
  // fails.
  EXPECT_EQ(server.requests().size(), 6u);
}

TEST(NvmInstallJob, ATemporaryFolderThatCannotTakeTheFile) {
  SetupSandbox box;
  ScriptedUpstream server(
      [&](const std::string&) { return testing_support::sized_answer(200, "#!/bin/sh\n"); });
  auto host = box.host();
  host.nvm_installer_url = url_of(server);
  // This folder is never created, and the job is expected to report that rather than create it.
  host.temp_folder = [missing = box.dir / "missing"] { return missing; };
  const auto result = nvm_install_job(host, {});
  ASSERT_FALSE(result.ok());
#ifdef _WIN32
  const std::string reason = "Path not found";
#else
  const std::string reason = "No such file or directory";
#endif
  EXPECT_EQ(result.error().message,
            "无法创建临时文件 " +
                platform::path_to_utf8(box.dir / "missing" / "quilltap-nvm-setup.exe") + "：" +
                reason);
}

TEST(NvmInstallJob, AnInstallerThatLeavesNoNvm) {
  SetupSandbox box;
  // Exit code 0 alone is not success: the job must also find nvm afterwards.
  const std::string quiet = installer_ending(box, 0);
  ScriptedUpstream server(
      [&](const std::string&) { return testing_support::sized_answer(200, quiet); });
  auto host = box.host();
  host.nvm_installer_url = url_of(server);
  RecordingEvents events;
  const auto result = nvm_install_job(host, events.sink());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "NVM 安装程序已执行，但未检测到 NVM_HOME。可能需要重启 QuillTap 让 PATH "
            "生效；也可以手动安装：https://github.com/coreybutler/nvm-windows");

  // On Windows this changes the sandbox's environment after the host was made, so the host has to
  // see later changes for the exit code 4 to arrive.
  const std::string failing_installer = installer_ending(box, 4);
  ScriptedUpstream failing(
      [&](const std::string&) { return testing_support::sized_answer(200, failing_installer); });
  host.nvm_installer_url = url_of(failing);
  const auto failed = nvm_install_job(host, {});
  ASSERT_FALSE(failed.ok());
  // The installer printed nothing, so the message ends with the command; output would follow it on
  // a new line, as in the winget failure.
  EXPECT_EQ(failed.error().message,
            "命令失败（退出码 4）：\n$ " +
                platform::path_to_utf8(box.dir / "tmp" / "quilltap-nvm-setup.exe") + " /S");
}

}  // namespace
}  // namespace quilltap::environment
