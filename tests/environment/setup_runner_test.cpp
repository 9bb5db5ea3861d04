// The set-up command runner over real child processes (fake programs in a sandbox): echo lines,
// the output tail of a failure, start failures, lines forwarded while the child
// still runs, the child's PATH and the two events.
#include "environment/setup_runner.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/recording_events.hpp"
#include "fakes/setup_sandbox.hpp"
#include "platform/utf8_path.hpp"
#include "support/wait.hpp"

namespace quilltap::environment {
namespace {

using fakes::RecordingEvents;
using fakes::SetupSandbox;
using testing_support::wait_until;

// Keeps the order of arrival and skips events of other names, so a done event never shifts the
// indexes that the tests use.
std::vector<std::string> log_lines(const RecordingEvents& events) {
  std::vector<std::string> lines;
  for (const auto& event : events.events()) {
    if (event.name == "env-setup-log") {
      lines.push_back(event.value()["line"].get<std::string>());
    }
  }
  return lines;
}

// Payloads are compared as raw text, so key order counts: "error" before "ok" before "task", and
// "line" before "task". A missing error is written as null, not left out.
TEST(SetupEvents, PayloadsKeepTheirKeysInByteOrder) {
  RecordingEvents events;
  emit_setup_log(events.sink(), "cli:pi", "hello");
  emit_setup_done(events.sink(), "cli:pi", false, "broken");
  emit_setup_done(events.sink(), "nvm", true, std::nullopt);
  const std::vector<RecordingEvents::Event> expected = {
      {"env-setup-log", R"({"line":"hello","task":"cli:pi"})"},
      {"env-setup-done", R"({"error":"broken","ok":false,"task":"cli:pi"})"},
      {"env-setup-done", R"({"error":null,"ok":true,"task":"nvm"})"},
  };
  EXPECT_EQ(events.events(), expected);
  // The name goes into the task unchanged, blank included.
  EXPECT_EQ(cli_install_task("Foo Bar"), "cli:Foo Bar");
  EXPECT_EQ(cli_update_task("pi"), "cli-upd:pi");
  // No sink: nothing to call, nothing thrown.
  emit_setup_log({}, "nvm", "x");
  emit_setup_done({}, "nvm", true, std::nullopt);
}

TEST(RunSetupCommand, EchoesEachCommandAndForwardsBothStreams) {
  SetupSandbox box;
  // Three edge cases in one output: the CR before a line feed is cut off, the blank line is not
  // forwarded, and "out two" arrives although no line feed ends it.
  box.program("mixed", "printf 'out one\\r\\n\\r\\nout two'; printf 'err one\\n' >&2\n",
              {"echo out one", "echo.", "echo out two", ">&2 echo err one"});
  box.program("quiet", "exit 0\n", {"exit /b 0"});
  RecordingEvents events;
  const auto host = box.host();
  const auto ran = run_setup_command(host.discovery, "node",
                                     {{"mixed", {"a", "b c"}}, {"quiet", {}}}, events.sink());
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  auto lines = log_lines(events);
  // Two echoed commands and three lines of output.
  ASSERT_EQ(lines.size(), 5u);
  // Arguments are joined by blanks without quotes, so "b c" can't be told from two arguments in
  // the echo.
  EXPECT_EQ(lines[0], "$ mixed a b c");
  // The two streams interleave in arrival order; each keeps its own order.
  std::vector<std::string> output(lines.begin() + 1, lines.begin() + 4);
  // Sorting removes the order between the two streams, which can differ from run to run.
  std::sort(output.begin(), output.end());
  EXPECT_EQ(output, (std::vector<std::string>{"err one", "out one", "out two"}));
  EXPECT_EQ(lines[4], "$ quiet ") << "no arguments leave a trailing blank";
  for (const auto& event : events.events()) {
    EXPECT_EQ(event.value()["task"], "node");
  }
}

TEST(RunSetupCommand, AnEmptyListSucceedsWithoutEvents) {
  SetupSandbox box;
  RecordingEvents events;
  EXPECT_TRUE(run_setup_command(box.host().discovery, "nvm", {}, events.sink()).ok());
  EXPECT_TRUE(events.events().empty());
}

// The tail is made of the texts sent as log lines, echoed commands included, and it is carried on
// from one command to the next.
TEST(RunSetupCommand, FailuresNameTheExitCodeAndTheLastTwelveTexts) {
  SetupSandbox box;
  box.program("first", "echo first said this\n", {"echo first said this"});
  box.program("silent_fail", "exit 1\n", {"exit /b 1"});
  box.program("chatty_fail",
              "i=1; while [ $i -le 50 ]; do echo line $i; i=$((i+1)); done; exit 3\n",
              {"for /l %%i in (1,1,50) do echo line %%i", "exit /b 3"});
  const auto host = box.host();
  {
    RecordingEvents events;
    const auto ran = run_setup_command(host.discovery, "nvm",
                                       {{"first", {}}, {"silent_fail", {"x"}}}, events.sink());
    ASSERT_FALSE(ran.ok());
    // Three texts are fewer than twelve, so the message holds them all, among them those of
    // `first`, which had succeeded.
    EXPECT_EQ(ran.error().message,
              "命令失败（退出码 1）：\n$ first \nfirst said this\n$ silent_fail x");
  }
  {
    RecordingEvents events;
    const auto ran = run_setup_command(host.discovery, "nvm", {{"chatty_fail", {}}, {"first", {}}},
                                       events.sink());
    ASSERT_FALSE(ran.ok());
    std::string expected = "命令失败（退出码 3）：";
    // The last twelve of fifty lines are 39 to 50, as 50 - 12 + 1 = 39. The echoed command is
    // older and drops out.
    for (int i = 39; i <= 50; ++i) {
      expected += "\nline " + std::to_string(i);
    }
    EXPECT_EQ(ran.error().message, expected);
    // Every line went out, and the command after the failing one never ran.
    const auto lines = log_lines(events);
    // One echo and fifty lines. An echo of `first` would have made it 52 and stood last.
    ASSERT_EQ(lines.size(), 51u);
    EXPECT_EQ(lines.back(), "line 50");
  }
}

TEST(RunSetupCommand, AKilledCommandFailsWithTheSignalsExitCode) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so on Windows the lines below are compiled but not run.
  GTEST_SKIP() << "a command killed by a signal (128 + 9): Windows has no signals";
#endif
  SetupSandbox box;
  // `$$` is the shell's own process id, and SIGKILL can't be caught, so the program ends by the
  // signal and not by an exit code of its own.
  box.program("killed", "kill -9 $$\n");
  const auto ran = run_setup_command(box.host().discovery, "nvm", {{"killed", {}}}, {});
  ASSERT_FALSE(ran.ok());
  // A program that printed nothing still leaves its echoed command in the tail.
  EXPECT_EQ(ran.error().message, "命令失败（退出码 137）：\n$ killed ");
}

TEST(RunSetupCommand, AMissingProgramStopsTheList) {
  SetupSandbox box;
  // touch is given by its full path, because the PATH of the sandbox doesn't reach the system's
  // folders.
  box.program("marker", "/usr/bin/touch \"$1\"\n", {"type nul > \"%~1\""});
  RecordingEvents events;
  const auto marker = box.dir / "ran";
  const auto ran = run_setup_command(
      box.host().discovery, "cli:pi",
      {{"no-such-program", {"--flag"}}, {"marker", {platform::path_to_utf8(marker)}}},
      events.sink());
  ASSERT_FALSE(ran.ok());
#ifdef _WIN32
  EXPECT_EQ(ran.error().message, "无法启动 no-such-program：File not found");
#else
  // A failed start has its own message: the program and the system's reason, without an exit code
  // or a tail.
  EXPECT_EQ(ran.error().message, "无法启动 no-such-program：No such file or directory");
#endif
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The command is echoed before the attempt to start it, so the log shows what was tried even
  // when nothing ran.
  EXPECT_EQ(log_lines(events), (std::vector<std::string>{"$ no-such-program --flag"}));
}

TEST(RunSetupCommand, InvalidUtf8IsReplacedAndTheReaderGoesOn) {
  SetupSandbox box;
  // cmd.exe's echo cannot print those bytes: its form types a file that holds them.
  const auto bytes = box.dir / "binary.txt";
  // Octal 377 and 376 are the bytes FF and FE, which occur nowhere in valid UTF-8.
  testing_support::write_text(bytes, "ok\n\377\376 broken\nafter\n");
  box.program("binary", "printf 'ok\\n\\377\\376 broken\\nafter\\n'\n",
              {"type \"" + platform::path_to_utf8(bytes) + "\""});
  RecordingEvents events;
  ASSERT_TRUE(run_setup_command(box.host().discovery, "nvm", {{"binary", {}}}, events.sink()).ok());
  // Each of the two bad bytes becomes its own U+FFFD (EF BF BD in UTF-8). The line "after" shows
  // that reading did not stop there.
  EXPECT_EQ(log_lines(events), (std::vector<std::string>{
                                   "$ binary ", "ok", "\xEF\xBF\xBD\xEF\xBF\xBD broken", "after"}));
}

TEST(RunSetupCommand, LinesGoOutWhileTheCommandStillRuns) {
  SetupSandbox box;
  const std::string release = platform::path_to_utf8(box.dir / "release");
  // The loop has no limit, so the release file must be written on every way through the test, or
  // the job thread never ends.
  box.program(
      "slow",
      "echo started\nwhile [ ! -e '" + release + "' ]; do /bin/sleep 0.05; done\necho finished\n",
      {"echo started", ":wait", "if not exist \"" + release + "\" goto wait", "echo finished"});
  RecordingEvents events;
  const auto host = box.host();
  // The runner blocks until its commands end, so it needs a thread of its own while the test
  // watches the events.
  std::thread job([&] {
    EXPECT_TRUE(run_setup_command(host.discovery, "node", {{"slow", {}}}, events.sink()).ok());
  });
  // Two lines are the echo and "started". The outcome is kept in a variable and checked after the
  // join: an ASSERT here would return with the child still waiting and the thread not joined.
  const bool seen = wait_until([&] { return log_lines(events).size() == 2; },
                               "the first line before the command ends");
  testing_support::write_text(box.dir / "release", "");
  job.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(log_lines(events), (std::vector<std::string>{"$ slow ", "started", "finished"}));
}

TEST(RunSetupCommand, TheChildSeesTheExtraFoldersBeforeTheInheritedPath) {
  SetupSandbox box;
  box.program("show_path", "echo \"$PATH\"\n", {"echo %PATH%"});
  // NVM_HOME and the version folder made below it are what put the two nvm entries into the
  // child's PATH.
  box.environment.set("NVM_HOME", (box.dir / "nvm").string());
  std::filesystem::create_directories(box.dir / "nvm" / "v22.1.0");
  RecordingEvents events;
  ASSERT_TRUE(
      run_setup_command(box.host().discovery, "nvm", {{"show_path", {}}}, events.sink()).ok());
  const std::string home = platform::path_to_utf8(box.dir / "home");
  const std::string nvm = platform::path_to_utf8(box.dir / "nvm");
#ifdef _WIN32
  EXPECT_EQ(log_lines(events).at(1), home + "\\.local\\bin;" + home + "\\scoop\\shims;" + nvm +
                                         "\\v22.1.0;" + nvm + ";" +
                                         platform::path_to_utf8(box.bin));
#else
  EXPECT_EQ(log_lines(events).at(1),
            home + "/.local/bin:" + nvm + "/v22.1.0:" + nvm + ":" + box.bin.string());
#endif
}

TEST(RunSetupCommand, WithoutAPathTheEnvironmentIsLeftAsItIs) {
  SetupSandbox box;
  // The full path is used as the command, since without a PATH there is nowhere to look up a bare
  // name.
  const auto program = platform::path_to_utf8(box.program("show_env", "/usr/bin/env\n", {"set"}));
  box.environment.unset("PATH");
  box.environment.set("MARKER", "kept");
  RecordingEvents events;
  ASSERT_TRUE(run_setup_command(box.host().discovery, "nvm", {{program, {}}}, events.sink()).ok());
  const auto lines = log_lines(events);
  // Shows that the child was given the sandbox's environment; without this the check for PATH
  // could pass on an empty one.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "MARKER=kept"), lines.end());
  for (const auto& line : lines) {
    // rfind with position 0 matches only at the start of the line, so a variable whose name merely
    // ends in PATH is not counted.
    EXPECT_NE(line.rfind("PATH=", 0), 0u) << "no PATH is made up for the child: " << line;
  }
}

// The tail is collected even when no log line can be sent, so the error still holds the echo and
// the output.
TEST(RunSetupCommand, WithoutASinkTheResultIsTheSame) {
  SetupSandbox box;
  box.program("fails", "echo nope; exit 2\n", {"echo nope", "exit /b 2"});
  const auto ran = run_setup_command(box.host().discovery, "nvm", {{"fails", {}}}, {});
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message, "命令失败（退出码 2）：\n$ fails \nnope");
}

}  // namespace
}  // namespace quilltap::environment
