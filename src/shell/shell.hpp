#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "json/value.hpp"
#include "util/result.hpp"

namespace quilltap::shell {

struct Rgba {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
  std::uint8_t alpha;
};

// A top-level window of the shell, looked up by label ("main"). Calls from the main thread act at
// once; from any other thread they are posted to it and return true. Each returns false when the
// window refused it.
class Window {
 public:
  virtual ~Window() = default;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool set_focus() = 0;
  // Background of the window, then of its web view; false when the window's call failed.
  virtual bool set_background(Rgba colour) = 0;
  // Restore from minimised or hidden, show and bring to the front.
  virtual bool present_raise() = 0;
  virtual bool minimize() = 0;
  // Maximised becomes restored, anything else maximised.
  virtual bool toggle_maximize() = 0;
  // A system move of the window with the pointer of the last button press on its page.
  virtual bool start_dragging() = 0;
  // A close request: the same road as the window manager's close, through the window-event
  // hook (which hides the main window).
  virtual bool close() = 0;
};

// What happened to a window; only close requests are reported.
enum class WindowEvent { kCloseRequested };

// Called on the main thread; returns true to prevent the event's default (for a close request:
// the window is not destroyed).
using WindowEventHook = std::function<bool(Window& window, WindowEvent event)>;

// One call of a page: the command name, its argument object as JSON text, and the label of the
// window whose page made it.
struct PageCall {
  std::string command;
  std::string args;
  std::string window_label;
};

// Receives the reply envelope of a page call, the text {"ok":<result>} or {"err":"<text>"},
// exactly once, from any thread.
using PageReply = std::function<void(std::string envelope)>;
using PageCommands = std::function<void(PageCall call, PageReply reply)>;

// One entry of the tray menu: a separator, or an item with its id and text, greyed out unless
// enabled.
struct TrayEntry {
  std::string id;
  std::string text;
  bool enabled = false;
  bool separator = false;
};

// Called on the main thread with the id of the chosen menu item.
using TrayHandler = std::function<void(std::string_view id)>;

// Values registered once per type and looked up by type. A second registration of a type is
// refused and the new value dropped. Any thread.
class StateRegistry {
 public:
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // Nothing when no value of type T was registered.
  template <typename T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(std::type_index(typeid(T)));
    if (found == values_.end()) {
      return nullptr;
    }
    return std::any_cast<std::shared_ptr<T>>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::unordered_map<std::type_index, std::any> values_;
};

// What the core sees of the desktop shell: windows by label, events to the page, the state
// registry, the main-thread queue, the tray and the process exit.
class Shell {
 public:
  using Setup = std::function<Result<void>(Shell&)>;
  using EventListener = std::function<void(std::string_view name, const json::Value& payload)>;

  virtual ~Shell() = default;

  // Runs the event loop on the calling (main) thread; `setup` runs once when the loop is ready.
  // An error from `setup` ends the loop and is returned as exit code 101.
  // Returns the code passed to `exit`.
  virtual int run(Setup setup) = 0;

  // Nothing when there is no window with that label.
  virtual Window* window(std::string_view label) = 0;

  // Installs the hook that every window event goes through. Before run.
  virtual void on_window_event(WindowEventHook hook) = 0;

  // Answers every command call of the windows' pages with `commands`; the page is loaded once
  // setup has returned, so calls come only after this. Main thread, from setup.
  virtual void serve_page(PageCommands commands) = 0;

  // Hands `url` to the system's default handler, as an argument and never through a shell,
  // when it lies inside the open scope (shell/link_scope). Any thread; false when it is outside
  // the scope or there is no handler to give it to.
  virtual bool open_link(std::string url) = 0;

  // True when this shell has no window of its own and the page is shown by the system's
  // browser: the program then serves the page on loopback (commands/page_server) and hands its
  // address to set_page_address. Any thread.
  virtual bool page_in_browser() const { return false; }

  // The address that showing the main window opens in the browser. It holds the page's token:
  // never logged. Main thread, from setup; ignored by a shell with windows of its own.
  virtual void set_page_address(std::string address) { (void)address; }

  // Sends a named event with its payload to every page and listener. Any thread; failures are
  // dropped.
  virtual void emit_all(std::string_view name, const json::Value& payload) = 0;

  // Adds an in-process listener for every emitted event (the test bridge, tests). Any thread.
  virtual void listen(EventListener listener) = 0;

  // Runs `task` on the main thread. Any thread.
  virtual void post(std::function<void()> task) = 0;

  // Ends the event loop; `run` returns `code`. Any thread.
  virtual void exit(int code) = 0;

  virtual StateRegistry& state() = 0;

  // Builds the tray icon with its menu; `on_select` receives the chosen item's id. Main thread,
  // once; the error ends start-up.
  virtual Result<void> build_tray(std::vector<TrayEntry> entries, TrayHandler on_select) = 0;

  // Replaces the text of the menu item `id`. Any thread; an unknown id or a failure is dropped.
  virtual void set_tray_text(std::string_view id, std::string text) = 0;

  // Acts as a click on the enabled menu item `id`: runs the menu handler on the main thread,
  // then calls `done(true)` there; `done(false)` when no enabled item has that id. Any thread.
  virtual void click_tray_item(std::string id, std::function<void(bool clicked)> done) = 0;
};

}  // namespace quilltap::shell
