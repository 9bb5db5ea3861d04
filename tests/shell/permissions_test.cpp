/*
 * Checks the permission tables and the decisions made from them. The first two tests walk the data
 * and tie its totals together, so an entry that is added, dropped or misnamed shows up as a count
 * or name mismatch. The others put command keys and window labels to `allowed` and try the label
 * patterns alone. The totals are fixed numbers, so a deliberate change to the tables has to change
 * them here too.
 */
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quilltap::shell::permissions {
namespace {

TEST(Permissions, GroupsHoldAnAllowAndADenyPermissionPerCommand) {
  const auto all = manifests();
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all.front().group, "core");
  EXPECT_TRUE(all.front().permissions.empty());
  std::size_t commands = 0;
  std::size_t permissions = 0;
  for (const auto& manifest : all) {
    SCOPED_TRACE(manifest.group);
    for (const auto& [identifier, permission] : manifest.permissions) {
      ++permissions;
      EXPECT_EQ(identifier, permission.identifier);
      // One command in one of the two lists: this is what lets the next line take `front()` of
      // whichever list is filled.
      EXPECT_EQ(permission.allowed.size() + permission.denied.size(), 1u);
      const std::string& command =
          permission.allowed.empty() ? permission.denied.front() : permission.allowed.front();
      // Identifiers use hyphens where commands use underscores: `get_status` would be named
      // `allow-get-status` or `deny-get-status`.
      std::string hyphenated = command;
      std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
      EXPECT_EQ(identifier, (permission.allowed.empty() ? "deny-" : "allow-") + hyphenated);
      if (!permission.allowed.empty()) {
        ++commands;
        // Looks for the deny twin within the same group. Only allow entries are counted as
        // commands, so a pair counts once.
        EXPECT_TRUE(manifest.permissions.contains("deny-" + hyphenated)) << identifier;
      }
    }
  }
  EXPECT_EQ(commands, 168u);
  // Twice the 168 commands. As each allow entry has its deny twin, this total leaves no room for a
  // deny entry without an allow.
  EXPECT_EQ(permissions, 336u);
}

TEST(Permissions, MainWindowHas97KeysWith98Grants) {
  const auto& list = main_window_allow_list();
  EXPECT_EQ(list.size(), 97u);
  std::size_t grants = 0;
  for (const auto& [key, key_grants] : list) {
    grants += key_grants.size();
    for (const auto& grant : key_grants) {
      // All grants are equal, so the key that has two of them holds the same grant twice.
      EXPECT_EQ(grant, (Grant{{"main"}, {}})) << key;
    }
  }
  EXPECT_EQ(grants, 98u);
  // This key explains the difference between the totals: its 2 grants leave 96 for the other 96
  // keys.
  EXPECT_EQ(list.at("plugin:window|internal_toggle_maximize").size(), 2u);
  std::map<std::string, int> per_plugin;
  for (const auto& [key, key_grants] : list) {
    // Keeps the bar, so `plugin:app|version` would count under `plugin:app|`. For a key without a
    // bar, `npos + 1` wraps to 0 and the prefix is empty, which the expected map doesn't contain.
    ++per_plugin[key.substr(0, key.find('|') + 1)];
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"plugin:app|", 8},
                                                    {"plugin:event|", 4},
                                                    {"plugin:image|", 5},
                                                    {"plugin:menu|", 22},
                                                    {"plugin:path|", 8},
                                                    {"plugin:resources|", 1},
                                                    {"plugin:shell|", 1},
                                                    {"plugin:tray|", 12},
                                                    {"plugin:webview|", 4},
                                                    {"plugin:window|", 32}}));
}

TEST(Permissions, MainWindowCallsAllowedAndRefused) {
  struct Case {
    std::string key;
    std::string label;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|toggle_maximize", "main", true},
      {"plugin:window|minimize", "main", true},
      {"plugin:window|close", "main", true},
      {"plugin:window|start_dragging", "main", true},
      {"plugin:window|internal_toggle_maximize", "main", true},
      {"plugin:event|listen", "main", true},
      {"plugin:event|unlisten", "main", true},
      {"plugin:shell|open", "main", true},
      {"plugin:webview|internal_toggle_devtools", "main", true},
      {"plugin:window|maximize", "main", false},
      {"plugin:window|set_title", "main", false},
      {"plugin:window|hide", "main", false},
      {"plugin:window|set_size", "main", false},
      {"plugin:shell|execute", "main", false},
      {"plugin:shell|spawn", "main", false},
      {"plugin:shell|kill", "main", false},
      {"plugin:shell|stdin_write", "main", false},
      {"plugin:webview|create_webview_window", "main", false},
      {"plugin:app|app_hide", "main", false},
      {"plugin:window|close", "other", false},
      {"plugin:event|listen", "Main", false},
      {"plugin:window|minimize", "", false},
      {"plugin:nothing|here", "main", false},
      {"get_status", "main", false},
  };
  // Both key and label have to fit: `close` passes from `main` but not from `other`, and `Main`
  // fails because case counts. An unknown plugin and a plain command such as `get_status` are
  // refused as well.
  for (const auto& c : cases) {
    EXPECT_EQ(allowed(c.key, c.label), c.allowed) << c.key << " from " << c.label;
  }
  // The same key and label pass in the table above, so here the refusal comes from `local` alone.
  EXPECT_FALSE(allowed("plugin:window|close", "main", /*local=*/false));
  EXPECT_EQ(not_allowed_text("plugin:window|hide"),
            "Command plugin:window|hide not allowed by ACL");
}

TEST(Permissions, LabelGlobs) {
  struct Case {
    std::string pattern;
    std::string label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},  {"main", "mainx", false}, {"main", "mai", false},
      {"*", "anything", true}, {"*", "", true},          {"m*n", "main", true},
      {"m*n", "mainx", false}, {"ma?n", "main", true},   {"ma?n", "man", false},
      {"*in", "main", true},   {"*a*b", "xaayb", true},  {"", "", true},
      {"", "main", false},
  };
  // A pattern must cover the whole label, so `m*n` fails on `mainx`. `*` also matches nothing at
  // all, while `?` needs exactly one character, which is why `ma?n` fails on `man`.
  for (const auto& c : cases) {
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " / " << c.label;
  }
}

}  // namespace
}  // namespace quilltap::shell::permissions
