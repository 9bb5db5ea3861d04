/*
 * Exercises `HeadlessShell` on the thread that calls `run`: setup goes first, then posted work in
 * order, until `exit` supplies the return value. Tray clicks take the same route and report back
 * through a callback. Events and window lookups are tried without running the loop, and the last
 * test covers the one-value-per-type rule of `StateRegistry`.
 */
#include "shell/headless/headless_shell.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quilltap::shell {
namespace {

TEST(HeadlessShell, RunsSetupThenPostedTasksOnTheCallingThreadUntilExit) {
  HeadlessShell shell;
  const auto main_id = std::this_thread::get_id();
  std::vector<std::string> seen;
  std::thread worker;
  const int code = shell.run([&](Shell& s) -> Result<void> {
    seen.push_back("setup");
    worker = std::thread([&s, &seen, main_id] {
      // `seen` needs no lock: setup writes to it before the worker starts, and the worker only
      // posts the task that writes next, which runs on the main thread.
      s.post([&seen, main_id] {
        seen.push_back(std::this_thread::get_id() == main_id ? "task on main" : "task elsewhere");
      });
      // Posted second, so the recording task has run by the time the loop is told to stop.
      s.post([&s] { s.exit(7); });
    });
    return {};
  });
  worker.join();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"setup", "task on main"}));
}

TEST(HeadlessShell, FailedSetupEndsWith101) {
  HeadlessShell shell;
  // The error from setup becomes the exit code 101, and `run` returns although nothing called
  // `exit`.
  EXPECT_EQ(shell.run([](Shell&) -> Result<void> { return make_error("tray", "no tray"); }), 101);
}

TEST(HeadlessShell, EventsReachListenersAndThereIsNoWindow) {
  HeadlessShell shell;
  std::vector<std::string> names;
  shell.listen([&](std::string_view name, const json::Value& payload) {
    names.push_back(std::string(name) + ":" + payload.dump());
  });
  shell.emit_all("refresh-agents", json::Value::object());
  EXPECT_EQ(names, std::vector<std::string>{"refresh-agents:{}"});
  EXPECT_EQ(shell.window("main"), nullptr);
}

TEST(HeadlessShell, ClickRunsTheHandlerOnTheMainThreadThenReportsIt) {
  HeadlessShell shell;
  const auto main_id = std::this_thread::get_id();
  std::vector<std::string> seen;
  const int code = shell.run([&](Shell& s) -> Result<void> {
    auto built = s.build_tray(
        {{"info", "line", false, false}, {"", "", false, true}, {"go", "Go", true, false}},
        [&](std::string_view id) { seen.push_back("handler " + std::string(id)); });
    for (const char* id : {"go", "info", "", "missing"}) {
      // The callback runs later, from the loop, so it keeps its own copy of the id. What it takes
      // by reference lives in the test body and outlasts `run`.
      s.click_tray_item(id, [&, id = std::string(id)](bool clicked) {
        seen.push_back(id + (clicked ? " clicked" : " refused") +
                       (std::this_thread::get_id() == main_id ? " on main" : " elsewhere"));
      });
    }
    // Queued behind the four clicks, so all of them are reported before the loop ends.
    s.post([&s] { s.exit(0); });
    return built;
  });
  EXPECT_EQ(code, 0);
  // Only `go` reaches the handler, and does so before its own callback. The disabled line, the
  // entry with the empty id and the unknown id are refused, but their callbacks still run.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"handler go", "go clicked on main", "info refused on main",
                                      " refused on main", "missing refused on main"}));
}

TEST(StateRegistry, SecondRegistrationOfATypeIsRefused) {
  StateRegistry registry;
  EXPECT_EQ(registry.try_state<int>(), nullptr);
  EXPECT_TRUE(registry.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(registry.manage(std::make_shared<int>(2)));
  ASSERT_NE(registry.try_state<int>(), nullptr);
  // The refused second registration left the first value in place.
  EXPECT_EQ(*registry.try_state<int>(), 1);
}

}  // namespace
}  // namespace quilltap::shell
