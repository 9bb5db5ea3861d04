#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "shell/shell.hpp"

// The one door of the page's calls, shared by the window's script message handler and the test
// bridge: the shell's own commands under the main window's permissions, everything else through
// the dispatcher.
namespace quilltap::commands::page_calls {

// Where the page runs: in a window of the shell, or in the system's browser, where the window
// commands have no window to act on.
enum class PageHost { kWindow, kBrowser };

// The error of a window command from a page in the browser.
inline constexpr std::string_view kNoWindowText =
    "the page has no window of its own: it is open in the browser";

// The reply as the page reads it: {"ok":<result>} or {"err":"<text>"}.
std::string reply_envelope(const Reply& reply);

// Answers one call of the page in the window `window_label`:
// - a name beginning "plugin:" is refused with "Command <name> not allowed by ACL" unless the
//   main window's allow-list grants it to that window. A granted call is handled by the shell:
//   "plugin:event|listen" and "|unlisten" answer null (every event reaches the page anyway); the
//   window operations minimize, toggle_maximize, close, start_dragging and
//   internal_toggle_maximize act on the calling window and answer null (also when the shell has
//   no such window, as over the test bridge); from a page in the browser (`host` kBrowser) they
//   fail with kNoWindowText and no window is touched; "plugin:shell|open" hands its `path` argument
//   to the system's handler when it lies in the open scope. Any other granted name fails with
//   "Command <name> not found";
// - any other name goes to the dispatcher; "Command <name> not found" when it has no such
//   command.
// `reply` receives exactly one reply. Any thread.
void call(shell::Shell& shell, const Dispatcher& dispatcher, std::string_view window_label,
          std::string name, std::string args, ReplyChannel reply,
          PageHost host = PageHost::kWindow);

// The shell's page handler over `call`, replying with reply_envelope. `shell` must outlive it.
shell::PageCommands page_commands(shell::Shell& shell,
                                  std::shared_ptr<const Dispatcher> dispatcher);

}  // namespace quilltap::commands::page_calls
