#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_commands.hpp"
#include "commands/dispatcher.hpp"
#include "fakes/core_state_fixture.hpp"
#include "http/runtime.hpp"
#include "lan/folder_browser.hpp"
#ifdef _WIN32
#include "platform/folder_system.hpp"
#include "platform/utf8_path.hpp"
#else
#include "platform/linux/posix_folder_system.hpp"
#endif

// The real command table over a whole CoreState in a temporary folder, wired as the application
// wires it (app::command_core), with a temporary home folder for the configuration scan and the
// folder browser, one recorder for every event (the commands' own and the pipeline's), and the
// tray's pairing line noted.
namespace quilltap::testing_support {

#ifdef _WIN32
// The Win32 folder system with the harness's home folder in place of the user's own: the
// drives and every read are the system's.
class HarnessFolderSystem final : public platform::FolderSystem {
 public:
  explicit HarnessFolderSystem(std::string home)
      : native_(platform::make_native_folder_system()), home_(std::move(home)) {}

  const platform::PathRules& rules() const override { return native_->rules(); }
  std::optional<std::string> home_folder() override { return home_; }
  std::vector<std::string> drive_roots() override { return native_->drive_roots(); }
  std::optional<std::string> resolve(const std::string& path) override {
    return native_->resolve(path);
  }
  std::optional<platform::PathAttributes> attributes(const std::string& path,
                                                     bool follow_links) override {
    return native_->attributes(path, follow_links);
  }
  std::variant<std::vector<platform::ListedEntry>, platform::IoError> list_folder(
      const std::string& path) override {
    return native_->list_folder(path);
  }
  std::optional<platform::IoError> open_folder(const std::string& path) override {
    return native_->open_folder(path);
  }

 private:
  std::unique_ptr<platform::FolderSystem> native_;
  std::string home_;
};
#endif

class CommandHarness {
 public:
  static constexpr auto kReplyDeadline = std::chrono::seconds(10);

  // `adjust` changes the core before the dispatcher takes it (a seam a test points elsewhere).
  explicit CommandHarness(commands::CommandTable table = commands::command_table(),
                          const std::function<void(commands::Core&)>& adjust = {}) {
    home = std::filesystem::canonical(f.api.dir.path()) / "home";
    std::filesystem::create_directories(home);
#ifdef _WIN32
    folder_system = std::make_unique<HarnessFolderSystem>(platform::path_to_utf8(home));
#else
    folder_system = std::make_unique<platform::posix::PosixFolderSystem>(
        home.string(), std::vector<std::string>{"/"});
#endif
    browser = std::make_shared<lan::folder_browser::FolderBrowser>(*folder_system);
    commands::AppHandle app;
    app.emit = f.api.recorded.sink();
    app.set_tray_pairing_line = [this](const std::optional<std::string>& code) {
      std::lock_guard lock(mutex_);
      tray_lines_.push_back(code.value_or(""));
    };
    auto core = app::command_core(f.core, f.presence(), browser,
                                  providers::agent_config::ConfigFolders{home, std::nullopt});
    if (adjust) {
      adjust(core);
    }
    dispatcher = std::make_shared<commands::Dispatcher>(
        std::move(core), std::move(app), runtime.executor(), runtime.blocking_pool().get_executor(),
        runtime.job_threads(), std::move(table));
  }
  ~CommandHarness() { runtime.stop(); }

  // Dispatches and waits for the one reply; a test failure when the name is not a command or no
  // reply comes in time.
  commands::Reply call(const std::string& name, const std::string& args = "{}") {
    auto promise = std::make_shared<std::promise<commands::Reply>>();
    auto future = promise->get_future();
    if (!dispatcher->dispatch(name, args,
                              [promise](commands::Reply reply) { promise->set_value(reply); })) {
      ADD_FAILURE() << name << " is not a command";
      return {};
    }
    if (future.wait_for(kReplyDeadline) != std::future_status::ready) {
      ADD_FAILURE() << name << " gave no reply within 10 s";
      return {};
    }
    return future.get();
  }
  // The ok text of a call; a test failure when it failed.
  std::string ok(const std::string& name, const std::string& args = "{}") {
    const auto reply = call(name, args);
    EXPECT_TRUE(reply.ok) << name << " " << args << ": " << reply.text;
    return reply.text;
  }
  // The error text of a call; a test failure when it succeeded.
  std::string err(const std::string& name, const std::string& args = "{}") {
    const auto reply = call(name, args);
    EXPECT_FALSE(reply.ok) << name << " " << args << ": " << reply.text;
    return reply.text;
  }

  std::vector<fakes::RecordingEvents::Event> events() const { return f.api.recorded.events(); }
  void clear_events() { f.api.recorded.clear(); }
  std::vector<std::string> tray_lines() const {
    std::lock_guard lock(mutex_);
    return tray_lines_;
  }
  lan::api_state::ApiState& api() { return f.core.api; }

  fakes::CoreStateFixture f;
  std::filesystem::path home;
  http::Runtime runtime{2, 4};
  std::unique_ptr<platform::FolderSystem> folder_system;
  std::shared_ptr<lan::folder_browser::FolderBrowser> browser;
  std::shared_ptr<commands::Dispatcher> dispatcher;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> tray_lines_;
};

}  // namespace quilltap::testing_support
