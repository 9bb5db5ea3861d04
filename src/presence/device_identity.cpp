#include "presence/device_identity.hpp"

#include <utility>

#include "json/record.hpp"
#include "json/value.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "platform/network.hpp"
#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"
#include "records/ids.hpp"
#include "util/times.hpp"
#include "util/utf8.hpp"

namespace quilltap::presence::device_identity {
namespace {

constexpr log::Target kLog("quilltap_lib::presence::device_identity");
constexpr const char* kFallbackName = "QuillTap";
constexpr const char* kFileName = "device.json";

bool is_unparsable(const Error& error) {
  return error.code == json::kSyntaxError || error.code == json::kDataError ||
         error.code == platform::kNotRegularFile;
}

// An unparsable file goes aside first, so that replacing it loses nothing for good.
void set_aside_if_unparsable(const std::filesystem::path& path, const Error& error,
                             const util::Clock& clock) {
  if (!is_unparsable(error)) {
    return;
  }
  if (auto moved = platform::rename_aside_corrupt(path, clock.now_ms())) {
    kLog.warn("{} could not be read ({}); moved to {}", platform::path_to_utf8(path), error.message,
              platform::path_to_utf8(*moved));
  }
}

// The last resort when the create-once steps did not store the identity: write over whatever
// is there. The caller keeps its fresh identity either way; a failure is logged and given back.
std::optional<std::string> write_directly(const std::filesystem::path& path,
                                          const std::string& contents) {
  auto written = platform::write_file_atomic(path, contents);
  if (written) {
    return std::nullopt;
  }
  kLog.error("device identity not saved, this device will have a new id after a restart: {}",
             written.error().message);
  return written.error().message;
}

std::string uuid_hex() {
  std::string uuid = records::new_uuid_v4();
  std::erase(uuid, '-');
  return uuid;
}

}  // namespace

Result<DeviceIdentity> read_device_identity(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    return make_error(bytes.error().code == platform::kNotRegularFile
                          ? std::string(platform::kNotRegularFile)
                          : std::string(kCodeUnreadable),
                      bytes.error().message);
  }
  if (!bytes->has_value()) {
    return make_error(std::string(kCodeMissing), platform::path_to_utf8(path) + " does not exist");
  }
  return json::read_text<DeviceIdentity>(**bytes);
}

DeviceIdentity load_or_create_device_identity(const std::filesystem::path& data_folder,
                                              const util::Clock& clock,
                                              platform::LinkFileOps& ops) {
  return load_device_identity(data_folder, clock, ops).identity;
}

LoadedIdentity load_device_identity(const std::filesystem::path& data_folder,
                                    const util::Clock& clock, platform::LinkFileOps& ops) {
  const std::filesystem::path path = data_folder / kFileName;
  LoadedIdentity loaded;
  auto stored = read_device_identity(path);
  if (stored) {
    loaded.identity = std::move(*stored);
    return loaded;
  }
  if (stored.error().code == kCodeUnreadable) {
    // The id paired phones know may be in there: a new file would replace it for good.
    kLog.error("device.json exists but cannot be read; nothing is written over it: {}",
               stored.error().message);
    loaded.identity =
        DeviceIdentity{records::new_device_id(), util::rfc3339_nanos_offset(clock.now())};
    loaded.unreadable = stored.error().message;
    return loaded;
  }
  set_aside_if_unparsable(path, stored.error(), clock);

  DeviceIdentity fresh{records::new_device_id(), util::rfc3339_nanos_offset(clock.now())};
  const std::string contents = json::write_pretty(fresh);
  (void)platform::ensure_private_folder(data_folder);

  const std::filesystem::path temp = data_folder / ("device.tmp-" + uuid_hex());
  loaded.identity = fresh;
  if (ops.write_synced(temp, contents) != 0) {
    (void)ops.remove(temp);
    loaded.not_saved = write_directly(path, contents);
    return loaded;
  }
  // link(2) refuses an existing name, which makes the first process to get here the one whose
  // identity every other process adopts.
  const int linked = ops.link(temp, path);
  (void)ops.remove(temp);
  if (linked == 0) {
    return loaded;
  }
  auto winner = read_device_identity(path);
  if (winner) {
    loaded.identity = std::move(*winner);
    return loaded;
  }
  set_aside_if_unparsable(path, winner.error(), clock);
  loaded.not_saved = write_directly(path, contents);
  return loaded;
}

DeviceIdentity load_or_create_device_identity() {
  return load_or_create_device_identity(platform::data_folder(), util::system_clock());
}

std::string device_display_name() {
  const auto raw = platform::host_name();
  if (!raw) {
    return kFallbackName;
  }
  // The physical DNS host name is a single label: a Linux host name may carry the domain too.
  const std::string first_label = raw->substr(0, raw->find('.'));
  if (first_label.empty()) {
    return kFallbackName;
  }
  return util::lossy_utf8(first_label);
}

}  // namespace quilltap::presence::device_identity
