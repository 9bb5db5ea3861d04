#pragma once

#include <filesystem>
#include <string_view>

#include "json/record.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "util/clock.hpp"

// The file half of the small settings stores: read once at start, rewritten whole on every
// change through the atomic write, an unusable file moved aside before it is replaced.
namespace quilltap::services::store_file {

template <typename T>
struct Loaded {
  T value{};
  // The file exists but could not be read or understood; it is renamed aside before the first
  // write replaces it.
  bool unusable = false;
};

// Reads `path` as T. A missing file gives T's defaults; an unreadable or unparsable one gives
// the defaults with `unusable` set. Any thread.
template <typename T>
Loaded<T> load(const std::filesystem::path& path) {
  Loaded<T> loaded;
  auto bytes = platform::read_file(path);
  if (!bytes) {
    loaded.unusable = true;
    return loaded;
  }
  if (!bytes->has_value()) {
    return loaded;
  }
  auto parsed = json::read_text<T>(**bytes);
  if (!parsed) {
    loaded.unusable = true;
    return loaded;
  }
  loaded.value = std::move(parsed).value();
  return loaded;
}

// Writes `text` over `path`: creates the owner-only folder, moves an unusable previous file
// aside (clearing `unusable`; when that fails and the file is still there, nothing is written),
// then writes through a temporary file. Failures are logged on `log` and otherwise ignored.
// Returns true when the file was written. Call under the store's lock.
bool save(const std::filesystem::path& path, std::string_view text, bool& unusable,
          util::Clock& clock, platform::FileOps& ops, const log::Target& log);

}  // namespace quilltap::services::store_file
