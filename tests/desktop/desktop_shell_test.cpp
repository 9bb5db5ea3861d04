// The desktop shell of the built program on a real X server and session bus: the window, the
// page's bridge, the tray menu as D-Bus exports it, hiding on close and the raise of a second
// start. CMake runs these under `tests/desktop/with-x-server` (Xvfb and dbus-run-session) inside a
// network namespace of their own (only loopback), so the program's LAN server stays there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::BackgroundCommand;
using testing_support::run_command;
using testing_support::wait_until;

constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/quilltap/Menu";

std::string binary(const std::string& name) {
  return std::string(QUILLTAP_BINARY_DIR) + "/" + name;
}

fs::path screenshot_folder() {
  auto folder = fs::path(QUILLTAP_BINARY_DIR).parent_path() / "desktop-screenshots";
  fs::create_directories(folder);
  return folder;
}

std::string inherited(const char* name) {
  const char* value = std::getenv(name);
  return std::string(name) + "=" + (value != nullptr ? value : "");
}

// A home and a private runtime folder of the test's own, and the session it runs in.
struct Session {
  testing_support::TempDir root;
  fs::path home = root / "home";
  fs::path runtime = root / "run";

  Session() {
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
  }

  std::vector<std::string> start_args(const std::string& program) const {
    return {"/usr/bin/env", "-i", "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
            "PATH=/usr/bin:/bin", "QUILLTAP_LOG=info", inherited("DISPLAY"),
            inherited("XAUTHORITY"), inherited("DBUS_SESSION_BUS_ADDRESS"),
            inherited("ASAN_OPTIONS"), inherited("UBSAN_OPTIONS"),
            // Xvfb has no GPU: WebKit's DMA-BUF renderer would paint nothing there.
            "WEBKIT_DISABLE_DMABUF_RENDERER=1", program};
  }
};

bool window_visible() {
  return run_command({"xdotool", "search", "--onlyvisible", "--name", "^QuillTap$"}).ok;
}

// One item of the exported menu.
struct MenuItem {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

// The unique bus name that exports the tray menu; nothing while none does.
std::optional<std::string> menu_owner() {
  const auto names =
      run_command({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                   "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
  static const std::regex kUnique(R"('(:\d+\.\d+)')");
  for (std::sregex_iterator it(names.out.begin(), names.out.end(), kUnique), end; it != end; ++it) {
    const std::string name = (*it)[1];
    const auto layout = run_command({"gdbus", "call", "--session", "--dest", name, "--object-path",
                                     kMenuPath, "--method", "com.canonical.dbusmenu.GetLayout",
                                     "--", "0", "-1", "['label','enabled','type']"});
    if (layout.ok && layout.out.find("label") != std::string::npos) {
      return name;
    }
  }
  return std::nullopt;
}

// The menu's items top to bottom, read with GetLayout.
std::vector<MenuItem> menu_items(const std::string& owner) {
  const auto layout = run_command({"gdbus", "call", "--session", "--dest", owner, "--object-path",
                                   kMenuPath, "--method", "com.canonical.dbusmenu.GetLayout", "--",
                                   "0", "-1", "['label','enabled','type']"});
  std::vector<MenuItem> items;
  static const std::regex kItem(R"(<\((\d+), \{([^}]*)\}, @?a?v? ?\[\]\)>)");
  static const std::regex kLabel(R"('label': <'([^']*)'>)");
  for (std::sregex_iterator it(layout.out.begin(), layout.out.end(), kItem), end; it != end; ++it) {
    MenuItem item;
    item.id = std::stoi((*it)[1]);
    const std::string props = (*it)[2];
    std::smatch label;
    if (std::regex_search(props, label, kLabel)) {
      item.label = label[1];
    }
    item.enabled = props.find("'enabled': <false>") == std::string::npos;
    item.separator = props.find("'type': <'separator'>") != std::string::npos;
    items.push_back(item);
  }
  return items;
}

std::optional<MenuItem> item_labelled(const std::vector<MenuItem>& items, std::string_view prefix) {
  for (const auto& item : items) {
    if (item.label.starts_with(prefix)) {
      return item;
    }
  }
  return std::nullopt;
}

::testing::AssertionResult click(const std::string& owner, int id) {
  const auto clicked = run_command({"gdbus", "call", "--session", "--dest", owner, "--object-path",
                                    kMenuPath, "--method", "com.canonical.dbusmenu.Event", "--",
                                    std::to_string(id), "clicked", "<\"\">", "0"});
  if (!clicked.ok) {
    return ::testing::AssertionFailure() << "Event failed: " << clicked.err;
  }
  return ::testing::AssertionSuccess();
}

// Takes a picture of the whole screen into `name` under the build folder; the number of
// distinct colours in it, 0 when it could not be taken.
int screenshot_colours(const std::string& name) {
  const auto file = screenshot_folder() / name;
  if (!run_command({"import", "-window", "root", file.string()}).ok) {
    return 0;
  }
  const auto counted = run_command({"identify", "-format", "%k", file.string()});
  return counted.ok ? std::atoi(counted.out.c_str()) : 0;
}

// WebKit writes the page's console messages to standard error.
bool has_line(const BackgroundCommand& app, const std::string& text) {
  return app.errors().find(text) != std::string::npos;
}

::testing::AssertionResult wait_for_page(const BackgroundCommand& app, const std::string& text,
                                         std::chrono::milliseconds deadline) {
  auto waited =
      wait_until([&] { return has_line(app, text); }, "the page to report " + text, deadline);
  if (!waited) {
    waited << "\n" << app.errors();
  }
  return waited;
}

TEST(DesktopShell, FixturePageWindowTrayCloseAndSecondStart) {
  Session session;
  BackgroundCommand app(session.start_args(binary("shell_page_tool")));
  ASSERT_TRUE(app.started());

  ASSERT_TRUE(wait_until(window_visible, "the window titled QuillTap to map", 60s)) << app.errors();

  // The page calls a real command and learns what the permissions refuse.
  ASSERT_TRUE(wait_for_page(app, "fixture: invoke get_status ok", 60s));
  const std::pair<const char*, const char*> refusals[] = {
      {"plugin:window|hide", R"({"err":"Command plugin:window|hide not allowed by ACL"})"},
      {"plugin:shell|execute", R"({"err":"Command plugin:shell|execute not allowed by ACL"})"},
      {"plugin:path|join", R"({"err":"Command plugin:path|join not found"})"},
      {"no_such", R"({"err":"Command no_such not found"})"},
  };
  for (const auto& [command, reply] : refusals) {
    EXPECT_TRUE(wait_for_page(app, std::string("fixture: invoke ") + command + " " + reply, 10s));
  }
  // Navigation away is refused and the page stays; the frame never loads, so it cannot invoke.
  ASSERT_TRUE(wait_for_page(app, "fixture: ready quilltap://app/", 20s));
  EXPECT_TRUE(has_line(app, "fixture: blocked frame-src") ||
              has_line(app, "fixture: blocked child-src"))
      << app.errors();
  EXPECT_FALSE(has_line(app, "fixture: frame")) << app.errors();

  // The tray menu as D-Bus exports it, once the LAN server has started.
  std::string owner;
  ASSERT_TRUE(wait_until(
      [&] {
        if (auto found = menu_owner()) {
          owner = *found;
          return true;
        }
        return false;
      },
      "the tray menu on the session bus", 30s));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto status = item_labelled(menu_items(owner), "状态：");
        return status && status->label.starts_with("状态：在线");
      },
      "the status line to say online", 30s))
      << app.errors();
  const auto items = menu_items(owner);
  ASSERT_EQ(items.size(), 11u);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"状态：在线", false},
      {"设备：", false},
      {"IP：0.0.0.0", false},
      {"端口：8787", false},
      {"配对码：—— 点击「显示配对码」", false},
      {"", false},
      {"显示主窗口", true},
      {"显示配对码", true},
      {"刷新代理列表", true},
      {"", false},
      {"退出", true},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i + 1));
    const bool separator = expected[i].first.empty();
    EXPECT_EQ(items[i].separator, separator);
    if (separator) {
      continue;
    }
    if (i == 0) {
      // Online; with only loopback in this namespace the announcement may fail.
      EXPECT_TRUE(items[i].label == "状态：在线" || items[i].label == "状态：在线（mDNS 失败）")
          << items[i].label;
    } else if (expected[i].first == "设备：") {
      EXPECT_TRUE(items[i].label.starts_with("设备：") && items[i].label.size() > 9)
          << items[i].label;
    } else {
      EXPECT_EQ(items[i].label, expected[i].first);
    }
    EXPECT_EQ(items[i].enabled, expected[i].second) << items[i].label;
  }

  // A picture of the window with the page in it.
  EXPECT_GT(screenshot_colours("fixture-page.png"), 8);

  // 显示配对码: a code on the line, the event in the page, which then closes its window.
  ASSERT_TRUE(click(owner, item_labelled(items, "显示配对码")->id));
  ASSERT_TRUE(wait_for_page(app, "fixture: event pairing-revealed null", 20s));
  const std::regex code(R"(配对码：\d{6})");
  EXPECT_TRUE(wait_until(
      [&] {
        const auto line = item_labelled(menu_items(owner), "配对码：");
        return line && std::regex_match(line->label, code);
      },
      "a pairing code on the pairing line", 10s));
  ASSERT_TRUE(wait_for_page(app, R"(fixture: close {"ok":null})", 20s));
  EXPECT_TRUE(wait_until([] { return !window_visible(); }, "the window to hide", 20s));

  // Hidden, not gone: the process keeps serving the LAN.
  const auto status = run_command({"curl", "-s", "-m", "10", "-o", "/dev/null", "-w",
                                   "%{http_code}", "http://127.0.0.1:8787/api/status"});
  EXPECT_EQ(status.out, "200") << status.err;

  // A second start raises the hidden window and leaves with 0.
  BackgroundCommand second(session.start_args(binary("shell_page_tool")));
  ASSERT_TRUE(second.started());
  EXPECT_TRUE(second.wait_for_exit(30s)) << second.errors();
  EXPECT_EQ(second.errors().find("没找到已有实例的窗口"), std::string::npos) << second.errors();
  EXPECT_TRUE(wait_until(window_visible, "the window to be raised", 20s));

  // 退出 ends the program with 0.
  const auto quit = item_labelled(menu_items(owner), "退出");
  ASSERT_TRUE(quit.has_value());
  // The program may end before it answers the click: its exit code is the answer.
  (void)click(owner, quit->id);
  EXPECT_TRUE(app.wait_for_exit(30s)) << app.errors();
}

// The environment of the first WebKit web process below `root`, empty while there is none.
std::vector<std::string> web_process_environment(int root) {
  std::map<int, int> parents;
  std::map<int, std::string> commands;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    parents[std::stoi(name)] = parent;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::getline(cmdline, commands[std::stoi(name)], '\0');
  }
  for (const auto& [pid, command] : commands) {
    if (command.find("WebKitWebProcess") == std::string::npos) {
      continue;
    }
    for (int up = parents[pid]; up > 1; up = parents.contains(up) ? parents[up] : 0) {
      if (up == root) {
        std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
        std::vector<std::string> out;
        for (std::string item; std::getline(environ, item, '\0');) {
          out.push_back(item);
        }
        return out;
      }
    }
  }
  return {};
}

TEST(DesktopShell, RealProgramShowsTheEmbeddedPageAndQuitsFromTheTray) {
  Session session;
  BackgroundCommand app(session.start_args(binary("quilltap")));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(wait_until(window_visible, "the window titled QuillTap to map", 60s)) << app.errors();
  // The web process's script engine sizes its heap as on a small machine.
  std::vector<std::string> web_environment;
  ASSERT_TRUE(wait_until(
      [&] {
        web_environment = web_process_environment(app.pid());
        return !web_environment.empty();
      },
      "the web process", 30s));
  EXPECT_THAT(web_environment, ::testing::Contains("JSC_forceRAMSize=268435456"));
  // Past its start-up screen (which waits for the core's answers) the embedded page paints far
  // more colours than the loading text on the bare background.
  EXPECT_TRUE(wait_until([] { return screenshot_colours("embedded-page.png") > 300; },
                         "the embedded page to render its first view", 90s))
      << app.errors();
  // The tray icon's file lies in the private runtime folder, readable by its owner only.
  const auto icon = session.runtime / "quilltap" / "quilltap-tray.png";
  ASSERT_TRUE(fs::exists(icon));
  EXPECT_EQ(fs::status(icon).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(icon.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  std::string owner;
  ASSERT_TRUE(wait_until(
      [&] {
        if (auto found = menu_owner()) {
          owner = *found;
          return true;
        }
        return false;
      },
      "the tray menu on the session bus", 30s))
      << app.errors();
  const auto quit = item_labelled(menu_items(owner), "退出");
  ASSERT_TRUE(quit.has_value());
  // The program may end before it answers the click: its exit code is the answer.
  (void)click(owner, quit->id);
  EXPECT_TRUE(app.wait_for_exit(30s)) << app.errors();
}

}  // namespace
}  // namespace quilltap
