#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/single_instance.hpp"

namespace quilltap::app::single_instance {

inline constexpr std::string_view kInstanceName = "JqyrjBic.IukkeoPkzilvva.9a7o3u6v";
inline constexpr int kRaiseAttempts = 5;
inline constexpr std::chrono::milliseconds kRaisePause{300};

// Where one instance's lock file and raise socket lie.
struct InstanceFiles {
  std::filesystem::path lock;
  std::filesystem::path socket;
};

// The files in the data folder `data`: the lock inside it, the raise socket beside the lock when
// that path fits a socket address, else in `runtime_folder` (under the name derived from
// `data`) when given, else beside the lock all the same (serving it then fails with a warning).
// Pure.
InstanceFiles data_folder_files(const std::filesystem::path& data,
                                const std::optional<std::filesystem::path>& runtime_folder);
// The files in the session's runtime folder for the data folder `data`: both named after a
// hash of data's path, so every start on one data folder meets the same ones. Pure.
InstanceFiles runtime_folder_files(const std::filesystem::path& data,
                                   const std::filesystem::path& runtime_folder);

struct Guard {
  enum class Outcome {
    first,    // this process took the lock and goes on starting
    second,   // another instance holds it; `files.socket` reaches it
    refused,  // no lock could be taken anywhere; `refusal` names each path and why
  };
  Outcome outcome = Outcome::refused;
  InstanceFiles files;
  std::string refusal;
};

// Takes the instance lock for the data folder `data` (which the caller has tried to make):
// inside it when the lock file there can be opened (for writing, else read-only) and the folder
// can hold the raise socket; otherwise in `runtime_folder` (runtime_folder_files), and only
// when that fails too (or there is none) in `data` without a usable raise socket. Logs "已有实例在
// 运行" for a held lock and the refusal at error level. Main thread, before other threads exist.
Guard acquire_single_instance(const std::filesystem::path& data,
                              const std::optional<std::filesystem::path>& runtime_folder);
// The same for the data folder (made 0700 first) and $XDG_RUNTIME_DIR when it names a folder.
Guard acquire_single_instance();

using Pause = std::function<void(std::chrono::milliseconds)>;

// Asks the running instance, through the raise socket `socket`, to raise its window: up to 5
// tries, 300 ms apart. Logs a warning when no instance answered with a raised window. Returns
// whether the window was raised.
bool raise_existing_window(const std::filesystem::path& socket, const Pause& pause);
void raise_existing_window(const std::filesystem::path& socket);

// First instance: answers raise requests from later starts on the raise socket `socket` by
// calling `raise`, which returns false when there is no main window. Stops when the returned
// object is destroyed; nothing when the socket cannot be served (a warning says so).
std::unique_ptr<platform::LineServer> serve_raise_requests(const std::filesystem::path& socket,
                                                           std::function<bool()> raise);

}  // namespace quilltap::app::single_instance
