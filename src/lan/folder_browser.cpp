/*
 * Turns a client's folder path into one page of subfolders, and turns the results into JSON text.
 * A path passes through resolve_folder first, which refuses it or yields a plain, resolved path
 * within the home folder or a drive root; both validate_workdir and list_directory start there. A
 * listing then filters all entries, sorts them, and runs the costlier per-folder checks on the
 * requested page only. Raw paths are kept for file system calls, and display_path makes the lossy
 * text that goes out.
 */
#include "lan/folder_browser.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "json/writer.hpp"
#include "util/text.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"

namespace quilltap::lan::folder_browser {
namespace {

// A kept entry of step one: everything needed to sort and, for the page, to describe it.
struct Candidate {
  std::string name;  // lossy text
  // Stays raw until the page is built, because the later attribute, join and open calls need the
  // real path and not its display text.
  std::string path;  // raw path of the folder (a link's resolved target)
  bool is_link = false;
  // Computed once per entry, so the sort does not convert names again at each comparison.
  std::string sort_key;
  // The path is not UTF-8 text: its display text is lossy and names no folder.
  bool invalid_name = false;
};

}  // namespace

namespace {

void write_entry(json::Writer& out, const FolderEntry& entry) {
  out.begin_object();
  out.key("name");
  out.string(entry.name);
  out.key("absolutePath");
  out.string(entry.absolute_path);
  out.key("isSymlink");
  out.boolean(entry.is_symlink);
  out.key("hidden");
  out.boolean(entry.hidden);
  out.key("hints");
  out.begin_object();
  out.key("git");
  out.boolean(entry.git);
  out.end_object();
  if (entry.error) {
    out.key("error");
    out.string(*entry.error);
  }
  out.end_object();
}

}  // namespace

std::string write_platform_info(const PlatformInfo& info) {
  json::Writer out;
  out.begin_object();
  out.key("platform");
  out.string(info.platform);
  out.key("pathSeparator");
  out.string(info.path_separator);
  out.key("homeDir");
  out.string(info.home_dir);
  out.key("drives");
  out.begin_array();
  for (const auto& drive : info.drives) {
    out.string(drive);
  }
  out.end_array();
  out.end_object();
  return out.take();
}

std::string write_folder_listing(const FolderListing& listing) {
  json::Writer out;
  out.begin_object();
  out.key("path");
  out.string(listing.path);
  out.key("parentPath");
  // The parentPath key is written even without a parent, with null as its value, whereas
  // nextCursor below is left out when unset.
  if (listing.parent_path) {
    out.string(*listing.parent_path);
  } else {
    out.null();
  }
  out.key("entries");
  out.begin_array();
  for (const auto& entry : listing.entries) {
    write_entry(out, entry);
  }
  out.end_array();
  out.key("truncated");
  out.boolean(listing.truncated);
  if (listing.next_cursor) {
    out.key("nextCursor");
    out.string(*listing.next_cursor);
  }
  out.end_object();
  return out.take();
}

FolderError map_io_error(const platform::IoError& error) {
  return error.permission_denied ? FolderError::kPermissionDenied : FolderError::kExecutionFailed;
}

PlatformInfo FolderBrowser::platform_roots() const {
  const auto home = system_->home_folder();
  return PlatformInfo{"windows", std::string(system_->rules().separator()),
                      home ? display_path(*home) : std::string(), list_drive_roots()};
}

std::vector<std::string> FolderBrowser::list_drive_roots() const { return system_->drive_roots(); }

std::string FolderBrowser::display_path(std::string_view path) const {
  return util::lossy_utf8(system_->rules().plain_form(path));
}

// Gathers the allowed roots afresh, the home folder if there is one and then the drives, and
// leaves the comparison to the path rules. The path must already be resolved, as no link is
// followed here.
bool FolderBrowser::is_path_allowed(std::string_view path) const {
  std::vector<std::string> roots;
  if (auto home = system_->home_folder()) {
    roots.push_back(std::move(*home));
  }
  for (auto& drive : system_->drive_roots()) {
    roots.push_back(std::move(drive));
  }
  return system_->rules().is_path_allowed(path, roots);
}

FolderResult<std::string> FolderBrowser::resolve_folder(const std::string& path) const {
  const platform::PathRules& rules = system_->rules();
  // Network paths are refused on their text alone: resolving one would already reach out to
  // the remote host.
  if (rules.is_network_path(path)) {
    return FolderError::kUncNotAllowed;
  }
  // The OS would read the path only up to a NUL and so name another folder ("/etc\0junk").
  if (path.find('\0') != std::string::npos) {
    return FolderError::kPathInvalid;
  }
  // From here on the checks use the resolved path, so a link is judged by where it leads and not
  // by where it sits.
  const auto resolved = system_->resolve(path);
  if (!resolved) {
    return FolderError::kPathInvalid;
  }
  std::string plain = rules.plain_form(*resolved);
  // Reached through a link, a folder whose path is not UTF-8 would be shown (and kept as a
  // working folder) under a lossy text that names another folder or none.
  if (!util::is_valid_utf8(plain)) {
    return FolderError::kPathInvalid;
  }
  // Looked up without following links: the path is already resolved, so a link still found at this
  // place is refused, as is anything that is not a folder.
  const auto attributes = system_->attributes(plain, false);
  if (!attributes || !attributes->directory || attributes->link) {
    return FolderError::kPathInvalid;
  }
  if (!is_path_allowed(plain)) {
    return FolderError::kPathOutsideAllowlist;
  }
  return plain;
}

FolderResult<std::string> FolderBrowser::validate_workdir(std::string_view path) const {
  // resolve_folder does not trim, so surrounding blanks are removed here, before its checks see
  // the text.
  auto folder = resolve_folder(std::string(util::trim(path)));
  if (!folder) {
    return folder.error();
  }
  return display_path(folder.value());
}

FolderResult<FolderListing> FolderBrowser::list_directory(
    const std::optional<std::string>& path, bool show_hidden, std::optional<std::uint64_t> limit,
    const std::optional<std::string>& cursor) const {
  std::string requested;
  if (path && !util::trim(*path).empty()) {
    requested = std::string(util::trim(*path));
  } else if (auto home = system_->home_folder()) {
    requested = std::move(*home);
  } else {
    return FolderError::kPathInvalid;
  }
  auto resolved = resolve_folder(requested);
  if (!resolved) {
    return resolved.error();
  }
  const std::string& folder = resolved.value();
  const platform::PathRules& rules = system_->rules();

  // A limit of 0 becomes 1 and one of 5000 becomes 1000, so a page can hold at least one entry and
  // a cursor moves forward.
  const std::uint64_t page_size =
      std::clamp<std::uint64_t>(limit.value_or(kDefaultPageSize), 1, kLargestPageSize);
  std::uint64_t start = 0;
  if (cursor) {
    start = folder_api::parse_unsigned(util::trim(*cursor)).value_or(0);
  }

  auto listed = system_->list_folder(folder);
  if (const auto* error = std::get_if<platform::IoError>(&listed)) {
    return map_io_error(*error);
  }

  // Every entry is examined before paging, since the sort order and the total count depend on the
  // whole filtered set.
  std::vector<Candidate> candidates;
  for (const auto& entry : std::get<std::vector<platform::ListedEntry>>(listed)) {
    std::string name = util::lossy_utf8(entry.name);
    if (name.empty() || name == "." || name == "..") {
      continue;
    }
    if (!show_hidden && (name.starts_with('.') || entry.hidden)) {
      continue;
    }
    const std::string joined = rules.join(folder, entry.name);
    const auto own = system_->attributes(joined, false);
    // An entry whose attributes cannot be read, for instance one deleted since the listing, is
    // left out without failing the request.
    if (!own) {
      continue;
    }
    std::string target = joined;
    // A link is replaced by its resolved target, while its own name is kept for display and
    // sorting. A link that does not resolve is dropped.
    if (own->link) {
      const auto link_target = system_->resolve(joined);
      if (!link_target) {
        continue;
      }
      target = rules.plain_form(*link_target);
    }
    // Follows links this time, so that only real folders and links leading to folders remain;
    // files are dropped here.
    const auto followed = system_->attributes(target, true);
    if (!followed || !followed->directory) {
      continue;
    }
    // The key and the validity flag must be taken before name and target are moved into the
    // candidate below.
    std::string key = util::unicode_lower(name);
    const bool invalid_name = !util::is_valid_utf8(target);
    candidates.push_back(
        Candidate{std::move(name), std::move(target), own->link, std::move(key), invalid_name});
  }
  // Stable, so names that differ only in letter case keep the order in which the system listed
  // them. Paging relies on a repeatable order, because the next call lists and sorts again.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.sort_key < b.sort_key; });

  const std::uint64_t count = candidates.size();
  // The end saturates at the largest value instead of wrapping round, which a huge cursor would
  // otherwise cause. With 450 candidates, start 200 and page size 200, the end is 400, the page
  // covers 200 to 399 and the next cursor is "400".
  const std::uint64_t end_index = start > std::numeric_limits<std::uint64_t>::max() - page_size
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : start + page_size;
  // A cursor past the end gives first equal to last, hence an empty page and no next cursor.
  const std::uint64_t first = std::min(start, count);
  const std::uint64_t last = std::min(end_index, count);

  FolderListing listing;
  listing.path = display_path(folder);
  if (auto parent = rules.parent(folder)) {
    std::string shown = display_path(*parent);
    // A parent that displays the same as the folder itself is left unset, so a client going
    // upwards does not loop in place.
    if (shown != listing.path) {
      listing.parent_path = std::move(shown);
    }
  }
  listing.truncated = end_index < count;
  if (listing.truncated) {
    listing.next_cursor = std::to_string(end_index);
  }
  for (std::uint64_t i = first; i < last; ++i) {
    const Candidate& candidate = candidates[i];
    FolderEntry entry;
    entry.name = candidate.name;
    entry.absolute_path = display_path(candidate.path);
    entry.is_symlink = candidate.is_link;
    // A leading dot settles the matter without a lookup. Otherwise the flag is read from the
    // candidate's path, which for a link is its target.
    if (candidate.name.starts_with('.')) {
      entry.hidden = true;
    } else {
      const auto attributes = system_->attributes(candidate.path, true);
      entry.hidden = attributes && attributes->hidden;
    }
    // Presence alone counts, so a file named ".git" sets the hint just as a folder does.
    entry.git = system_->attributes(rules.join(candidate.path, ".git"), true).has_value();
    if (candidate.invalid_name) {
      entry.error = "invalid-name";
    } else if (system_->open_folder(candidate.path)) {
      entry.error = "unreadable";
    }
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

}  // namespace quilltap::lan::folder_browser
