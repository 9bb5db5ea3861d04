#include "platform/child_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_process_launcher.hpp"

namespace quilltap::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The cases below run /bin/sh scripts; their Windows form runs cmd.exe scripts.
#ifdef _WIN32
#define SKIP_WITHOUT_POSIX_SHELL()                                                              \
  GTEST_SKIP() << "runs /bin/sh scripts; platform/win32/child_runner_test.cpp has its Windows " \
                  "form"
#else
#define SKIP_WITHOUT_POSIX_SHELL()
#endif

ProcessSpec shell_script(std::string script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script), "sh"};
  return spec;
}

// The two ways a run hands its output over: on the readers' threads during one blocking wait,
// or on the running thread between polls.
struct Mode {
  const char* name;
  std::optional<std::chrono::milliseconds> poll_interval;
};
const Mode kModes[] = {{"blocking", std::nullopt}, {"polling", 100ms}};

// What a run's hooks saw.
struct Seen {
  std::mutex mutex;
  std::string out;
  std::string err;
  std::vector<std::string> order;  // "started", "out", "err", "end out", "end err"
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

// The whole of what a child printed arrives, however it was printed, in either mode, on the
// thread the mode promises, with each stream's end after its last bytes.
TEST(RunChild, OutputArrivesWholeInOneWriteBurstsTrickleAndCutCharacters) {
  SKIP_WITHOUT_POSIX_SHELL();
  struct Case {
    const char* name;
    std::string script;
    std::string out;
    std::string err;
  };
  const std::string big(200000, 'x');
  const Case cases[] = {
      {"one write", "head -c 200000 /dev/zero | tr '\\0' x", big, ""},
      {"bursts", "for i in 1 2 3; do printf 'burst %s\\n' $i; printf e >&2; sleep 0.05; done",
       "burst 1\nburst 2\nburst 3\n", "eee"},
      {"trickle", "for c in a b c d e f g h; do printf $c; sleep 0.02; done", "abcdefgh", ""},
      {"cut character", "printf 'a\\344\\275'; sleep 0.1; printf '\\240b'; printf '\\377' >&2",
       "a\xE4\xBD\xA0"
       "b",
       "\xFF"},
      {"nothing", "exit 0", "", ""},
  };
  for (const auto& mode : kModes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      Seen seen;
      ChildRunSettings settings;
      settings.poll_interval = mode.poll_interval;
      settings.output_grace = 5s;
      bool started = false;
      auto run = run_child(real_process_launcher(), shell_script(c.script), settings,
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
      EXPECT_EQ(run.value().status.value(), (ExitStatus{0, std::nullopt}));
      EXPECT_FALSE(run.value().timed_out);
      EXPECT_FALSE(run.value().output_held);
      if (mode.poll_interval) {
        EXPECT_TRUE(seen.hooks_on_running_thread);
      } else {
        EXPECT_TRUE(seen.hooks_on_other_threads);
      }
      // Each stream ends once, after its bytes.
      for (const std::string stream : {"out", "err"}) {
        const auto end = std::find(seen.order.begin(), seen.order.end(), "end " + stream);
        ASSERT_NE(end, seen.order.end()) << stream;
        EXPECT_EQ(std::count(seen.order.begin(), seen.order.end(), "end " + stream), 1);
        EXPECT_EQ(std::find(end, seen.order.end(), stream), seen.order.end()) << stream;
      }
    }
  }
}

// The state letter of /proc/<pid>/stat; 'X' once the process is gone.
char process_state(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 'X' : text[close + 2];
}

bool alive(const std::string& pid) {
  const char state = process_state(pid);
  return state != 'X' && state != 'Z';
}

// A program the child left behind holds the output open: the run ends once the grace (or the
// limit, whichever is later) has passed, with the reads cancelled, and the leftover program is
// killed only where the settings say so.
TEST(RunChild, OutputHeldByALeftoverProgramEndsAfterTheGrace) {
  SKIP_WITHOUT_POSIX_SHELL();
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> grace;
    std::optional<std::chrono::milliseconds> limit;
    bool kill_group;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"grace", 400ms, std::nullopt, false, 400ms},
      {"grace then the group is killed", 400ms, std::nullopt, true, 400ms},
      {"the limit comes later than the grace", 0ms, 800ms, true, 800ms},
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
      // The sleep inherits both pipes and would hold them for 30 s, which also bounds the test
      // when the grace does not work.
      auto run = run_child(real_process_launcher(), shell_script("sleep 30 & echo $!; exit 3"),
                           settings, recording(seen, std::this_thread::get_id()));
      const auto took = Clock::now() - start;
      ASSERT_TRUE(run.ok());
      const std::string pid = seen.out.substr(0, seen.out.find('\n'));
      ASSERT_FALSE(pid.empty());
      EXPECT_GE(took, c.at_least);
      EXPECT_LT(took, 10s);
      EXPECT_TRUE(run.value().output_held);
      EXPECT_FALSE(run.value().timed_out);
      ASSERT_TRUE(run.value().status.ok());
      EXPECT_EQ(run.value().status.value().code_or_signal(), 3);
      if (c.kill_group) {
        for (int i = 0; i < 200 && alive(pid); ++i) {
          std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(alive(pid));
      } else {
        EXPECT_TRUE(alive(pid));
        auto killed = run_and_capture(real_process_launcher(), {"/bin/kill", {pid}, {}, {}}, 10s);
        EXPECT_TRUE(killed.ok());
      }
    }
  }
}

// Past the time limit the child's group is killed and reaped, and what it printed is kept; a
// child done in time is not touched.
TEST(RunChild, TimeLimitKillsTheGroupAndKeepsTheOutput) {
  SKIP_WITHOUT_POSIX_SHELL();
  struct Case {
    const char* name;
    std::string script;
    bool timed_out;
    int code_or_signal;
    std::string out;
  };
  const Case cases[] = {
      {"runs past the limit", "echo before; sleep 30; echo after", true, 128 + 9, "before\n"},
      {"done in time", "echo done", false, 0, "done\n"},
  };
  for (const auto& mode : kModes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      Seen seen;
      ChildRunSettings settings;
      settings.poll_interval = mode.poll_interval;
      settings.time_limit = 400ms;
      settings.output_grace = 0ms;
      settings.kill_grace = 1s;
      const auto start = Clock::now();
      auto run = run_child(real_process_launcher(), shell_script(c.script), settings,
                           recording(seen, std::this_thread::get_id()));
      const auto took = Clock::now() - start;
      ASSERT_TRUE(run.ok());
      EXPECT_EQ(run.value().timed_out, c.timed_out);
      ASSERT_TRUE(run.value().status.ok());
      EXPECT_EQ(run.value().status.value().code_or_signal(), c.code_or_signal);
      EXPECT_EQ(seen.out, c.out);
      EXPECT_FALSE(run.value().output_held);
      EXPECT_LT(took, 5s);
      if (c.timed_out) {
        EXPECT_GE(took, 400ms);
      }
    }
  }
}

// Scripted reads: a hook that answers false ends that stream's reading at once, and a program
// that cannot start calls no hook.
TEST(RunChild, AStreamStopsWhenItsHookSaysSoAndAFailedStartCallsNothing) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    fakes::FakeProcessLauncher launcher;
    launcher.add("agent", {"", "problem", 4, {"a", "b", "c"}});
    ChildRunSettings settings;
    settings.poll_interval = mode.poll_interval;
    std::mutex mutex;
    std::vector<std::string> reads;
    int ends = 0;
    ChildOutput output;
    output.bytes = [&](OutputStream stream, std::string_view bytes) {
      std::lock_guard lock(mutex);
      reads.push_back((stream == OutputStream::standard_output ? "out:" : "err:") +
                      std::string(bytes));
      return stream != OutputStream::standard_output;
    };
    output.ended = [&](OutputStream) {
      std::lock_guard lock(mutex);
      ++ends;
    };
    auto run = run_child(launcher, {"agent", {}, {}, {}}, settings, output);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.value().status.value().code_or_signal(), 4);
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, (std::vector<std::string>{"err:problem", "out:a"}));
    EXPECT_EQ(ends, 2);

    bool called = false;
    output.bytes = [&](OutputStream, std::string_view) { return called = true; };
    output.ended = [&](OutputStream) { called = true; };
    auto missing =
        run_child(launcher, {"missing", {}, {}, {}}, settings, output, [&](int) { called = true; });
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "No such file or directory");
    EXPECT_FALSE(called);
  }
}

}  // namespace
}  // namespace quilltap::platform
