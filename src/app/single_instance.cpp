#include "app/single_instance.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"

namespace quilltap::app::single_instance {
namespace {

constexpr log::Target kLog("quilltap_lib::services::single_instance");
constexpr log::Target kImpLog("quilltap_lib::services::single_instance::imp");

// The name both files take in the runtime folder: a hash (64-bit FNV-1a) of the data folder's
// path, so data folders of one session never share a lock there. Short, since the socket's
// whole path must fit a socket address (107 bytes) even under a deep runtime folder.
std::string derived_name(const std::filesystem::path& data) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char byte : platform::path_to_utf8(data.lexically_normal())) {
    hash = (hash ^ byte) * 0x100000001b3ULL;
  }
  return fmt::format("quilltap-{:016x}", hash);
}

std::optional<std::filesystem::path> runtime_folder() {
  if (auto value = platform::process_environment().get("XDG_RUNTIME_DIR");
      value && !value->empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(platform::path_from_utf8(*value), ec)) {
      return platform::path_from_utf8(*value);
    }
  }
  return std::nullopt;
}

}  // namespace

InstanceFiles data_folder_files(const std::filesystem::path& data,
                                const std::optional<std::filesystem::path>& runtime_folder) {
  InstanceFiles files{data / (std::string(kInstanceName) + ".lock"),
                      data / (std::string(kInstanceName) + ".sock")};
  if (!platform::fits_unix_socket_address(files.socket) && runtime_folder) {
    files.socket = *runtime_folder / (derived_name(data) + ".sock");
  }
  return files;
}

InstanceFiles runtime_folder_files(const std::filesystem::path& data,
                                   const std::filesystem::path& runtime_folder) {
  const std::string name = derived_name(data);
  return {runtime_folder / (name + ".lock"), runtime_folder / (name + ".sock")};
}

Guard acquire_single_instance(const std::filesystem::path& data,
                              const std::optional<std::filesystem::path>& runtime_folder) {
  // Every start on one data folder makes the same choice, so they all meet one lock: the data
  // folder while it can hold both files, else the session's runtime folder.
  std::vector<InstanceFiles> places;
  std::vector<std::string> failures;
  const InstanceFiles in_data = data_folder_files(data, runtime_folder);
  const bool data_holds_socket = platform::can_create_entries_in(data);
  if (data_holds_socket) {
    places.push_back(in_data);
  } else {
    failures.push_back(platform::path_to_utf8(data) + ": cannot hold the raise socket");
  }
  if (runtime_folder) {
    places.push_back(runtime_folder_files(data, *runtime_folder));
  }
  if (!data_holds_socket) {
    places.push_back(in_data);
  }
  for (const auto& files : places) {
    const auto lock = platform::acquire_instance_lock(files.lock);
    switch (lock.state) {
      case platform::InstanceLock::acquired:
        if (!failures.empty()) {
          kImpLog.warn("single-instance: lock taken at {} ({})", platform::path_to_utf8(files.lock),
                       fmt::join(failures, "; "));
        }
        return {Guard::Outcome::first, files, {}};
      case platform::InstanceLock::already_held:
        kImpLog.info("single-instance: 已有实例在运行");
        return {Guard::Outcome::second, files, {}};
      case platform::InstanceLock::failed:
        failures.push_back(platform::path_to_utf8(files.lock) + ": " + lock.reason);
        break;
    }
  }
  if (!runtime_folder) {
    failures.push_back("XDG_RUNTIME_DIR: no runtime folder");
  }
  Guard refused;
  refused.refusal = fmt::format("{}", fmt::join(failures, "; "));
  kImpLog.error("single-instance: cannot take the instance lock, not starting: {}",
                refused.refusal);
  return refused;
}

Guard acquire_single_instance() {
  const auto data = platform::data_folder();
  // A folder that cannot be made shows below as a lock that cannot be taken in it.
  (void)platform::ensure_private_folder(data);
  return acquire_single_instance(data, runtime_folder());
}

bool raise_existing_window(const std::filesystem::path& socket, const Pause& pause) {
  for (int attempt = 1; attempt <= kRaiseAttempts; ++attempt) {
    const auto answer = platform::ask_unix_line(socket, "raise");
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

void raise_existing_window(const std::filesystem::path& socket) {
  raise_existing_window(socket,
                        [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); });
}

std::unique_ptr<platform::LineServer> serve_raise_requests(const std::filesystem::path& socket,
                                                           std::function<bool()> raise) {
  std::string error;
  auto server = platform::serve_unix_lines(
      socket,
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
