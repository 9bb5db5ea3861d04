/*
 * Checks that a close request hides the window and is reported as prevented, first by calling the
 * handler directly, then through a headless shell that delivers events by window label.
 */
#include "app/window_events.hpp"

#include <gtest/gtest.h>

#include "fakes/recording_window.hpp"
#include "shell/headless/headless_shell.hpp"

namespace quilltap::app {
namespace {

TEST(WindowEvents, CloseRequestHidesAndIsPreventedEvenWhenHidingFails) {
  for (const bool hide_works : {true, false}) {
    SCOPED_TRACE(hide_works ? "hide works" : "hide fails");
    fakes::RecordingWindow window(hide_works);
    EXPECT_TRUE(handle_window_event(window, shell::WindowEvent::kCloseRequested));
    EXPECT_EQ(window.calls(), std::vector<std::string>{"hide"});
  }
}

TEST(WindowEvents, TheShellRunsTheInstalledHookForItsWindow) {
  shell::HeadlessShell shell;
  auto window = std::make_shared<fakes::RecordingWindow>();
  // Neither the window nor the hook is in place yet, so the delivery reports false.
  EXPECT_FALSE(shell.deliver_window_event_for_test("main", shell::WindowEvent::kCloseRequested));
  shell.add_window_for_test("main", window);
  shell.on_window_event(handle_window_event);
  EXPECT_TRUE(shell.deliver_window_event_for_test("main", shell::WindowEvent::kCloseRequested));
  EXPECT_FALSE(shell.deliver_window_event_for_test("other", shell::WindowEvent::kCloseRequested));
  // One entry covers all three deliveries: those before registration and to "other" never reached
  // this window.
  EXPECT_EQ(window->calls(), std::vector<std::string>{"hide"});
  EXPECT_EQ(shell.window("main"), window.get());
}

}  // namespace
}  // namespace quilltap::app
