// Folders whose names are not UTF-8 through the built binary: the desktop's folder picker and
// the LAN API list them with the error "invalid-name", and neither a link to one nor its lossy
// text can be chosen as a working folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "json/value.hpp"
#include "support/app_process.hpp"
#include "support/lan_client.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing_support::BridgedApp;
using testing_support::NetnsLab;
using testing_support::NetnsLanClient;

// The entry of `listing` named `name`, null when there is none.
Value entry_named(Value listing, const std::string& name) {
  // Returns the first match; a null result makes the comparisons on its fields fail in the caller.
  for (const auto& entry : listing["entries"]) {
    if (entry["name"] == name) {
      return entry;
    }
  }
  return Value();
}

TEST(FolderNamesE2e, NamesThatAreNotUtf8AreMarkedAndCannotBeChosen) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  testing_support::TempDir temp;
  // The replies are compared with paths built from this one, so symbolic links in the temporary
  // path are resolved first.
  const fs::path home = fs::canonical(temp.path());
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const fs::path work = home / "work";
  // A lone E9 byte is é in Latin-1 but an incomplete sequence in UTF-8.
  fs::create_directories(work / "caf\xE9");
  fs::create_directories(work / "plain");
  // The link's own name is plain ASCII, so its mark can come only from the folder it points to.
  fs::create_directory_symlink(work / "caf\xE9", work / "link");

  BridgedApp app(lab, ns,
                 {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                  "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(app.ready());
  auto& bridge = app.bridge();
  // EF BF BD is U+FFFD, the replacement character, standing where the E9 byte was.
  const std::string lossy = "caf\xEF\xBF\xBD";
  // Run on both listings, so the desktop and the LAN API are held to the same three entries and
  // marks.
  const auto check = [&](Value listing, const std::string& where) {
    EXPECT_EQ(listing["entries"].size(), 3u) << where << ": " << listing;
    Value invalid = entry_named(listing, lossy);
    EXPECT_EQ(invalid["error"], "invalid-name") << where << ": " << listing;
    // This path carries the replacement character and so names no folder on disk, which is why it
    // is tried as a choice below.
    EXPECT_EQ(invalid["absolutePath"], (work / lossy).string()) << where;
    EXPECT_EQ(entry_named(listing, "link")["error"], "invalid-name") << where << ": " << listing;
    EXPECT_FALSE(entry_named(listing, "plain").contains("error")) << where << ": " << listing;
  };

  const Value browsed = bridge.invoke("browse_folder", R"({"path":")" + work.string() + "\"}");
  ASSERT_TRUE(browsed.contains("ok")) << browsed;
  check(browsed["ok"], "browse_folder");
  // The two fail for different reasons, the link through its target's name and the lossy path
  // because nothing exists there, yet both give path-invalid.
  for (const auto& path : {work / "link", work / lossy}) {
    const std::string args = R"({"agentId":"codex","path":")" + path.string() + "\"}";
    EXPECT_EQ(bridge.invoke("set_agent_workdir", args),
              (Value{{"err", "invalid workdir (path-invalid)"}}))
        << path;
    EXPECT_EQ(bridge.invoke("browse_folder", R"({"path":")" + path.string() + "\"}"),
              (Value{{"err", "browse failed (path-invalid)"}}))
        << path;
  }
  // The counterpart to the refusals: a sibling folder with an ordinary name is accepted and its
  // path returned.
  EXPECT_EQ(bridge.invoke("set_agent_workdir",
                          R"({"agentId":"codex","path":")" + (work / "plain").string() + "\"}"),
            (Value{{"ok", (work / "plain").string()}}));

  NetnsLanClient lan(lab, ns, "127.0.0.1", 8787);
  // The LAN requests need the token the program stores in its home, so the test waits until one
  // can be read.
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return !testing_support::stored_token(home).empty(); }, "the stored token"));
  lan.set_token(testing_support::stored_token(home));
  const auto listed = lan.send("GET", "/api/folders?path=" + work.string());
  ASSERT_EQ(listed.status, 200) << listed.body;
  check(testing_support::parsed_json(listed.body), "GET /api/folders");
  // The LAN API reports the same path-invalid reason, here as a 400 with a JSON body.
  const auto through_link = lan.send("GET", "/api/folders?path=" + (work / "link").string());
  EXPECT_EQ(through_link.status, 400) << through_link.body;
  EXPECT_EQ(through_link.body, R"({"error":"path-invalid","success":false})");
}

}  // namespace
}  // namespace quilltap
