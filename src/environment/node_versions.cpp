/*
 * Lists the Node.js versions on offer and those installed, and installs or switches versions
 * through nvm. The offer comes from the release index, reduced to one row per major, with two
 * fixed rows as the fallback. The installed list joins the version folders under the NVM root with
 * the system's own Node.js and marks the default and the active one. Both jobs check the nvm
 * variant, the nvm program and the version text, in that order, before they run a command, and
 * then read the result back from the machine. Version names may carry a leading 'v', so it is
 * removed before versions are compared or shown.
 */
#include "environment/node_versions.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "environment/environment_status.hpp"
#include "environment/setup_runner.hpp"
#include "http/download.hpp"
#include "json/record.hpp"
#include "platform/utf8_path.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quilltap::environment {
namespace {

using namespace std::chrono_literals;

// This bound and the row limit below apply after the majors are sorted downwards, so the limit
// cuts off the oldest majors.
constexpr std::uint32_t kOldestOfferedMajor = 18;
constexpr std::size_t kMaxOfferedRows = 10;
constexpr auto kIndexTimeLimit = 10s;

std::string without_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') {
    text.remove_prefix(1);
  }
  return std::string(text);
}

// Without a newline, find gives npos and min turns it into the whole length. The '\r' of a CRLF
// line end is dropped too. The result is a view, so `text` must outlive it.
std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, std::min(text.find('\n'), text.size()));
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

// Outside Windows a backslash is an ordinary character of a file name.
bool is_separator(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

// The path's components with separators and repeats removed, led by "/" for a rooted path.
std::vector<std::string_view> components(std::string_view path, bool windows) {
  // The parts are views into `path`, which must outlive them. "/opt//nvm/" gives "/", "opt" and
  // "nvm". A leading backslash on Windows is also stored as "/", so both spellings compare equal.
  std::vector<std::string_view> parts;
  if (!path.empty() && is_separator(path.front(), windows)) {
    parts.push_back("/");
  }
  std::size_t start = 0;
  // Runs one step past the last character so that a final component without a trailing separator
  // is still added.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i], windows)) {
      if (i > start) {
        parts.push_back(path.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  return parts;
}

bool same_components(std::string_view a, std::string_view b, bool windows) {
  return components(a, windows) == components(b, windows);
}

// The folder that holds `path`, or nothing for a path without one.
std::optional<std::string> parent_of(std::string_view path, bool windows) {
  // Skips trailing separators, then the last name, then the separators before it. "/usr/bin/node"
  // is cut at 9 and trimmed to "/usr/bin"; "node" has no separator, so the cut reaches 0 and there
  // is no parent.
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1], windows)) {
    --end;
  }
  std::size_t cut = end;
  while (cut > 0 && !is_separator(path[cut - 1], windows)) {
    --cut;
  }
  if (cut == 0) {
    return std::nullopt;
  }
  std::size_t parent_end = cut;
  // Stops at one character so that the parent of "/node" stays "/" and does not become empty.
  while (parent_end > 1 && is_separator(path[parent_end - 1], windows)) {
    --parent_end;
  }
  return std::string(path.substr(0, parent_end));
}

std::string last_component(std::string_view path, bool windows) {
  auto parts = components(path, windows);
  return parts.empty() ? std::string() : std::string(parts.back());
}

// Compares the spelling first and asks the host to resolve both paths only if that differs. If
// either cannot be resolved, they count as different.
bool equivalent_on(const SetupHost& host, std::string_view a, std::string_view b) {
  if (same_components(a, b, host.windows())) {
    return true;
  }
  const auto left = host.canonical(std::string(a));
  const auto right = host.canonical(std::string(b));
  return left && right && same_components(*left, *right, host.windows());
}

// False when either version is missing, so neither sorts before the other and the stable sort
// keeps their order.
bool higher_triplet(const std::optional<VersionTriplet>& a,
                    const std::optional<VersionTriplet>& b) {
  return a && b && *a > *b;
}

}  // namespace

std::optional<VersionTriplet> parse_version_triplet(std::string_view text) {
  const std::string rest = without_leading_v(util::trim(text));
  VersionTriplet out{};
  std::size_t start = 0;
  for (std::size_t part = 0; part < 3; ++part) {
    const std::size_t dot = rest.find('.', start);
    if ((part < 2) == (dot == std::string::npos)) {
      return std::nullopt;
    }
    std::string_view piece(rest.data() + start,
                           (dot == std::string::npos ? rest.size() : dot) - start);
    // One leading '+' is accepted in each part; a second one fails the digit test below.
    if (!piece.empty() && piece.front() == '+') {
      piece.remove_prefix(1);
    }
    // The digit test refuses an empty part, as in "1..2", and suffixes such as "0-nightly", so a
    // result always stands for three plain numbers.
    if (piece.empty() ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), out[part]);
    if (error != std::errc() || end != piece.data() + piece.size()) {
      return std::nullopt;
    }
    // After the third part `dot` is npos and the sum wraps to 0, which is harmless because the
    // loop ends there.
    start = dot + 1;
  }
  return out;
}

// Resolves through the real file system, while equivalent_on asks the host. The first step splits
// at '/' only; other differences in spelling are left to canonical, which fails for a path that
// does not exist, and the answer is then false.
bool paths_equivalent(std::string_view a, std::string_view b) {
  if (same_components(a, b, false)) {
    return true;
  }
  std::error_code left_error, right_error;
  const auto left = std::filesystem::canonical(platform::path_from_utf8(a), left_error);
  const auto right = std::filesystem::canonical(platform::path_from_utf8(b), right_error);
  return !left_error && !right_error && left == right;
}

std::vector<records::NodeVersion> node_versions_from_index(
    const std::vector<records::DistEntry>& index) {
  // Holds pointers into `index`, which stays unchanged until the rows are built.
  std::vector<std::pair<std::uint32_t, const records::DistEntry*>> kept;
  std::set<std::uint32_t> seen;
  for (const auto& entry : index) {
    const auto major = parse_major_version(entry.version);
    // Only the first entry of each major is kept. The published index lists newer releases first,
    // so that entry is the newest of its major. Entries without a readable major are skipped.
    if (!major || !seen.insert(*major).second) {
      continue;
    }
    kept.emplace_back(*major, &entry);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<records::NodeVersion> rows;
  for (const auto& [major, entry] : kept) {
    if (rows.size() == kMaxOfferedRows) {
      break;
    }
    if (major < kOldestOfferedMajor) {
      continue;
    }
    records::NodeVersion row;
    row.version = without_leading_v(entry->version);
    row.major = major;
    // The index gives `lts` as false or as the name of the LTS line, so a string is what marks an
    // LTS release.
    if (entry->lts.is_string()) {
      row.lts_name = entry->lts.get<std::string>();
    }
    row.lts = row.lts_name.has_value();
    rows.push_back(std::move(row));
  }
  // The rows run from the highest major down, so the first LTS row is the newest LTS line. With 23
  // (not LTS), 22 and 20 (both LTS), 22 is recommended.
  for (auto& row : rows) {
    if (row.lts) {
      row.recommended = true;
      break;
    }
  }
  return rows;
}

// Both words are accepted by validate_node_version, so a fallback row can be passed to the install
// job like a numbered version. Their majors are unknown without the index.
std::vector<records::NodeVersion> fallback_node_versions() {
  return {{"lts", std::nullopt, true, "LTS", true},
          {"latest", std::nullopt, false, std::nullopt, false}};
}

std::vector<records::NodeVersion> fetch_node_versions(const SetupHost& host) {
  http::DownloadLimits limits;
  limits.overall = kIndexTimeLimit;
  limits.ca_file = host.ca_file;
  std::string body;
  const auto fetched = http::download(
      host.node_dist_base + "/dist/index.json", limits, [](unsigned) -> Result<void> { return {}; },
      [&body](std::string_view piece) -> Result<void> {
        // Checked before the append, so `body` never grows beyond the limit, whatever the server
        // sends.
        if (body.size() + piece.size() > kMaxIndexBytes) {
          return make_error("too_large", "the release index is larger than 10 MiB");
        }
        body.append(piece);
        return {};
      });
  // A failed download, unreadable JSON and an empty index all lead to the same two rows, so
  // callers have no error to handle.
  if (!fetched) {
    return fallback_node_versions();
  }
  auto index = json::read_text<std::vector<records::DistEntry>>(util::lossy_utf8(body));
  if (!index || index->empty()) {
    return fallback_node_versions();
  }
  return node_versions_from_index(*index);
}

// Looks in the same two places and in the same order as collect_environment_status, so the status
// page and the jobs agree on whether nvm is there.
std::optional<std::string> find_nvm_exe(const SetupHost& host) {
  if (auto found = host.discovery.find_executable("nvm")) {
    return found;
  }
  if (auto root = host.discovery.nvm_home()) {
    std::string candidate = host.join(*root, host.nvm_file());
    if (host.discovery.machine().exists(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> nvm_current_version(const SetupHost& host) {
  // Tries the link first because that needs no child process: the link leads to a version folder,
  // and a target named "v22.11.0" gives "22.11.0". A target whose name is not a full version falls
  // through to the command.
  if (auto link = host.discovery.nvm_symlink()) {
    if (auto target = host.canonical(*link)) {
      const std::string name = last_component(*target, host.windows());
      if (parse_version_triplet(name)) {
        return without_leading_v(name);
      }
    }
  }
  const auto nvm = find_nvm_exe(host);
  if (!nvm) {
    return std::nullopt;
  }
  // Kept in a named string because first_line returns a view into it.
  const std::string output = host.discovery.run_capture_stdout(*nvm, "current");
  std::string current = without_leading_v(util::trim(first_line(output)));
  // Output that is not a three-part version, such as a message, counts as no current version.
  if (!parse_version_triplet(current)) {
    return std::nullopt;
  }
  return current;
}

std::vector<records::InstalledNode> list_installed_nodes(
    const SetupHost& host, const std::optional<std::string>& active_node_path) {
  const auto& machine = host.discovery.machine();
  const bool windows = host.windows();

  struct NvmFolder {
    std::string name;
    std::string path;
    VersionTriplet version;
  };
  std::vector<NvmFolder> folders;
  if (auto root = host.discovery.nvm_home()) {
    if (auto names = machine.list_folder(*root)) {
      for (const auto& name : *names) {
        const auto version = parse_version_triplet(name);
        std::string path = host.join(*root, name);
        // A folder counts only if its name is a full version and it holds the node program, so
        // other folders and incomplete installs are left out.
        if (version && machine.exists(host.join(path, host.node_file()))) {
          folders.push_back({name, std::move(path), *version});
        }
      }
    }
  }
  // Compares numbers, not text, so 20.11.0 comes before 20.9.0.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& a, const auto& b) { return a.version > b.version; });

  std::optional<std::string> link_target;
  if (auto link = host.discovery.nvm_symlink()) {
    link_target = host.canonical(*link);
  }
  // The nvm link can occupy the very folder where a system install lives. If both resolve to the
  // same folder, that Node.js is already listed as an nvm version, and the system row is dropped
  // to avoid showing it twice.
  bool list_system = machine.exists(host.system_node);
  if (list_system) {
    if (auto parent = parent_of(host.system_node, windows)) {
      const auto system_folder = host.canonical(*parent);
      if (system_folder && link_target && same_components(*system_folder, *link_target, windows)) {
        list_system = false;
      }
    }
  }
  const std::optional<std::string> active_folder =
      active_node_path ? parent_of(*active_node_path, windows) : std::nullopt;
  // Read once before the loop, because finding it may start the nvm program.
  const auto current = nvm_current_version(host);

  std::vector<records::InstalledNode> rows;
  for (const auto& folder : folders) {
    records::InstalledNode row;
    row.version = without_leading_v(folder.name);
    row.major = folder.version[0];
    row.path = folder.path;
    row.source = "nvm";
    // Both sides have lost their leading 'v', so the texts can be compared directly.
    row.is_default = current && *current == row.version;
    row.is_active = active_folder && equivalent_on(host, *active_folder, row.path);
    row.compatible = folder.version[0] >= kMinimumNodeMajor;
    rows.push_back(std::move(row));
  }
  if (list_system) {
    records::InstalledNode row;
    const auto probed = host.discovery.probe_version(host.system_node, {"--version"});
    // A system Node.js that does not answer is still listed, as "unknown", without a major and so
    // not compatible.
    row.version = probed ? without_leading_v(*probed) : "unknown";
    row.major = probed ? parse_major_version(*probed) : std::nullopt;
    row.compatible = row.major && *row.major >= kMinimumNodeMajor;
    row.path = host.system_node;
    row.source = "system";
    const auto system_folder = parent_of(host.system_node, windows);
    row.is_active =
        active_folder && system_folder && equivalent_on(host, *active_folder, *system_folder);
    rows.push_back(std::move(row));
  }
  // The active row comes first, then readable versions from high to low, then unreadable ones. An
  // active 18.20.0 thus stands above an inactive 22.3.0, and an inactive "unknown" comes last.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.is_active != b.is_active) {
      return a.is_active;
    }
    const auto left = parse_version_triplet(a.version);
    const auto right = parse_version_triplet(b.version);
    if (left.has_value() != right.has_value()) {
      return left.has_value();
    }
    return higher_triplet(left, right);
  });
  return rows;
}

Result<std::string> node_install_job(const SetupHost& host, const std::string& version,
                                     const shell::EventSink& sink) {
  const auto body = [&]() -> Result<std::string> {
    if (!host.nvm_for_windows) {
      return setup_error(std::string(kNvmWindowsOnly));
    }
    const auto nvm = find_nvm_exe(host);
    if (!nvm) {
      return setup_error("NVM 未安装：请先安装 NVM，再通过它安装 Node");
    }
    // Checked before the text becomes an argument of nvm. Only the message is taken over, so the
    // failure gets the same form as the job's other errors.
    auto validated = validate_node_version(version);
    if (!validated) {
      return setup_error(validated.error().message);
    }
    const std::string v = std::move(validated).value();
    emit_setup_log(sink, kNodeTask, "nvm install " + v + "（下载 Node，可能需要几分钟）…");
    if (auto installed =
            run_setup_command(host.discovery, kNodeTask, {{*nvm, {"install", v}}}, sink);
        !installed) {
      return installed.error();
    }
    emit_setup_log(sink, kNodeTask, "nvm use " + v + "（可能弹出 UAC 授权窗口）…");
    // A failure here is only logged, not returned: the version is installed by now, and only
    // making it the current one did not work, for example when the UAC prompt was declined.
    if (auto used = run_setup_command(host.discovery, kNodeTask, {{*nvm, {"use", v}}}, sink);
        !used) {
      emit_setup_log(
          sink, kNodeTask,
          "nvm use 未完全生效（" + used.error().message + "）；Node 已装好，CLI 安装不受影响");
    }
    // The captured output is a temporary that first_line only views; without_leading_v makes the
    // copy before it is destroyed.
    std::string detected = without_leading_v(
        util::trim(first_line(host.discovery.run_capture_stdout(*nvm, "current"))));
    if (detected.empty()) {
      if (auto root = host.discovery.nvm_home()) {
        // Used when nvm prints nothing: the version folder is looked for under both spellings, so
        // "22.11.0" tries "v22.11.0" and then "22.11.0".
        for (const auto& name : {"v" + v, v}) {
          const std::string folder = host.join(*root, name);
          if (!host.is_folder(folder)) {
            continue;
          }
          if (auto probed = host.discovery.probe_version(host.join(folder, host.node_file()),
                                                         {"--version"})) {
            detected = without_leading_v(*probed);
          }
          // The first folder that exists settles the search, even if its node prints no version.
          break;
        }
      }
    }
    // Neither source named a version, so the job fails although the install command itself
    // succeeded.
    if (detected.empty()) {
      return setup_error("Node " + v + " 安装后未检测到（nvm current 无输出且版本目录缺失）");
    }
    emit_setup_log(sink, kNodeTask, "Node " + detected + " 安装完成 ✓");
    return detected;
  };
  return finish_job(sink, kNodeTask, body());
}

Result<void> node_switch_job(const SetupHost& host, const std::string& version,
                             const shell::EventSink& sink) {
  const auto body = [&]() -> Result<void> {
    if (!host.nvm_for_windows) {
      return setup_error(std::string(kNvmWindowsOnly));
    }
    const auto nvm = find_nvm_exe(host);
    if (!nvm) {
      return setup_error("NVM 未安装：无法切换 Node 版本");
    }
    auto validated = validate_node_version(version);
    if (!validated) {
      return setup_error(validated.error().message);
    }
    const std::string v = std::move(validated).value();
    emit_setup_log(sink, kNodeSwitchTask, "nvm use " + v + "（可能弹出 UAC 授权窗口）…");
    // Unlike in the install job, a failed "nvm use" ends the job, since switching is all it does.
    if (auto used = run_setup_command(host.discovery, kNodeSwitchTask, {{*nvm, {"use", v}}}, sink);
        !used) {
      return used.error();
    }
    // The exit code alone is not enough: the job succeeds only if the current version read back
    // equals the requested text, and the error otherwise names both.
    const auto current = nvm_current_version(host);
    if (current && *current == v) {
      emit_setup_log(sink, kNodeSwitchTask, "Node " + v + " 已设为默认版本 ✓");
      return {};
    }
    return setup_error("nvm use 已执行，但当前启用版本为 " + current.value_or("未知") + "（期望 " +
                       v + "）");
  };
  return finish_job(sink, kNodeSwitchTask, body());
}

}  // namespace quilltap::environment
