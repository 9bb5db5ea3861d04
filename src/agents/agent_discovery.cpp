/*
 * Searches this machine for the agent programs and builds the PATH their processes are given.
 * detect_agents walks the static table; for each row find_executable tries PATH, npm's prefix, the
 * NVM folders and the user folders in turn, and probe_version runs what was found. The NVM lookups
 * serve both that search and extra_path_dirs, which use the same folder order: link, version
 * folders, root. Environment, registry, launcher and folder listings are reached through the
 * Machine, whose flavour picks the spelling of paths. Results are not cached, and what fails comes
 * back absent or empty.
 */
#include "agents/agent_discovery.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"
#include "platform/windows/search_paths.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quilltap::agents::agent_discovery {
namespace {

constexpr std::string_view kCurrentRoot = "Current Root:";

// The views point at string literals, so a copied AgentSpec stays valid. Row order becomes the
// order of detect_agents.
constexpr std::array<AgentSpec, 4> kAgentTable = {{
    {"opencode", "OpenCode", "opencode", {"--version"}},
    {"claude-code", "Claude Code", "claude", {"--version"}},
    {"codex", "Codex CLI", "codex", {"--version"}},
    {"pi", "pi", "pi", {"--version"}},
}};

// Plain comparisons work for bytes above 0x7F too, which std::isdigit accepts only after a cast
// where char is signed.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::string> non_blank_trimmed(std::string_view text) {
  const auto trimmed = util::trim(text);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

// Splits at line feeds; a carriage return before a line feed is not part of the line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Empty lines are kept, also the one after a final line feed: "a\r\nb\n" gives "a", "b" and "".
  // The views point into text, so the caller must keep it alive while using them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without another line feed, find returns npos, the largest size_t, and min turns it into the
    // end of the text; start then becomes size + 1 and the loop ends.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string posix_join(std::string_view left, std::string_view right) {
  std::string out(left);
  out += '/';
  out += right;
  return out;
}

}  // namespace

const std::array<AgentSpec, 4>& agent_table() { return kAgentTable; }

AgentEntryApi to_agent_entry_api(const AgentEntry& entry) {
  // The second entry.installed fills the executable flag, so readers learn that there is an
  // executable but not its path.
  return AgentEntryApi{entry.id,        entry.name,    entry.installed, entry.active,
                       entry.installed, entry.version, std::nullopt};
}

std::optional<std::string> version_from_output(std::string_view standard_output,
                                               std::string_view standard_error) {
  // These copies must outlive text and line, which are only views into them.
  const std::string out = util::lossy_utf8(standard_output);
  const std::string err = util::lossy_utf8(standard_error);
  std::string_view text = util::trim(out);
  if (text.empty()) {
    text = util::trim(err);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::string_view line = text.substr(0, std::min(text.find('\n'), text.size()));
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  // "tool 0.4.1-beta.2 (x)" gives "0.4.1-beta.2": the scan starts at the 0, the '-' admits the
  // letters, and the space ends it. "1.2rc3" gives "1.2", because no sign came before the r.
  const auto first_digit = std::find_if(line.begin(), line.end(), is_ascii_digit);
  if (first_digit == line.end()) {
    return std::string(line);
  }
  std::string token;
  bool took_sign = false;
  for (auto it = first_digit; it != line.end(); ++it) {
    const char c = *it;
    if (is_ascii_digit(c) || c == '.') {
      token += c;
    } else if (c == '+' || c == '-') {
      token += c;
      took_sign = true;
    } else if (took_sign && is_ascii_letter(c)) {
      token += c;
    } else {
      break;
    }
  }
  return token;
}

Machine this_machine() {
  Machine machine;
#ifdef _WIN32
  machine.flavour = PathFlavour::windows;
#else
  machine.flavour = PathFlavour::posix;
#endif
  // The Machine keeps bare pointers and does not own these objects. Whatever a caller puts here
  // instead must outlive each AgentDiscovery built from it.
  machine.environment = &platform::process_environment();
  machine.registry = &platform::system_registry();
  machine.launcher = &platform::real_process_launcher();
  machine.home = []() -> std::optional<std::string> {
    if (auto home = platform::home_folder()) {
      return platform::path_to_utf8(*home);
    }
    return std::nullopt;
  };
  machine.exists = [](const std::string& path) {
    std::error_code ec;
    // With an error code the check does not throw on an unreadable path; it answers false, as for
    // a missing one.
    return std::filesystem::exists(platform::path_from_utf8(path), ec);
  };
  machine.list_folder = [](const std::string& path) -> std::optional<std::vector<std::string>> {
    std::error_code ec;
    std::filesystem::directory_iterator it(platform::path_from_utf8(path), ec);
    if (ec) {
      return std::nullopt;
    }
    std::vector<std::string> names;
    // An error on the way through the folder ends the loop, and the names read so far are still
    // returned. Only a folder that cannot be opened gives nothing.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) {
        break;
      }
      names.push_back(util::lossy_utf8(platform::path_to_utf8(it->path().filename())));
    }
    return names;
  };
  return machine;
}

AgentDiscovery::AgentDiscovery(Machine machine) : machine_(std::move(machine)) {}

std::optional<std::string> AgentDiscovery::env_text(std::string_view name) const {
  auto value = machine_.environment->get(name);
  // Text that is not valid UTF-8 counts as unset, because the rest of the search handles paths as
  // UTF-8.
  if (!value || !util::is_valid_utf8(*value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> AgentDiscovery::nvm_setting(std::string_view name) const {
  // A blank value does not end the search: a variable holding only spaces falls through to the
  // registry, and a blank user entry falls through to the machine entry.
  if (auto value = env_text(name)) {
    if (auto trimmed = non_blank_trimmed(*value)) {
      return trimmed;
    }
  }
  const std::pair<platform::RegistryHive, std::string_view> keys[] = {
      {platform::RegistryHive::current_user, platform::kUserEnvironmentKey},
      {platform::RegistryHive::local_machine, platform::kMachineEnvironmentKey},
  };
  for (const auto& [hive, key] : keys) {
    const auto value = machine_.registry->read(hive, key, name);
    if (!value) {
      continue;
    }
    if (auto text = platform::registry_text(*value)) {
      if (auto trimmed = non_blank_trimmed(*text)) {
        return trimmed;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> AgentDiscovery::nvm_home() const {
  if (auto value = nvm_setting("NVM_HOME")) {
    return value;
  }
  // nvm is started only when neither environment nor registry names a root. A failed start gives
  // "", which holds no matching line, so the result is nothing.
  const std::string output = run_capture_stdout("nvm", "root");
  for (std::string_view line : lines_of(output)) {
    line = util::trim(line);
    if (line.size() >= kCurrentRoot.size() && line.substr(0, kCurrentRoot.size()) == kCurrentRoot) {
      // A label with nothing after it is passed over and the next lines are still tried.
      if (auto root = non_blank_trimmed(line.substr(kCurrentRoot.size()))) {
        return root;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> AgentDiscovery::nvm_symlink() const {
  return nvm_setting("NVM_SYMLINK");
}

std::vector<std::string> AgentDiscovery::version_dirs_under(
    const std::optional<std::string>& root) const {
  if (!root) {
    return {};
  }
  auto names = machine_.list_folder(*root);
  if (!names) {
    return {};
  }
  std::vector<std::string> kept;
  for (auto& name : *names) {
    // The digit test keeps out other entries such as "vendor"; "v20.1.0" passes.
    if (name.size() >= 2 && name[0] == 'v' && is_ascii_digit(name[1])) {
      kept.push_back(std::move(name));
    }
  }
  // std::string compares bytes as unsigned char, which is the byte order wanted here.
  std::sort(kept.begin(), kept.end(), std::greater<>());
  std::vector<std::string> folders;
  for (const auto& name : kept) {
    // The posix form goes through std::filesystem, the Windows form through its own text join, so
    // Windows paths come out the same when a test runs them on another system.
    folders.push_back(machine_.flavour == PathFlavour::windows
                          ? platform::windows::path_join(*root, name)
                          : platform::path_to_utf8(platform::path_from_utf8(*root) /
                                                   platform::path_from_utf8(name)));
  }
  return folders;
}

std::vector<std::string> AgentDiscovery::nvm_version_dirs() const {
  return version_dirs_under(nvm_home());
}

std::vector<std::string> AgentDiscovery::extra_path_dirs() const {
  // Collected by priority: a program present in several of these folders is taken from the first,
  // as PATH is read from left to right.
  std::vector<std::string> listed;
  const auto home = machine_.home();
  if (machine_.flavour == PathFlavour::windows) {
    if (home) {
      listed.push_back(platform::windows::join(platform::windows::join(*home, ".local"), "bin"));
      listed.push_back(platform::windows::join(platform::windows::join(*home, "scoop"), "shims"));
    }
    if (auto roaming = env_text("APPDATA")) {
      listed.push_back(platform::windows::join(*roaming, "npm"));
    }
  } else if (home) {
    listed.push_back(posix_join(posix_join(*home, ".local"), "bin"));
  }
  // The link stands before the version folders, so the version it points at wins over the others
  // installed.
  if (auto link = nvm_symlink()) {
    listed.push_back(*link);
  }
  for (auto& folder : nvm_version_dirs()) {
    listed.push_back(std::move(folder));
  }
  if (auto root = nvm_home()) {
    listed.push_back(*root);
  }
  std::vector<std::string> kept;
  for (auto& folder : listed) {
    // The first of several equal folders keeps its place. Comparison is by exact text, so two
    // spellings of one folder both stay.
    if (util::trim(folder).empty() || std::find(kept.begin(), kept.end(), folder) != kept.end()) {
      continue;
    }
    kept.push_back(std::move(folder));
  }
  return kept;
}

std::string child_path_value(const std::vector<std::string>& extra_folders,
                             std::string_view inherited, PathFlavour flavour) {
  if (flavour == PathFlavour::windows) {
    return platform::windows::child_path(extra_folders, inherited);
  }
  std::string out;
  for (const auto& folder : extra_folders) {
    out += folder;
    out += ':';
  }
  // Extra folders "/a" and "/b" with inherited "/bin" give "/a:/b:/bin". With an empty inherited
  // PATH the last colon is removed, giving "/a:/b", since a trailing colon would add an empty
  // entry. pop_back is reached only with at least one extra folder, so out is not empty there.
  if (extra_folders.empty() || !inherited.empty()) {
    out += inherited;
  } else {
    out.pop_back();
  }
  return out;
}

std::optional<std::string> AgentDiscovery::child_path() const {
  // A missing PATH differs from an empty one: missing returns nothing, while an empty one still
  // yields the extra folders.
  const auto inherited = env_text("PATH");
  if (!inherited) {
    return std::nullopt;
  }
  return child_path_value(extra_path_dirs(), *inherited, machine_.flavour);
}

std::string AgentDiscovery::run_capture_stdout(std::string_view program,
                                               std::string_view argument) const {
  platform::ProcessSpec spec;
  spec.program = std::string(program);
  spec.args = {std::string(argument)};
  spec.environment = machine_.environment->all();
  auto captured = platform::run_and_capture(*machine_.launcher, spec, machine_.child_time_limit);
  if (!captured.ok()) {
    return "";
  }
  // The streams are decoded separately before joining, so a character cut off at the end of the
  // first cannot merge with the start of the second.
  const std::string joined =
      util::lossy_utf8(captured->standard_output) + util::lossy_utf8(captured->standard_error);
  return std::string(util::trim(joined));
}

std::optional<std::string> AgentDiscovery::probe_version(
    const std::string& path, const std::vector<std::string>& args) const {
  platform::ProcessSpec spec;
  // The path found by the search is run directly, so the version belongs to that very file and not
  // to another of the same name on PATH.
  spec.program = path;
  spec.args = args;
  spec.environment = machine_.environment->all();
  auto captured = platform::run_and_capture(*machine_.launcher, spec, machine_.child_time_limit);
  if (!captured.ok()) {
    return std::nullopt;
  }
  return version_from_output(captured->standard_output, captured->standard_error);
}

std::optional<std::string> AgentDiscovery::path_lookup(std::string_view name) const {
  const auto path = env_text("PATH");
  if (!path) {
    return std::nullopt;
  }
  if (machine_.flavour == PathFlavour::posix) {
    return platform::find_on_path(name, *path);
  }
  // Candidates are tried in the order path_candidates lists them, and the first one on disk wins.
  // An unset PATHEXT is passed as empty text.
  for (auto& candidate :
       platform::windows::path_candidates(name, *path, env_text("PATHEXT").value_or(""))) {
    if (machine_.exists(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> AgentDiscovery::npm_prefix() const {
  platform::ProcessSpec spec;
  spec.program = "npm";
  spec.args = {"config", "get", "prefix"};
  spec.environment = machine_.environment->all();
  auto captured = platform::run_and_capture(*machine_.launcher, spec, machine_.child_time_limit);
  if (!captured.ok()) {
    return std::nullopt;
  }
  // Only standard output is read, so warnings npm writes to standard error cannot end up in the
  // path.
  return non_blank_trimmed(util::lossy_utf8(captured->standard_output));
}

std::optional<std::string> AgentDiscovery::find_executable(std::string_view name) const {
  if (auto found = path_lookup(name)) {
    return found;
  }
  const bool windows = machine_.flavour == PathFlavour::windows;
  // The order of the candidates is their rank: the first one on disk is returned and the rest are
  // not checked.
  const auto first_existing =
      [this](const std::vector<std::string>& candidates) -> std::optional<std::string> {
    for (const auto& candidate : candidates) {
      if (machine_.exists(candidate)) {
        return candidate;
      }
    }
    return std::nullopt;
  };

  // This step starts a child process, so it comes after the PATH lookup has failed. Without a
  // usable prefix the search goes on with NVM.
  if (auto prefix = npm_prefix()) {
    auto candidates = windows
                          ? platform::windows::npm_prefix_candidates(*prefix, name)
                          : std::vector<std::string>{posix_join(posix_join(*prefix, "bin"), name),
                                                     posix_join(*prefix, name)};
    if (auto found = first_existing(candidates)) {
      return found;
    }
  }

  std::vector<std::string> nvm_folders;
  if (auto link = nvm_symlink()) {
    nvm_folders.push_back(*link);
  }
  for (auto& folder : nvm_version_dirs()) {
    nvm_folders.push_back(std::move(folder));
  }
  if (auto root = nvm_home()) {
    nvm_folders.push_back(*root);
  }
  // Each folder is tried with all its candidate names before the next, so folder order outranks
  // the order of names.
  for (const auto& folder : nvm_folders) {
    auto candidates = windows ? platform::windows::nvm_folder_candidates(folder, name)
                              : std::vector<std::string>{posix_join(folder, name)};
    if (auto found = first_existing(candidates)) {
      return found;
    }
  }

  const auto home = machine_.home();
  if (windows) {
    const auto local = env_text("LOCALAPPDATA");
    const auto roaming = env_text("APPDATA");
    // The Windows candidates are built from all three folders together; if one is unknown, this
    // last step is left out and the result is nothing.
    if (home && local && roaming) {
      return first_existing(
          platform::windows::user_folder_candidates(*home, *local, *roaming, name));
    }
  } else if (home) {
    return first_existing({posix_join(posix_join(posix_join(*home, ".local"), "bin"), name)});
  }
  return std::nullopt;
}

AgentEntry AgentDiscovery::detect_agent(const AgentSpec& spec) const {
  AgentEntry entry;
  entry.id = std::string(spec.id);
  entry.name = std::string(spec.name);
  entry.executable = find_executable(spec.program);
  if (entry.executable) {
    std::vector<std::string> args(spec.version_args.begin(), spec.version_args.end());
    // An agent whose probe fails still counts as installed, only without a version.
    entry.version = probe_version(*entry.executable, args);
  }
  entry.installed = entry.active = entry.executable.has_value();
  return entry;
}

std::vector<AgentEntry> AgentDiscovery::detect_agents() const {
  std::vector<AgentEntry> entries;
  for (const auto& spec : agent_table()) {
    entries.push_back(detect_agent(spec));
  }
  return entries;
}

}  // namespace quilltap::agents::agent_discovery
