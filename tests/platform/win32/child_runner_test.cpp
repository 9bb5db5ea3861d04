// One child run to its end over the Win32 launcher: cmd.exe children, in both ways of handing
// the output over.

#include "platform/child_runner.hpp"

// The Win32 headers in the order they need each other.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/utf8_path.hpp"
#include "support/temp_dir.hpp"

// A namespace of its own: the unity build puts this file beside the runner's other tests.
namespace quilltap::platform::win32_runs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::TempDir;

std::string cmd() {
  wchar_t folder[MAX_PATH] = {};
  const UINT size = ::GetSystemDirectoryW(folder, MAX_PATH);
  return path_to_utf8(std::filesystem::path(std::wstring(folder, size))) + "\\cmd.exe";
}

// A batch script in `dir`, lines ended by CR LF as cmd.exe reads them.
std::string write_script(const TempDir& dir, const std::string& name,
                         const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line + "\r\n";
  }
  const auto path = dir.path() / path_from_utf8(name);
  testing_support::write_text(path, text);
  return path_to_utf8(path);
}

struct Mode {
  const char* name;
  std::optional<std::chrono::milliseconds> poll_interval;
};
const Mode kModes[] = {{"blocking", std::nullopt}, {"polling", 100ms}};

// A time limit the child must print before: cmd.exe takes most of a second to start under Wine on
// a loaded machine, so a shorter one races the script's first line.
constexpr auto kLimit = 2500ms;

struct Seen {
  std::mutex mutex;
  std::string out;
  std::string err;
  std::vector<std::string> order;  // "out", "err", "end out", "end err"
  bool hooks_on_running_thread = true;
  bool hooks_on_other_threads = true;
};

ChildOutput recording(Seen& seen, std::thread::id running_thread) {
  ChildOutput output;
  const auto note = [&seen, running_thread](std::string what) {
    std::lock_guard lock(seen.mutex);
    const bool here = std::this_thread::get_id() == running_thread;
    seen.hooks_on_running_thread = seen.hooks_on_running_thread && here;
    seen.hooks_on_other_threads = seen.hooks_on_other_threads && !here;
    if (seen.order.empty() || seen.order.back() != what) {
      seen.order.push_back(std::move(what));
    }
  };
  output.bytes = [&seen, note](OutputStream stream, std::string_view bytes) {
    const bool is_out = stream == OutputStream::standard_output;
    note(is_out ? "out" : "err");
    std::lock_guard lock(seen.mutex);
    (is_out ? seen.out : seen.err).append(bytes);
    return true;
  };
  output.ended = [note](OutputStream stream) {
    note(stream == OutputStream::standard_output ? "end out" : "end err");
  };
  return output;
}

// Everything the child printed arrives (more than one pipe's buffer too), on the thread the
// mode promises, with each stream's end once and after its last bytes.
TEST(Win32RunChild, OutputArrivesWholeInEitherMode) {
  TempDir dir;
  const std::string line(40, 'x');
  std::string many;
  for (int i = 0; i < 2000; ++i) {
    many += line + "\r\n";
  }
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::string out;
    std::string err;
    int code;
  };
  const Case cases[] = {
      {"both streams",
       {"@echo off", "echo out", "echo err 1>&2", "exit /b 5"},
       "out\r\n",
       "err \r\n",
       5},
      {"more than a pipe holds",
       {"@echo off", "for /l %%i in (1,1,2000) do echo " + line},
       many,
       "",
       0},
      {"nothing", {"@exit /b 0"}, "", "", 0},
  };
  for (const auto& mode : kModes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      const std::string script = write_script(dir, "run.cmd", c.script);
      Seen seen;
      ChildRunSettings settings;
      settings.poll_interval = mode.poll_interval;
      settings.output_grace = 5s;
      bool started = false;
      auto run = run_child(real_process_launcher(), {script, {}, {}, {}}, settings,
                           recording(seen, std::this_thread::get_id()), [&](int id) {
                             EXPECT_GT(id, 0);
                             EXPECT_TRUE(seen.order.empty());
                             started = true;
                           });
      ASSERT_TRUE(run.ok()) << run.error().message;
      EXPECT_TRUE(started);
      EXPECT_EQ(seen.out, c.out);
      EXPECT_EQ(seen.err, c.err);
      ASSERT_TRUE(run.value().status.ok());
      EXPECT_EQ(run.value().status.value(), (ExitStatus{c.code, std::nullopt}));
      EXPECT_FALSE(run.value().timed_out);
      EXPECT_FALSE(run.value().output_held);
      if (mode.poll_interval) {
        EXPECT_TRUE(seen.hooks_on_running_thread);
      } else {
        EXPECT_TRUE(seen.hooks_on_other_threads);
      }
      for (const std::string stream : {"out", "err"}) {
        const auto end = std::find(seen.order.begin(), seen.order.end(), "end " + stream);
        ASSERT_NE(end, seen.order.end()) << stream;
        EXPECT_EQ(std::count(seen.order.begin(), seen.order.end(), "end " + stream), 1);
        EXPECT_EQ(std::find(end, seen.order.end(), stream), seen.order.end()) << stream;
      }
    }
  }
}

// A program the child started in the background holds the output open after the child has
// ended: the run ends once the grace (or the later limit) has passed, with the reads cancelled.
TEST(Win32RunChild, OutputHeldByALeftoverProgramEndsAfterTheGrace) {
  TempDir dir;
  const std::string loop = write_script(dir, "loop.cmd", {"@echo off", ":again", "goto again"});
  const std::string outer =
      write_script(dir, "outer.cmd",
                   {"@echo off", "start \"\" /b \"" + cmd() + "\" /d /c \"" + loop + "\"",
                    "echo left", "exit /b 3"});
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> grace;
    std::optional<std::chrono::milliseconds> limit;
    bool kill_group;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"grace", 400ms, std::nullopt, false, 400ms},
      {"grace then the job is killed", 400ms, std::nullopt, true, 400ms},
      {"the limit comes later than the grace", 0ms, kLimit, true, kLimit},
  };
  for (const auto& mode : kModes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      Seen seen;
      ChildRunSettings settings;
      settings.poll_interval = mode.poll_interval;
      settings.output_grace = c.grace;
      settings.time_limit = c.limit;
      settings.kill_group_when_output_held = c.kill_group;
      const auto start = Clock::now();
      auto run = run_child(real_process_launcher(), {outer, {}, {}, {}}, settings,
                           recording(seen, std::this_thread::get_id()));
      const auto took = Clock::now() - start;
      ASSERT_TRUE(run.ok()) << run.error().message;
      EXPECT_EQ(seen.out, "left\r\n");
      EXPECT_GE(took, c.at_least);
      EXPECT_LT(took, 10s);
      EXPECT_TRUE(run.value().output_held);
      EXPECT_FALSE(run.value().timed_out);
      ASSERT_TRUE(run.value().status.ok());
      EXPECT_EQ(run.value().status.value().code_or_signal(), 3);
    }
  }
}

// Past the time limit the child and what it started are killed, and what it printed is kept; a
// child done in time is not touched.
TEST(Win32RunChild, TimeLimitKillsTheJobAndKeepsTheOutput) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> script;
    bool timed_out;
    int code_or_signal;
    std::string out;
  };
  const Case cases[] = {
      {"runs past the limit",
       {"@echo off", "echo before", ":again", "goto again"},
       true,
       128 + 9,
       "before\r\n"},
      {"done in time", {"@echo off", "echo done"}, false, 0, "done\r\n"},
  };
  for (const auto& mode : kModes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      const std::string script = write_script(dir, "limited.cmd", c.script);
      Seen seen;
      ChildRunSettings settings;
      settings.poll_interval = mode.poll_interval;
      settings.time_limit = kLimit;
      settings.output_grace = 0ms;
      settings.kill_grace = 1s;
      const auto start = Clock::now();
      auto run = run_child(real_process_launcher(), {script, {}, {}, {}}, settings,
                           recording(seen, std::this_thread::get_id()));
      const auto took = Clock::now() - start;
      ASSERT_TRUE(run.ok()) << run.error().message;
      EXPECT_EQ(run.value().timed_out, c.timed_out);
      ASSERT_TRUE(run.value().status.ok());
      EXPECT_EQ(run.value().status.value().code_or_signal(), c.code_or_signal);
      EXPECT_EQ(seen.out, c.out);
      EXPECT_FALSE(run.value().output_held);
      EXPECT_LT(took, kLimit + 5s);
      if (c.timed_out) {
        EXPECT_GE(took, kLimit);
      }
    }
  }
}

}  // namespace
}  // namespace quilltap::platform::win32_runs
