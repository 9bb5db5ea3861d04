#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/link_file.hpp"
#include "records/stored_settings.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace quilltap::presence::device_identity {

using records::DeviceIdentity;

// The codes of read_device_identity's own failures.
inline constexpr std::string_view kCodeMissing = "missing";
inline constexpr std::string_view kCodeUnreadable = "io";

// Reads device.json. Fails when the file is missing (kCodeMissing), cannot be read
// (kCodeUnreadable), is no regular file (platform::kNotRegularFile), or is not a valid
// DeviceIdentity (the JSON reader's codes and message; a byte-order mark and invalid UTF-8 are
// refused). Any thread.
Result<DeviceIdentity> read_device_identity(const std::filesystem::path& path);

// The identity stored in `data_folder`/device.json, made and stored first when there is none.
// Never fails: when nothing can be stored, the fresh identity is still returned. A file that
// does not parse is renamed aside (`device.json.corrupt-<ms>`) and replaced. Of processes that
// race on an empty folder, each ends with the identity of the one whose hard link came first.
// Blocks for the file operations; any thread.
DeviceIdentity load_or_create_device_identity(
    const std::filesystem::path& data_folder, const util::Clock& clock,
    platform::LinkFileOps& ops = platform::real_link_file_ops());

// What load_device_identity found besides the identity.
struct LoadedIdentity {
  DeviceIdentity identity;
  // device.json exists but cannot be read (the cause): nothing was written over it, and the
  // identity is a fresh one for this run only.
  std::optional<std::string> unreadable;
  // The fresh identity could not be stored (the cause).
  std::optional<std::string> not_saved;
};

// load_or_create_device_identity with what went wrong: an unreadable device.json is left as it
// is (error log), a failed store is logged at error level. Never fails.
LoadedIdentity load_device_identity(const std::filesystem::path& data_folder,
                                    const util::Clock& clock,
                                    platform::LinkFileOps& ops = platform::real_link_file_ops());

// The same in the data folder `.quilltap` of the user's home folder (else of the working folder).
DeviceIdentity load_or_create_device_identity();

// The computer's host name up to its first dot, invalid UTF-8 replaced by U+FFFD; "QuillTap"
// when the name cannot be read or is empty. Asked afresh on every call; any thread.
std::string device_display_name();

}  // namespace quilltap::presence::device_identity
