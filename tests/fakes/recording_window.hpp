/*
 * Turns each window operation into a line of text, so a test can check both which calls were made
 * and their order. Every override goes through note, which appends the line and returns the fixed
 * answer.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace quilltap::fakes {

// A window that records each call by name ("show", "hide", "set_background 251,248,244,255",
// ...) and answers every call with `answer`. Any thread.
class RecordingWindow final : public shell::Window {
 public:
  explicit RecordingWindow(bool answer = true) : answer_(answer) {}

  bool show() override { return note("show"); }
  bool hide() override { return note("hide"); }
  bool set_focus() override { return note("set_focus"); }
  bool set_background(shell::Rgba c) override {
    return note("set_background " + std::to_string(c.red) + "," + std::to_string(c.green) + "," +
                std::to_string(c.blue) + "," + std::to_string(c.alpha));
  }
  bool present_raise() override { return note("present_raise"); }
  bool minimize() override { return note("minimize"); }
  bool toggle_maximize() override { return note("toggle_maximize"); }
  bool start_dragging() override { return note("start_dragging"); }
  bool close() override { return note("close"); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // The call is recorded whatever the answer, so a window that answers false still shows what was
  // attempted.
  bool note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return answer_;
  }

  // Being const, it is the one member that needs no lock; a test wanting both answers needs two
  // windows.
  const bool answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
};

}  // namespace quilltap::fakes
