/*
 * Routes each call from a page by its name. Names with the plugin prefix are handled at once on
 * the calling thread against the shell, after a permission check; the others go to the Dispatcher,
 * whose answer arrives later from the call's task. Through page_commands, both routes end in the
 * same JSON envelope, with either an ok or an err member.
 */
#include "commands/page_calls.hpp"

#include <array>
#include <utility>

#include "json/writer.hpp"
#include "log/log.hpp"
#include "shell/link_scope.hpp"
#include "shell/permissions.hpp"

namespace quilltap::commands::page_calls {
namespace {

constexpr log::Target kLog("quilltap_lib::shell::page_calls");
constexpr std::string_view kPluginPrefix = "plugin:";

using WindowOperation = bool (shell::Window::*)();

struct WindowCommand {
  std::string_view name;
  WindowOperation operation;
};

// shell_command compares whole names against these rows, so a further window operation needs a row
// here and a name that the permission check lets through.
const std::array<WindowCommand, 5> kWindowCommands = {{
    {"plugin:window|minimize", &shell::Window::minimize},
    {"plugin:window|toggle_maximize", &shell::Window::toggle_maximize},
    {"plugin:window|internal_toggle_maximize", &shell::Window::toggle_maximize},
    {"plugin:window|start_dragging", &shell::Window::start_dragging},
    {"plugin:window|close", &shell::Window::close},
}};

// Reads its argument through CallArgs, so a bad path gets the same error text as in a dispatched
// command.
Reply open_link(shell::Shell& shell, const std::string& name, std::string args) {
  const CallArgs call_args(name, std::move(args));
  auto path = call_args.required_text("path");
  if (!path) {
    return fail(path.error().message);
  }
  // The scope check has to come before the shell is asked to open anything; the log line leaves
  // the address out.
  if (!shell::link_in_scope(*path)) {
    kLog.info("refused to open a link outside the open scope");
    return fail("the address is outside the open scope");
  }
  if (!shell.open_link(std::move(path).value())) {
    return fail("no handler could open the address");
  }
  return ok_null();
}

Reply shell_command(shell::Shell& shell, std::string_view window_label, const std::string& name,
                    std::string args, PageHost host) {
  // Comes first so that a name the window may not use has no effect; "not found" is thus left for
  // permitted names that no branch below handles.
  if (!shell::permissions::allowed(name, window_label)) {
    return fail(shell::permissions::not_allowed_text(name));
  }
  // Only acknowledged: nothing is registered or removed here.
  if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
    return ok_null();
  }
  for (const auto& command : kWindowCommands) {
    if (name == command.name) {
      if (host == PageHost::kBrowser) {
        return fail(std::string(kNoWindowText));
      }
      shell::Window* window = shell.window(window_label);
      if (window != nullptr && !(window->*command.operation)()) {
        return fail("the window refused " + name);
      }
      return ok_null();
    }
  }
  if (name == "plugin:shell|open") {
    return open_link(shell, name, std::move(args));
  }
  return fail(unknown_command_text(name));
}

}  // namespace

// A success text is already JSON and goes in as it stands, so "null" gives {"ok":null}; an error
// is plain text and must be quoted and escaped first.
std::string reply_envelope(const Reply& reply) {
  if (reply.ok) {
    return "{\"ok\":" + reply.text + "}";
  }
  std::string out = "{\"err\":";
  json::append_quoted(out, reply.text);
  out += "}";
  return out;
}

void call(shell::Shell& shell, const Dispatcher& dispatcher, std::string_view window_label,
          std::string name, std::string args, ReplyChannel reply, PageHost host) {
  if (name.starts_with(kPluginPrefix)) {
    reply(shell_command(shell, window_label, name, std::move(args), host));
    return;
  }
  // Built beforehand because the name is moved into dispatch().
  std::string missing = unknown_command_text(name);
  // The channel is passed as a copy, since it is still needed here when dispatch() returns false
  // without calling it.
  if (!dispatcher.dispatch(std::move(name), std::move(args), reply)) {
    reply(fail(std::move(missing)));
  }
}

shell::PageCommands page_commands(shell::Shell& shell,
                                  std::shared_ptr<const Dispatcher> dispatcher) {
  // The shell is captured by reference and must outlive the returned function, while the
  // dispatcher is kept alive by shared ownership.
  return [&shell, dispatcher = std::move(dispatcher)](shell::PageCall page_call,
                                                      shell::PageReply reply) {
    call(shell, *dispatcher, page_call.window_label, std::move(page_call.command),
         std::move(page_call.args),
         [reply = std::move(reply)](Reply answer) { reply(reply_envelope(answer)); });
  };
}

}  // namespace quilltap::commands::page_calls
