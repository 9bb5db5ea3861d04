#include "providers/store_file.hpp"

#include "platform/paths.hpp"

namespace quilltap::providers::store_file {

bool save(const std::filesystem::path& path, std::string_view text, bool& unusable,
          util::Clock& clock, platform::FileOps& ops, const log::Target& log) {
  if (const auto folder = path.parent_path(); !folder.empty()) {
    // A folder that cannot be made shows up as a failed write below.
    (void)platform::ensure_private_folder(folder);
  }
  if (unusable) {
    auto aside = platform::rename_aside_corrupt(path, clock.now_ms());
    if (aside) {
      log.warn("unreadable {} renamed to {}", path.string(), aside->string());
    } else if (auto still_there = platform::read_file(path);
               !still_there || still_there->has_value()) {
      log.warn("{} not saved, unreadable file kept: {}", path.string(), aside.error().message);
      return false;
    }
    unusable = false;
  }
  if (auto written = platform::write_file_atomic(path, text, ops); !written) {
    log.warn("{} not saved: {}", path.string(), written.error().message);
    return false;
  }
  return true;
}

}  // namespace quilltap::providers::store_file
