#include "app/single_instance.hpp"

#include <string>
#include <system_error>
#include <thread>

#include "log/log.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"

namespace quilltap::app::single_instance {
namespace {

constexpr log::Target kLog("quilltap_lib::services::single_instance");
constexpr log::Target kImpLog("quilltap_lib::services::single_instance::imp");

std::filesystem::path lock_path(const std::filesystem::path& folder) {
  return folder / (std::string(kInstanceName) + ".lock");
}

std::filesystem::path socket_path(const std::filesystem::path& folder) {
  return folder / (std::string(kInstanceName) + ".sock");
}

}  // namespace

std::filesystem::path instance_folder() {
  auto folder = platform::data_folder();
  (void)platform::ensure_private_folder(folder);
  return folder;
}

std::filesystem::path raise_socket_folder(
    const std::filesystem::path& lock_folder,
    const std::optional<std::filesystem::path>& runtime_folder) {
  if (platform::fits_unix_socket_address(socket_path(lock_folder)) || !runtime_folder) {
    return lock_folder;
  }
  return *runtime_folder;
}

std::filesystem::path raise_socket_folder() {
  std::optional<std::filesystem::path> runtime;
  if (auto value = platform::process_environment().get("XDG_RUNTIME_DIR");
      value && !value->empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(*value, ec)) {
      runtime = *value;
    }
  }
  return raise_socket_folder(instance_folder(), runtime);
}

bool acquire_single_instance(const std::filesystem::path& folder) {
  switch (platform::acquire_instance_lock(lock_path(folder))) {
    case platform::InstanceLock::acquired:
      return true;
    case platform::InstanceLock::already_held:
      kImpLog.info("single-instance: 已有实例在运行");
      return false;
    case platform::InstanceLock::failed:
      break;
  }
  kImpLog.warn("single-instance: CreateMutexW 失败，放行启动");
  return true;
}

bool acquire_single_instance() { return acquire_single_instance(instance_folder()); }

bool raise_existing_window(const std::filesystem::path& folder, const Pause& pause) {
  for (int attempt = 1; attempt <= kRaiseAttempts; ++attempt) {
    const auto answer = platform::ask_unix_line(socket_path(folder), "raise");
    if (answer && *answer == "ok") {
      return true;
    }
    // "nowin" (the instance is still starting and has no window yet) and no answer at all are
    // both asked again: the window may exist by the next try.
    if (attempt < kRaiseAttempts) {
      pause(kRaisePause);
    }
  }
  kLog.warn("single-instance: 没找到已有实例的窗口，仍然退出本进程");
  return false;
}

void raise_existing_window() {
  raise_existing_window(raise_socket_folder(),
                        [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); });
}

std::unique_ptr<platform::LineServer> serve_raise_requests(const std::filesystem::path& folder,
                                                           std::function<bool()> raise) {
  std::string error;
  auto server = platform::serve_unix_lines(
      socket_path(folder),
      [raise = std::move(raise)](const std::string& line) -> std::string {
        if (line != "raise") {
          return "unknown";
        }
        return raise() ? "ok" : "nowin";
      },
      &error);
  if (!server) {
    kLog.warn("single-instance: raise socket unavailable: {}", error);
  }
  return server;
}

}  // namespace quilltap::app::single_instance
