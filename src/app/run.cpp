#include "app/run.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include "app/core_state.hpp"
#include "app/setup.hpp"
#include "app/single_instance.hpp"
#include "app/window_events.hpp"
#include "commands/test_bridge.hpp"
#include "environment/setup_host.hpp"
#include "http/runtime.hpp"
#include "log/log.hpp"
#include "platform/environment.hpp"
#include "platform/memory.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/process_variables.hpp"
#include "platform/signals.hpp"
#include "platform/thread.hpp"
#include "platform/utf8_path.hpp"
#include "shell/desktop.hpp"
#include "shell/headless/headless_shell.hpp"

namespace quilltap::app {
namespace {

constexpr log::Target kLog("quilltap_lib");
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// What the shell is built from: the application's identity and its one window.
struct AppContext {
  std::string title = "QuillTap";
  std::string main_window = "main";
};

// Asks the main thread to raise the main window and waits for the answer; false without one.
bool raise_main_window(shell::Shell& shell) {
  auto raised = std::make_shared<std::promise<bool>>();
  auto answer = raised->get_future();
  shell.post([&shell, raised] {
    shell::Window* window = shell.window("main");
    raised->set_value(window != nullptr && window->present_raise());
  });
  return answer.wait_for(std::chrono::milliseconds(900)) == std::future_status::ready &&
         answer.get();
}

// The tray's icon file goes where the single-instance files may go: the private runtime folder
// when the session has one, else the data folder; never a path built from an unset variable.
std::filesystem::path tray_icon_folder() {
  if (auto runtime = platform::process_environment().get("XDG_RUNTIME_DIR");
      runtime && !runtime->empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(platform::path_from_utf8(*runtime), ec)) {
      return platform::path_from_utf8(*runtime) / "quilltap";
    }
  }
  return platform::data_folder();
}

// The desktop shell when a display can be used, else the headless one with a warning.
std::unique_ptr<shell::Shell> make_shell(bool headless_asked, const RunOptions& options) {
  if (!headless_asked) {
    if (!shell::display_available(platform::process_environment())) {
      kLog.warn("no display available: running without window and tray");
    } else {
      shell::DesktopShellOptions desktop_options;
      desktop_options.page = options.page;
      desktop_options.page_console_to_stdout = options.page_console_to_stdout;
      desktop_options.icon_folder = tray_icon_folder();
      if (auto desktop = shell::open_desktop_shell(std::move(desktop_options))) {
        return desktop;
      }
      kLog.warn("the display cannot be opened: running without window and tray");
    }
  }
  return std::make_unique<shell::HeadlessShell>();
}

// How long the end of the process waits for a stopped agent's run to store what it printed.
constexpr std::chrono::milliseconds kRunStoreLimit(5000);

// The one way the first instance ends (the tray's quit, a termination signal): the running
// agent's process group is stopped and its run stored first, so no agent outlives the program.
// A second caller waits for the first to end the process.
[[noreturn]] void end_process(shell::Shell& shell, int code) {
  static std::atomic<bool> ending = false;
  if (ending.exchange(true)) {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  if (const auto core = shell.state().try_state<CoreState>()) {
    core->api.run_worker->shut_down(kRunStoreLimit);
  }
  platform::exit_process_now(code);
}

int run_first_instance(bool headless_asked, const std::filesystem::path& raise_socket,
                       std::optional<commands::test_bridge::BridgeConfig> test_bridge,
                       std::shared_ptr<const environment::SetupHost> setup_host,
                       const RunOptions& options) {
  AppContext context;
  auto built = platform::run_on_thread_with_stack(kContextStackBytes, "create-context",
                                                  [&context] { context = AppContext{}; });
  if (!built) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                 built.error().message.c_str());
    platform::exit_process_now(101);
  }

  // Everything below lives until the process ends; nothing is torn down (see exit_process_now).
  shell::Shell* shell = make_shell(headless_asked, options).release();
  shell->on_window_event(handle_window_event);
  auto* runtime = new http::Runtime();
  auto* raise_server = app::single_instance::serve_raise_requests(raise_socket, [shell] {
                         return raise_main_window(*shell);
                       }).release();
  (void)raise_server;
  AppServices services = real_app_services(*runtime, std::move(setup_host));
  services.test_bridge = std::move(test_bridge);
  if (auto watched = platform::on_termination_signals(
          [shell](int signal) { end_process(*shell, 128 + signal); });
      !watched) {
    kLog.warn("termination signals not handled: {}", watched.error().message);
  }
  const int code = shell->run([&services](shell::Shell& s) { return setup_app(s, services); });
  end_process(*shell, code);
}

}  // namespace

int run(int argc, char** argv, const RunOptions& options) {
  // The bridge's token and port are read once, here, and taken out of the environment before
  // any thread or child exists: agent runs, set-up jobs and the web view's helper processes
  // inherit the environment, and the token opens every desktop command.
  auto test_bridge = commands::test_bridge::bridge_config(platform::process_environment());
  platform::remove_process_variable(commands::test_bridge::kTokenVariable);
  platform::remove_process_variable(commands::test_bridge::kPortVariable);
  log::init_from_env();
  platform::return_freed_memory_promptly();
  // Kept-alive LAN clients, agent pipes and the stores all take descriptors; the children get
  // the old limit back.
  const auto soft_limit = platform::open_file_limit();
  if (const auto raised = platform::raise_open_file_limit(); raised != soft_limit) {
    kLog.info("open files: soft limit raised from {} to {}", soft_limit, raised);
  }
  if (!test_bridge) {
    std::fprintf(stderr, "%s\n", test_bridge.error().message.c_str());
    return 2;
  }
  auto setup_host = environment::setup_host_from(platform::process_environment());
  if (!setup_host) {
    std::fprintf(stderr, "%s\n", setup_host.error().message.c_str());
    return 2;
  }
  const auto guard = app::single_instance::acquire_single_instance();
  using Outcome = app::single_instance::Guard::Outcome;
  if (guard.outcome == Outcome::second) {
    kLog.info("已有实例在运行，把它的窗口拎到前台后退出本进程");
    app::single_instance::raise_existing_window(guard.files.socket);
    return 0;
  }
  if (guard.outcome == Outcome::refused) {
    // Unguarded, a second instance would overwrite this one's stores; the guard logged why.
    return 1;
  }
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--headless") {
      headless = true;
    }
  }
  if (!headless) {
    shell::prepare_desktop_environment();
  }
  try {
    return run_first_instance(
        headless, guard.files.socket, std::move(test_bridge).value(),
        std::make_shared<const environment::SetupHost>(std::move(setup_host).value()), options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fatal start-up error: %s\n", error.what());
    platform::exit_process_now(101);
  }
}

}  // namespace quilltap::app
