/*
 * Turns a fixed table of command groups into permission manifests, and those into the allow-list
 * that decides which shell commands the main window's page may call. Data flows one way:
 * manifests() expands the table, resolve_main_window() walks the default sets and a few extra
 * permissions, and grant_member() files a grant under each command key it reaches. allowed() then
 * looks a key up in that list, which is built on first use and only read afterwards. Whatever has
 * no matching grant is refused.
 */
#include "shell/permissions.hpp"

#include <initializer_list>

namespace quilltap::shell::permissions {
namespace {

// The lists do not own their elements. They stay valid here because the table is static and
// initialised in place; a GroupData filled in a function and returned from it would point at dead
// arrays.
struct GroupData {
  std::string_view group;
  std::initializer_list<std::string_view> defaults;  // in the default set, in declared order
  std::initializer_list<std::string_view> others;    // in no default set
};

// The shell's version command is named after this shell.
const GroupData kGroups[] = {
    {"core:app",
     {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
      "remove_listener", "supports_multiple_windows"},
     {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
      "remove_data_store", "set_app_theme", "set_dock_visibility"}},
    {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}},
    {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
    {"core:menu",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp",
      "is_checked",
      "set_checked",
      "set_icon"},
     {}},
    {"core:path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
      "is_absolute"},
     {}},
    {"core:resources", {"close"}, {}},
    {"core:tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
      "set_show_menu_on_left_click"},
     {}},
    {"core:webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
      "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
      "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_show"}},
    {"core:window",
     {"get_all_windows",    "scale_factor",
      "inner_position",     "outer_position",
      "inner_size",         "outer_size",
      "is_fullscreen",      "is_minimized",
      "is_maximized",       "is_focused",
      "is_decorated",       "is_resizable",
      "is_maximizable",     "is_minimizable",
      "is_closable",        "is_visible",
      "is_enabled",         "title",
      "current_monitor",    "primary_monitor",
      "monitor_from_point", "available_monitors",
      "cursor_position",    "theme",
      "is_always_on_top",   "activity_name",
      "scene_identifier",   "internal_toggle_maximize"},
     {"center",
      "close",
      "create",
      "destroy",
      "hide",
      "maximize",
      "minimize",
      "request_user_attention",
      "set_always_on_bottom",
      "set_always_on_top",
      "set_background_color",
      "set_badge_count",
      "set_badge_label",
      "set_closable",
      "set_content_protected",
      "set_cursor_grab",
      "set_cursor_icon",
      "set_cursor_position",
      "set_cursor_visible",
      "set_decorations",
      "set_effects",
      "set_enabled",
      "set_focus",
      "set_focusable",
      "set_fullscreen",
      "set_icon",
      "set_ignore_cursor_events",
      "set_max_size",
      "set_maximizable",
      "set_min_size",
      "set_minimizable",
      "set_overlay_icon",
      "set_position",
      "set_progress_bar",
      "set_resizable",
      "set_shadow",
      "set_simple_fullscreen",
      "set_size",
      "set_size_constraints",
      "set_skip_taskbar",
      "set_theme",
      "set_title",
      "set_title_bar_style",
      "set_visible_on_all_workspaces",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "toggle_maximize",
      "unmaximize",
      "unminimize"}},
    {"shell", {"open"}, {"execute", "kill", "spawn", "stdin_write"}},
};

// Gives the spelling used in permission identifiers: "start_dragging" becomes "start-dragging".
std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') {
      c = '-';
    }
  }
  return out;
}

// The identifier is hyphenated but the command inside keeps its underscores, since command keys
// are built from it: "allow-set-title" allows "set_title". The deny permission has an empty
// allowed list, so granting it adds nothing to an allow-list.
void add_command(Manifest& manifest, std::string_view command) {
  const std::string name = hyphenated(command);
  manifest.permissions["allow-" + name] = Permission{"allow-" + name, {std::string(command)}, {}};
  manifest.permissions["deny-" + name] = Permission{"deny-" + name, {}, {std::string(command)}};
}

// The result points into `all` and is valid only while that vector lives unchanged; null for an
// unknown group.
const Manifest* find_manifest(const std::vector<Manifest>& all, std::string_view group) {
  for (const auto& manifest : all) {
    if (manifest.group == group) {
      return &manifest;
    }
  }
  return nullptr;
}

// Adds one grant for each command that `member` of `manifest` allows, expanding sets in order.
void grant_member(const std::vector<Manifest>& all, const Manifest& manifest,
                  std::string_view member, const Grant& grant, AllowList& out) {
  constexpr std::string_view kDefaultSuffix = ":default";
  // A full name refers to another group's set: "core:path:default" loses its last 8 characters and
  // leaves the group "core:path". The recursion has no guard against cycles, so sets must not
  // refer back to each other; here "core" names the other groups and their sets hold only their
  // own permissions.
  if (member.size() > kDefaultSuffix.size() && member.ends_with(kDefaultSuffix)) {
    const auto group = member.substr(0, member.size() - kDefaultSuffix.size());
    if (const Manifest* other = find_manifest(all, group)) {
      for (const auto& inner : other->default_set) {
        grant_member(all, *other, inner, grant, out);
      }
    }
    // A group that is not found grants nothing and reports nothing.
    return;
  }
  if (member == "default") {
    for (const auto& inner : manifest.default_set) {
      grant_member(all, manifest, inner, grant, out);
    }
    return;
  }
  const auto found = manifest.permissions.find(std::string(member));
  // A misspelt identifier ends here without an error, so its command simply stays refused.
  if (found == manifest.permissions.end()) {
    return;
  }
  for (const auto& command : found->second.allowed) {
    // Grants accumulate under a key instead of replacing each other, so a command reached by two
    // routes has two entries.
    out[command_key(manifest.group, command)].push_back(grant);
  }
}

AllowList resolve_main_window() {
  const auto all = manifests();
  // The web view patterns stay empty, so these grants match through the window label alone.
  const Grant main{{"main"}, {}};
  AllowList out;
  // The two default sets give 92 and 1 grants and the five single permissions 5 more, 98 in all.
  // "allow-internal-toggle-maximize" is also in the core:window default set, so its key holds two
  // grants and the map has 97 keys.
  const std::pair<std::string_view, std::string_view> granted[] = {
      {"core", "default"},
      {"shell", "default"},
      {"core:window", "allow-close"},
      {"core:window", "allow-minimize"},
      {"core:window", "allow-start-dragging"},
      {"core:window", "allow-toggle-maximize"},
      {"core:window", "allow-internal-toggle-maximize"},
  };
  for (const auto& [group, member] : granted) {
    if (const Manifest* manifest = find_manifest(all, group)) {
      grant_member(all, *manifest, member, main, out);
    }
  }
  return out;
}

}  // namespace

std::vector<Manifest> manifests() {
  std::vector<Manifest> out;
  // This manifest has no permissions of its own; its set only points to the sets of other groups.
  Manifest core{"core", {}, {}};
  // The core set lists the other groups' sets in this order, not in the groups' own order.
  core.default_set = {"core:path:default",      "core:event:default", "core:window:default",
                      "core:webview:default",   "core:app:default",   "core:image:default",
                      "core:resources:default", "core:menu:default",  "core:tray:default"};
  out.push_back(std::move(core));
  for (const auto& data : kGroups) {
    Manifest manifest{std::string(data.group), {}, {}};
    for (const auto command : data.defaults) {
      // Must match the key that add_command creates, because grant_member looks the permission up
      // by this text.
      manifest.default_set.push_back("allow-" + hyphenated(command));
      add_command(manifest, command);
    }
    for (const auto command : data.others) {
      // These commands get permissions but stay out of the default set, so they are granted only
      // when named one by one, as "allow-close" is for the main window.
      add_command(manifest, command);
    }
    out.push_back(std::move(manifest));
  }
  return out;
}

std::string command_key(std::string_view group, std::string_view command) {
  constexpr std::string_view kCore = "core:";
  // Only a leading "core:" is dropped: "core:window" with "close" gives "plugin:window|close", and
  // "shell" with "open" gives "plugin:shell|open". A new group must not share its shortened name
  // with an existing one, or their keys would collide.
  if (group.starts_with(kCore)) {
    group.remove_prefix(kCore.size());
  }
  return "plugin:" + std::string(group) + "|" + std::string(command);
}

const AllowList& main_window_allow_list() {
  // Initialisation of a local static is thread-safe, and the list is constant afterwards, so
  // callers may read it without a lock.
  static const AllowList list = resolve_main_window();
  return list;
}

bool allowed(std::string_view key, std::string_view window_label, bool local) {
  // No grant can open a command to a non-local call; this is decided before the list is consulted.
  if (!local) {
    return false;
  }
  const auto& list = main_window_allow_list();
  const auto found = list.find(std::string(key));
  if (found == list.end()) {
    return false;
  }
  // One matching pattern in one grant is enough. An empty pattern list matches nothing.
  for (const auto& grant : found->second) {
    for (const auto& pattern : grant.windows) {
      if (label_matches(pattern, window_label)) {
        return true;
      }
    }
    for (const auto& pattern : grant.webviews) {
      if (label_matches(pattern, window_label)) {
        return true;
      }
    }
  }
  return false;
}

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

// Walks both texts in step and, on a mismatch, goes back to the last star and lets it take one
// more character. For "m*n" and "main", the star first takes nothing, then "a", then "ai", after
// which "n" matches and both texts are used up.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point: the last `*` seen.
  std::size_t p = 0;
  std::size_t l = 0;
  // npos means that no star has been met, so a mismatch is final.
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      // Marks where the text after the star starts to be compared; the star's run is empty at
      // first.
      resume = l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // Each retry moves resume forward by one, so the loop ends even when nothing fits.
      l = ++resume;
    } else {
      return false;
    }
  }
  // Stars left at the end match an empty run, so "main*" accepts "main".
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  // Other pattern text left over means the label was too short: "main2" does not match "main".
  return p == pattern.size();
}

}  // namespace quilltap::shell::permissions
