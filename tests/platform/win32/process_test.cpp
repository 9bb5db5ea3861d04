#include "platform/process.hpp"

// The Win32 headers in the order they need each other.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/environment.hpp"
#include "platform/utf8_path.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::platform {
namespace {

using testing_support::TempDir;

std::string system_folder() {
  wchar_t folder[MAX_PATH] = {};
  const UINT size = ::GetSystemDirectoryW(folder, MAX_PATH);
  return path_to_utf8(std::filesystem::path(std::wstring(folder, size)));
}

std::string cmd() { return system_folder() + "\\cmd.exe"; }

// Everything a child printed, read to the end of both streams, and how it ended.
CapturedOutput run_child(const ProcessSpec& spec) {
  auto out = run_and_capture(real_process_launcher(), spec, std::chrono::seconds(30));
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
  return out.ok() ? out.value() : CapturedOutput{};
}

// A batch script in `dir`, lines ended by CR LF as cmd.exe reads them.
std::filesystem::path write_script(const TempDir& dir, const std::string& name,
                                   const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line + "\r\n";
  }
  const auto path = dir.path() / path_from_utf8(name);
  testing_support::write_text(path, text);
  return path;
}

TEST(Win32Process, RunsAProgramWithBothStreamsAndItsExitCode) {
  const auto out = run_child({cmd(), {"/d", "/c", "echo out& echo err 1>&2& exit /b 3"}, {}, {}});
  EXPECT_EQ(out.standard_output, "out\r\n");
  EXPECT_EQ(out.standard_error, "err \r\n");
  ASSERT_TRUE(out.status.has_value());
  EXPECT_EQ(out.status->code, std::optional<int>(3));
  EXPECT_FALSE(out.timed_out);
}

TEST(Win32Process, StandardInputIsTheNullDevice) {
  // `more` copies its input: from NUL there is none, and it does not wait for a console.
  const auto out = run_child({cmd(), {"/d", "/c", "more"}, {}, {}});
  EXPECT_EQ(out.standard_output, "");
  ASSERT_TRUE(out.status.has_value());
  EXPECT_EQ(out.status->code, std::optional<int>(0));
}

TEST(Win32Process, BatchScriptGetsEachArgumentWholeAndRunsNothingElse) {
  TempDir dir;
  // As npm's shims pass them on: each argument as it arrived, quotes and all.
  const auto script = write_script(dir, "agent shim.cmd", {"@echo off", "echo [%1] [%2] [%3]"});
  const auto out =
      run_child({path_to_utf8(script), {"two words", "a&echo INJECTED", "plain"}, {}, {}});
  EXPECT_EQ(out.standard_output, "[\"two words\"] [\"a&echo INJECTED\"] [plain]\r\n");
  ASSERT_TRUE(out.status.has_value());
  EXPECT_EQ(out.status->code, std::optional<int>(0));
}

TEST(Win32Process, BareNameIsFoundOnTheChildsPathWhateverTheNamesCase) {
  TempDir dir;
  write_script(dir, "fake-agent.cmd", {"@echo off", "echo agent %1 in %CD%"});
  std::filesystem::create_directories(dir / "work");
  // The block names it "Path", as Windows does; the search must still use it.
  std::map<std::string, std::string> environment{
      {"Path", path_to_utf8(dir.path())},
      {"SystemRoot", process_environment().get("SystemRoot").value_or("C:\\windows")}};
  const auto out = run_child({"fake-agent", {"hello"}, path_to_utf8(dir / "work"), environment});
  EXPECT_EQ(out.standard_output, "agent hello in " + path_to_utf8(dir / "work") + "\r\n");
  // The child sees only the given variables.
  const auto vars = run_child({cmd(), {"/d", "/c", "set"}, {}, environment});
  EXPECT_NE(vars.standard_output.find("Path=" + path_to_utf8(dir.path())), std::string::npos);
  EXPECT_EQ(vars.standard_output.find("USERPROFILE="), std::string::npos);
}

TEST(Win32Process, RefusesWhatNoStartCanCarry) {
  struct Case {
    ProcessSpec spec;
    std::string message;
  };
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {{nul, {}, {}, {}}, "the program path contains a NUL character"},
      {{cmd(), {"ok", nul}, {}, {}}, "an argument contains a NUL character"},
      {{cmd(), {}, nul, {}}, "the working folder contains a NUL character"},
      {{cmd(), {}, {}, std::map<std::string, std::string>{{"A", nul}}},
       "an environment variable contains a NUL character"},
  };
  for (const auto& c : cases) {
    auto started = real_process_launcher().start(c.spec);
    ASSERT_FALSE(started.ok()) << c.message;
    EXPECT_EQ(started.error().message, c.message);
  }
  auto missing = real_process_launcher().start({"C:\\no\\such\\program.exe", {}, {}, {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().message.empty());
  auto unknown = real_process_launcher().start(
      {"no-such-agent-anywhere", {}, {}, std::map<std::string, std::string>{{"Path", "C:\\"}}});
  ASSERT_FALSE(unknown.ok());
}

TEST(Win32Process, KillEndsTheChildAndWhatItStarted) {
  TempDir dir;
  // The script runs a second cmd.exe of its own, which loops and holds the output pipe too.
  const auto loop =
      write_script(dir, "loop.cmd", {"@echo off", "echo started", ":again", "goto again"});
  const auto outer = write_script(
      dir, "outer.cmd", {"@echo off", "\"" + cmd() + "\" /d /c \"" + path_to_utf8(loop) + "\""});
  auto started = real_process_launcher().start({path_to_utf8(outer), {}, {}, {}});
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto& child = *started.value();
  std::string output;
  char buffer[256];
  while (output.find("started") == std::string::npos) {
    auto n = child.read(OutputStream::standard_output, buffer);
    ASSERT_TRUE(n.ok());
    ASSERT_GT(n.value(), 0u) << output;
    output.append(buffer, n.value());
  }
  auto early = child.wait_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early.value().has_value());
  child.kill();
  auto ended = child.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(ended.value().has_value());
  EXPECT_EQ(ended.value()->signal, std::optional<int>(9));
  EXPECT_EQ(ended.value()->code_or_signal(), 137);
  // The stream ends only once the looping grandchild is gone too; a read still open after 10 s
  // is given up, and then the kill missed it.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool given_up = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(10), [&] { return finished; })) {
      given_up = true;
      child.cancel_reads();
    }
  });
  for (;;) {
    auto n = child.read(OutputStream::standard_output, buffer);
    if (!n.ok() || n.value() == 0) {
      break;
    }
  }
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  done.notify_all();
  watchdog.join();
  EXPECT_FALSE(given_up) << "the grandchild outlived the kill";
}

TEST(Win32Process, TimeLimitKillsAndKeepsWhatWasPrinted) {
  TempDir dir;
  // Longer than cmd.exe takes to start under Wine on a loaded machine, so "before" is printed.
  const auto loop =
      write_script(dir, "loop.cmd", {"@echo off", "echo before", ":again", "goto again"});
  auto out = run_and_capture(real_process_launcher(), {path_to_utf8(loop), {}, {}, {}},
                             std::chrono::milliseconds(2500));
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out.value().timed_out);
  EXPECT_EQ(out.value().standard_output, "before\r\n");
  ASSERT_TRUE(out.value().status.has_value());
  EXPECT_EQ(out.value().status->signal, std::optional<int>(9));
}

TEST(Win32Process, CancelReadsEndsABlockedRead) {
  TempDir dir;
  const auto loop = write_script(dir, "quiet.cmd", {"@echo off", ":again", "goto again"});
  auto started = real_process_launcher().start({path_to_utf8(loop), {}, {}, {}});
  ASSERT_TRUE(started.ok());
  auto& child = *started.value();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child.cancel_reads();
  });
  char buffer[16];
  auto n = child.read(OutputStream::standard_error, buffer);
  canceller.join();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 0u);
  child.kill();
  (void)child.wait();
}

TEST(Win32Process, FindOnPathTriesTheExtensionsInOrder) {
  TempDir dir;
  write_script(dir, "tool.cmd", {"@echo off"});
  testing_support::write_text(dir / "tool.bat", "@echo off\r\n");
  std::filesystem::create_directories(dir / "other");
  const std::string path = path_to_utf8(dir / "other") + ";;" + path_to_utf8(dir.path());
  const auto found = find_on_path("tool", path);
  ASSERT_TRUE(found.has_value());
  // PATHEXT lists .BAT before .CMD (in whatever case it spells them).
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  EXPECT_EQ(lower(*found), lower(path_to_utf8(dir / "tool.bat")));
  EXPECT_EQ(find_on_path("tool.cmd", path),
            std::optional<std::string>(path_to_utf8(dir / "tool.cmd")));
  EXPECT_FALSE(find_on_path("other", path).has_value());
  EXPECT_FALSE(find_on_path("missing", path).has_value());
}

}  // namespace
}  // namespace quilltap::platform
