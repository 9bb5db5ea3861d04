/*
 * Starts real children through the process launcher and checks their output, exit status, time
 * limits, start errors and the ending of process groups. Tests that need only the result build a
 * ProcessSpec, often with shell, and pass it to run; those that need a live child or a start error
 * call the launcher directly. The group tests wait for a child's first output, take a mark while
 * the child is not yet waited for, and then end the group by that mark.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace quilltap::platform {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::write_text;

// The "sh" after the script becomes $0, so the caller's args start at $1 and a loop over the
// parameters sees exactly those.
ProcessSpec shell(std::string script, std::vector<std::string> args = {}) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script), "sh"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return spec;
}

// A failed run is recorded as a test failure and gives an empty CapturedOutput, so callers can go
// on comparing fields without reading an absent value.
CapturedOutput run(const ProcessSpec& spec, std::chrono::milliseconds limit = 20s) {
  auto out = run_and_capture(real_process_launcher(), spec, limit);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
  return out.ok() ? out.value() : CapturedOutput{};
}

void make_script(const std::filesystem::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  // Replaces the mode with read, write and execute for the owner; without the execute bit the
  // script could not be started by name.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(Process, EveryArgumentArrivesAsOneArgument) {
  const std::vector<std::string> args = {
      "--version",    "two words", "", "say \"hi\" & rm -rf / | cat; $HOME `id`",
      "line1\nline2", "-p"};
  // The brackets show where each argument begins and ends: an empty one prints as [], and the
  // newline stays inside its own pair.
  const auto out = run(shell("for a; do printf '[%s]' \"$a\"; done", args));
  EXPECT_EQ(out.standard_output,
            "[--version][two words][][say \"hi\" & rm -rf / | cat; $HOME `id`][line1\nline2][-p]");
  EXPECT_EQ(out.status, (ExitStatus{0, std::nullopt}));
}

TEST(Process, StandardInputIsTheNullDevice) {
  // With no input to read, cat ends at once and the echo follows. An input that stayed open would
  // hold cat until the 5 s limit.
  const auto out = run(shell("cat; echo done"), 5s);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.standard_output, "done\n");
}

TEST(Process, StreamsAreKeptApartAndLargeOutputDoesNotStall) {
  // Both amounts exceed the usual 64 KiB pipe buffer on Linux. Reading one stream to its end
  // before touching the other would leave the child blocked on the full pipe, so both must be
  // drained together.
  const auto out =
      run(shell("echo out; echo err >&2; head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"));
  ASSERT_EQ(out.standard_output.size(), 4 + 300000u);
  ASSERT_EQ(out.standard_error.size(), 4 + 200000u);
  EXPECT_EQ(out.standard_output.substr(0, 4), "out\n");
  EXPECT_EQ(out.standard_error.substr(0, 4), "err\n");
}

TEST(Process, ChildGetsTheChosenEnvironmentAndFolder) {
  TempDir dir;
  // The count from grep is 0 only if HOME is absent, which shows that the given map replaces the
  // parent's environment instead of adding to it.
  auto spec = shell("printf '%s|%s|%s' \"$FOO\" \"$PATH\" \"$(pwd)\"; env | grep -c ^HOME=");
  spec.environment =
      std::map<std::string, std::string>{{"FOO", "bar baz"}, {"PATH", "/usr/bin:/bin"}};
  spec.working_folder = dir.path().string();
  const auto out = run(spec);
  EXPECT_EQ(out.standard_output,
            "bar baz|/usr/bin:/bin|" + std::filesystem::canonical(dir.path()).string() + "0\n");
}

TEST(Process, BareNameIsFoundOnTheChildsPath) {
  TempDir dir;
  make_script(dir / "hello-agent", "echo found \"$1\"\n");
  ProcessSpec spec;
  spec.program = "hello-agent";
  spec.args = {"x"};
  // Two empty entries stand before the real folder, so the search has to go on past them to find
  // the script.
  spec.environment = std::map<std::string, std::string>{{"PATH", "::" + dir.path().string()}};
  EXPECT_EQ(run(spec).standard_output, "found x\n");

  spec.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin"}};
  auto missing = run_and_capture(real_process_launcher(), spec, 5s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(Process, StartFailuresCarryTheSystemText) {
  TempDir dir;
  struct Case {
    ProcessSpec spec;
    std::string message;
  };
  write_text(dir / "not-executable", "#!/bin/sh\necho no\n");
  std::vector<Case> cases;
  cases.push_back(
      {ProcessSpec{(dir / "missing").string(), {}, {}, {}}, "No such file or directory"});
  cases.push_back(
      {ProcessSpec{(dir / "not-executable").string(), {}, {}, {}}, "Permission denied"});
  // A folder exists but cannot be executed, so the system reports a permission error and not a
  // missing file.
  cases.push_back({ProcessSpec{dir.path().string(), {}, {}, {}}, "Permission denied"});
  // The program itself is fine here; the missing working folder alone makes start fail, instead of
  // showing up later as an exit status.
  cases.push_back({ProcessSpec{"/bin/sh", {"-c", "true"}, (dir / "gone").string(), {}},
                   "No such file or directory"});
  for (const auto& c : cases) {
    auto started = real_process_launcher().start(c.spec);
    ASSERT_FALSE(started.ok()) << c.spec.program;
    EXPECT_EQ(started.error().message, c.message) << c.spec.program;
  }
}

TEST(Process, NulInsideAnyTextRefusesTheStart) {
  TempDir dir;
  const std::string marker = (dir / "ran").string();
  // The length is given because a string built from the bare literal would stop at the leading NUL
  // and be empty.
  const std::string nul("\0junk", 5);
  // Text cut at the NUL would still leave a valid command that creates the marker, so its absence
  // at the end shows that no case ran even in shortened form.
  const std::string touch = "touch " + marker;
  struct Case {
    ProcessSpec spec;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"/bin/sh" + nul, {"-c", touch}, {}, {}}, "the program path contains a NUL character"},
      {{"/bin/sh", {"-c", touch + nul}, {}, {}}, "an argument contains a NUL character"},
      {{"/bin/sh", {"-c", touch}, dir.path().string() + nul, {}},
       "the working folder contains a NUL character"},
      {{"/bin/sh", {"-c", touch}, {}, std::map<std::string, std::string>{{"A", "b" + nul}}},
       "an environment variable contains a NUL character"},
      {{"/bin/sh", {"-c", touch}, {}, std::map<std::string, std::string>{{"A" + nul, "b"}}},
       "an environment variable contains a NUL character"},
  };
  for (const auto& c : cases) {
    auto started = real_process_launcher().start(c.spec);
    ASSERT_FALSE(started.ok()) << c.message;
    EXPECT_EQ(started.error().message, c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a refused start runs nothing";
}

TEST(Process, ExitCodesAndSignalsAreReported) {
  struct Case {
    std::string script;
    ExitStatus status;
    // The exit code itself, or 128 plus the signal number: signal 15 gives 143 and signal 9 gives
    // 137.
    int code_or_signal;
  };
  const Case cases[] = {
      {"exit 0", {0, std::nullopt}, 0},          {"exit 3", {3, std::nullopt}, 3},
      {"exit 255", {255, std::nullopt}, 255},    {"kill -TERM $$", {std::nullopt, 15}, 143},
      {"kill -KILL $$", {std::nullopt, 9}, 137},
  };
  for (const auto& c : cases) {
    const auto out = run(shell(c.script));
    ASSERT_TRUE(out.status) << c.script;
    EXPECT_EQ(*out.status, c.status) << c.script;
    EXPECT_EQ(out.status->code_or_signal(), c.code_or_signal) << c.script;
  }
}

TEST(Process, TimeLimitKillsTheChildAndKeepsItsOutput) {
  const auto started = std::chrono::steady_clock::now();
  const auto out = run(shell("echo before; sleep 30; echo after"), 300ms);
  // The bound lies far above the 300 ms limit and far below the 30 s sleep, so waiting for the
  // sleep fails the test while a slow machine does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.standard_output, "before\n");
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.status->signal, 9);
}

TEST(Process, PipeHeldByALeftoverProgramEndsAtTheLimit) {
  // The child exits at once, but the program it left behind keeps standard output open.
  const auto started = std::chrono::steady_clock::now();
  const auto out = run(shell("sleep 30 & echo started"), 500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The flag speaks of the child, not of the pipe: the shell ended by itself with code 0, although
  // reading went on until the limit.
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.standard_output, "started\n");
  EXPECT_EQ(out.status, (ExitStatus{0, std::nullopt}));
}

TEST(Process, WaitForReturnsNothingWhileRunningAndKillEndsIt) {
  auto started = real_process_launcher().start(shell("sleep 30"));
  ASSERT_TRUE(started.ok());
  auto& child = *started.value();
  auto early = child.wait_for(50ms);
  ASSERT_TRUE(early.ok());
  // Still running is a successful result holding an empty optional, distinct from an error.
  EXPECT_FALSE(early.value().has_value());
  child.kill();
  auto status = child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().signal, 9);
  // Waiting again gives the same status; killing again is harmless.
  child.kill();
  EXPECT_EQ(child.wait().value().signal, 9);
}

// The child leads its own group; it prints its ready line once its traps are set.
std::unique_ptr<ChildProcess> start_ready(const std::string& script) {
  auto started = real_process_launcher().start(shell(script));
  EXPECT_TRUE(started.ok());
  char line[64];
  // Waiting for the first output keeps callers from signalling before the script has reached its
  // echo. The text is not checked, and a failed start skips the read.
  EXPECT_TRUE(started.ok() && started.value()->read(OutputStream::standard_output, line).ok());
  return started.ok() ? std::move(started).value() : nullptr;
}

// Whether the process exists and has not ended (a process that leads no group counts too).
bool is_running(int pid) {
  const std::filesystem::path stat_file = "/proc/" + std::to_string(pid) + "/stat";
  std::error_code ec;
  if (!std::filesystem::exists(stat_file, ec)) {
    return false;
  }
  std::string stat = testing_support::read_text(stat_file);
  // The program name stands in parentheses and may itself contain ')', so the last one is sought.
  // The state letter follows two characters on: in "12 (sh) Z" it is Z, a process that has ended
  // but is not yet reaped.
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && stat[name_end + 2] != 'Z';
}

TEST(ProcessGroup, AMarkedGroupIsEndedWithTermThenKill) {
  struct Case {
    const char* name;
    std::string script;
    int signal;
  };
  // exec puts sleep in the shell's place, so this group too holds a single process.
  const Case cases[] = {
      {"honours SIGTERM", "echo ready; exec sleep 30", 15},
      // A loop that starts nothing, so the group holds the shell alone.
      {"ignores SIGTERM", "trap '' TERM; echo ready; while :; do :; done", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start_ready(c.script);
    ASSERT_TRUE(child);
    const auto mark = process_group_mark(child->id());
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->group, child->id());
    EXPECT_FALSE(mark->boot_id.empty());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(end_marked_process_group(*mark, 300ms), 1u);
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    // The signal tells which step worked: 15 for the first request, 9 once the 300 ms of grace had
    // passed.
    EXPECT_EQ(status->signal, c.signal);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Nothing is left to end.
    EXPECT_EQ(end_marked_process_group(*mark, 300ms), 0u);
  }
}

TEST(ProcessGroup, WhatTheLeaderLeftBehindIsEndedWithoutIt) {
  TempDir dir;
  const auto pid_file = dir / "left.pid";
  // The background sleep stays in the shell's group. Its id is written before the ready line, so
  // the file can be read once start_ready returns.
  auto child = start_ready("sleep 30 & echo $! > '" + pid_file.string() + "'; echo ready; exit 0");
  ASSERT_TRUE(child);
  // The leader may already have exited, but its id stays taken until wait collects it, so the mark
  // must come first.
  const auto mark = process_group_mark(child->id());
  ASSERT_TRUE(mark.has_value());
  ASSERT_TRUE(child->wait().ok());
  const int left = std::stoi(testing_support::read_text(pid_file));
  ASSERT_TRUE(is_running(left));
  EXPECT_EQ(end_marked_process_group(*mark, 300ms), 1u);
  // The leftover is not a child of this test and cannot be waited for, so it is polled for up to
  // 200 × 10 ms, about 2 s.
  for (int i = 0; i < 200 && is_running(left); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(is_running(left));
}

TEST(ProcessGroup, AGroupIdNowHeldByAnotherProgramIsNeverSignalled) {
  auto child = start_ready("echo ready; exec sleep 30");
  ASSERT_TRUE(child);
  const auto mark = process_group_mark(child->id());
  ASSERT_TRUE(mark.has_value());
  // Each mark names the live group but differs from the true one in a single field, the start time
  // or the boot id; either mismatch alone must prevent the signal.
  for (ProcessGroupMark other :
       {ProcessGroupMark{mark->group, mark->session, mark->start_ticks + 1, mark->boot_id},
        ProcessGroupMark{mark->group, mark->session, mark->start_ticks, "another-boot"}}) {
    EXPECT_EQ(end_marked_process_group(other, 100ms), 0u);
  }
  auto still = child->wait_for(200ms);
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(still->has_value());
  child->kill();
  EXPECT_TRUE(child->wait().ok());
  EXPECT_EQ(process_group_mark(child->id()), std::nullopt);
}

}  // namespace
}  // namespace quilltap::platform
