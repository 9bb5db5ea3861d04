#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "records/agent_entry.hpp"

// The agent CLIs this program drives: which of them are installed, where and in which version,
// and the folders put in front of the PATH of every agent and set-up child. Nothing here keeps
// state or fails: every call searches again, and what is not found is left absent.
namespace quilltap::agents::agent_discovery {

// One row of the static agent table.
struct AgentSpec {
  std::string_view id;
  std::string_view name;
  // Base name of the executable, without folder or extension.
  std::string_view program;
  std::array<std::string_view, 1> version_args;
};

// The four supported agents, in the order of every agent list: opencode, claude-code, codex, pi.
const std::array<AgentSpec, 4>& agent_table();

// One detected agent.
struct AgentEntry {
  std::string id;
  std::string name;
  std::optional<std::string> executable;
  std::optional<std::string> version;
  bool installed = false;
  // Equal to `installed` at detection; readers that know the chosen agent recompute it.
  bool active = false;

  bool operator==(const AgentEntry&) const = default;
};

// An agent as the desktop UI and the LAN API show it.
using records::AgentEntryApi;

// id, name, installed, active and version copied; executable = installed; no workdir.
AgentEntryApi to_agent_entry_api(const AgentEntry& entry);

// The version token of a program's output: the standard output trimmed, else the standard
// error trimmed; its first line; from its first ASCII digit the run of digits, '.', '+', '-'
// and, once a '+' or '-' was taken, ASCII letters. The whole line when it has no digit; nothing
// when both streams are blank. Pure.
std::optional<std::string> version_from_output(std::string_view standard_output,
                                               std::string_view standard_error);

// How candidate paths are spelled: Windows (backslashes, .cmd/.exe shims, the user folders of
// Windows installers) or this machine's form (npm's P/bin, ~/.local/bin).
enum class PathFlavour { windows, posix };

// What the search reads of the machine; every piece can be replaced by a test.
struct Machine {
  PathFlavour flavour = PathFlavour::posix;
  const platform::Environment* environment = nullptr;
  const platform::Registry* registry = nullptr;
  platform::ProcessLauncher* launcher = nullptr;
  // The user's home folder, when known.
  std::function<std::optional<std::string>()> home;
  // True when the path names any existing entry (links followed).
  std::function<bool(const std::string&)> exists;
  // The entry names of a folder, or nothing when it cannot be listed.
  std::function<std::optional<std::vector<std::string>>(const std::string&)> list_folder;
  // Every program started here (npm, nvm, version probes) is killed after this long.
  std::chrono::milliseconds child_time_limit = std::chrono::seconds(20);
};

// This machine: the process's environment, the system's registry (none on Linux), the real
// launcher, the home folder, the real disk (paths as UTF-8 text), and the path form of the
// system it runs on.
Machine this_machine();

// Blocking searches; any thread, any number at once. Each call reads the environment, the
// registry and the disk again and may start npm or nvm.
class AgentDiscovery {
 public:
  AgentDiscovery() : AgentDiscovery(this_machine()) {}
  explicit AgentDiscovery(Machine machine);

  // The full path of the first existing candidate for a bare program name: PATH, npm's global
  // prefix, the NVM folders, then the user folders. Nothing when none exists.
  std::optional<std::string> find_executable(std::string_view name) const;

  // NVM_HOME from the environment, else the registry (user, then machine), else the line
  // "Current Root: <folder>" that `nvm root` prints.
  std::optional<std::string> nvm_home() const;
  // NVM_SYMLINK from the environment, else the registry.
  std::optional<std::string> nvm_symlink() const;
  // Entries of the NVM root named 'v' + digit..., by name in byte order, descending, joined
  // with the root.
  std::vector<std::string> nvm_version_dirs() const;
  // Folders to put in front of a child's PATH, blank entries and exact repeats dropped.
  std::vector<std::string> extra_path_dirs() const;
  // The PATH value for a child: the extra folders, then the inherited PATH. Nothing when this
  // process has no PATH that is valid text (the child then inherits the environment unchanged).
  std::optional<std::string> child_path() const;

  // Runs `program` with one argument; its standard output and standard error joined and
  // trimmed, "" when it cannot be started.
  std::string run_capture_stdout(std::string_view program, std::string_view argument) const;
  // Runs the program and reads the version token of what it printed; nothing when it cannot be
  // started or printed nothing. The exit status is not looked at.
  std::optional<std::string> probe_version(const std::string& path,
                                           const std::vector<std::string>& args) const;

  AgentEntry detect_agent(const AgentSpec& spec) const;
  // One entry per table row, in table order.
  std::vector<AgentEntry> detect_agents() const;

  const Machine& machine() const { return machine_; }

 private:
  std::optional<std::string> env_text(std::string_view name) const;
  std::optional<std::string> nvm_setting(std::string_view name) const;
  std::optional<std::string> path_lookup(std::string_view name) const;
  std::optional<std::string> npm_prefix() const;
  std::vector<std::string> version_dirs_under(const std::optional<std::string>& root) const;

  Machine machine_;
};

// The PATH value for a child: the extra folders joined with the flavour's separator, then the
// separator, then the inherited PATH. In the posix flavour an empty list leaves the inherited
// PATH as it is, because an empty PATH entry would mean the child's current folder. Pure.
std::string child_path_value(const std::vector<std::string>& extra_folders,
                             std::string_view inherited, PathFlavour flavour);

}  // namespace quilltap::agents::agent_discovery
