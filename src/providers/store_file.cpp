/*
 * Keeps one settings file on disk in order, from clearing leftovers to replacing its content. When
 * a store opens, stale temporary files go first, then whatever sits at the path without being a
 * regular file is renamed aside. Later saves create the folder, move an unreadable file out of the
 * way and write atomically. The caller's `unusable` flag links these steps: it stays set until the
 * old file has been dealt with.
 */
#include "providers/store_file.hpp"

#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"

namespace quilltap::providers::store_file {

void remove_stale_temp_files(const std::filesystem::path& path, const log::Target& log) {
  // A bare name such as "workdirs.json" has no parent path, so the current folder is searched.
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const auto stale =
      platform::remove_stale_temp_files(folder, platform::path_to_utf8(path.filename()));
  for (const auto& removed : stale.removed) {
    log.warn("removed the temporary file of an interrupted write: {}",
             platform::path_to_utf8(removed));
  }
  for (const auto& error : stale.errors) {
    log.warn("temporary file of an interrupted write not removed: {}", error.message);
  }
}

void set_aside_not_regular(const std::filesystem::path& path, bool& unusable, util::Clock& clock,
                           const log::Target& log) {
  if (auto moved = platform::rename_aside_corrupt(path, clock.now_ms())) {
    log.warn("{} is not a regular file; renamed to {}", platform::path_to_utf8(path),
             platform::path_to_utf8(*moved));
    // Cleared only on success; if the rename fails, the flag makes the next save() try again to
    // move it.
    unusable = false;
  } else {
    log.warn("{} is not a regular file and could not be renamed aside: {}",
             platform::path_to_utf8(path), moved.error().message);
  }
}

Result<void> save(const std::filesystem::path& path, std::string_view text, bool& unusable,
                  util::Clock& clock, platform::FileOps& ops, const log::Target& log) {
  if (const auto folder = path.parent_path(); !folder.empty()) {
    // A folder that cannot be made shows up as a failed write below.
    (void)platform::ensure_private_folder(folder);
  }
  if (unusable) {
    auto aside = platform::move_unusable_aside(path, clock.now_ms());
    if (!aside) {
      log.error("{} not saved, unreadable file kept: {}", platform::path_to_utf8(path),
                aside.error().message);
      // Returning before the write keeps the unreadable file's content from being overwritten.
      return save_failed(aside.error().message);
    }
    if (aside->has_value()) {
      log.warn("unreadable {} renamed to {}", platform::path_to_utf8(path),
               platform::path_to_utf8(**aside));
    }
    // Cleared before the write, so a retry after a failed write does not move a file aside again.
    unusable = false;
  }
  if (auto written = platform::write_file_atomic(path, text, ops); !written) {
    log.error("{} not saved: {}", platform::path_to_utf8(path), written.error().message);
    return save_failed(written.error().message);
  }
  return {};
}

}  // namespace quilltap::providers::store_file
