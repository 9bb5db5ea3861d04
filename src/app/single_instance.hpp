#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/single_instance.hpp"

namespace quilltap::app::single_instance {

inline constexpr std::string_view kInstanceName = "JqyrjBic.IukkeoPkzilvva.9a7o3u6v";
inline constexpr int kRaiseAttempts = 5;
inline constexpr std::chrono::milliseconds kRaisePause{300};

// Where the lock lives: the data folder itself (made 0700), whatever the environment says, so
// every start on one data folder meets the same lock. Never a shared folder such as /tmp, where
// another user could squat the names.
std::filesystem::path instance_folder();

// Where the raise socket lives: beside the lock in `lock_folder` when that path fits a socket
// address, else `runtime_folder` when given, else beside the lock all the same (serving it then
// fails with a warning). Pure.
std::filesystem::path raise_socket_folder(
    const std::filesystem::path& lock_folder,
    const std::optional<std::filesystem::path>& runtime_folder);
// The same for instance_folder() and $XDG_RUNTIME_DIR when it names a folder.
std::filesystem::path raise_socket_folder();

// True when this process may go on starting: it took the lock in `folder`, or taking it failed
// altogether (then a warning says the start goes on unguarded). False when another instance
// holds it. Main thread, before other threads exist.
bool acquire_single_instance(const std::filesystem::path& folder);
bool acquire_single_instance();

using Pause = std::function<void(std::chrono::milliseconds)>;

// Asks the running instance, through the raise socket in `folder`, to raise its window: up to 5
// tries, 300 ms apart. Logs a warning when
// no instance answered with a raised window. Returns whether the window was raised.
bool raise_existing_window(const std::filesystem::path& folder, const Pause& pause);
void raise_existing_window();

// First instance: answers raise requests from later starts on the raise socket in `folder` by
// calling `raise`, which returns false
// when there is no main window. Stops when the returned object is destroyed; nothing when the
// socket cannot be served (a warning says so).
std::unique_ptr<platform::LineServer> serve_raise_requests(const std::filesystem::path& folder,
                                                           std::function<bool()> raise);

}  // namespace quilltap::app::single_instance
