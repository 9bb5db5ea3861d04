#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Which of the shell's own commands ("plugin:<plugin>|<command>") a page may call: the
// permission groups with their per-command permissions and default sets, and the allow-list
// resolved for the main window. The application's own commands lie outside this data.
namespace quilltap::shell::permissions {

// One permission of a group: the commands it allows or denies.
struct Permission {
  std::string identifier;  // "allow-set-title", "deny-set-title"
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

// A permission group (manifest): its default set (member identifiers in declared order: short
// identifiers of its own permissions, or full names "<group>:default" of other groups' sets)
// and its permissions by identifier.
struct Manifest {
  std::string group;  // "core:window", "shell", "core"
  std::vector<std::string> default_set;
  std::map<std::string, Permission> permissions;
};

// The eleven groups, "core" first. Every command of a group has "allow-<command>" and
// "deny-<command>" with underscores turned into hyphens. Pure.
std::vector<Manifest> manifests();

// The command key of a group's command: "plugin:" + the group without "core:" + "|" + command.
std::string command_key(std::string_view group, std::string_view command);

// One grant of a key: the calling context must be local (the application's own pages) and the
// calling window's label match one of `windows`, or its web view's label one of `webviews`
// (glob patterns: `*` any run, `?` one character).
struct Grant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool operator==(const Grant&) const = default;
};

using AllowList = std::map<std::string, std::vector<Grant>>;

// The main window's grants: the "core" default set, the shell's default set, and core:window's
// allow-close, -minimize, -start-dragging, -toggle-maximize and -internal-toggle-maximize, each
// for window "main". 97 keys, 98 grants. Built once; any thread.
const AllowList& main_window_allow_list();

// True when `key` has a grant for a local call from the window `window_label` (whose web view
// carries the same label). Any thread.
bool allowed(std::string_view key, std::string_view window_label, bool local = true);

// "Command <name> not allowed by ACL".
std::string not_allowed_text(std::string_view name);

// Glob match of a label. Pure.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace quilltap::shell::permissions
