// Node.js versions: the release index read from a loopback server (fixtures, failures, redirects,
// TLS), the installations found in a fake NVM layout, and the install and switch jobs against a
// fake nvm that keeps version folders and the NVM link.
#include "environment/node_versions.hpp"

#include <gtest/gtest.h>

#include "fakes/recording_events.hpp"
#include "fakes/setup_sandbox.hpp"
#include "json/record.hpp"
#include "platform/utf8_path.hpp"
#include "support/file_access.hpp"
#include "support/scripted_upstream.hpp"
#include "support/test_ca.hpp"

namespace quilltap::environment {
namespace {

using fakes::RecordingEvents;
using fakes::SetupSandbox;
using testing_support::ScriptedUpstream;
using testing_support::UpstreamReply;

// Covers the Node.js side in three layers. Release lists are fetched from a ScriptedUpstream on
// the loopback interface whose port is put into host.node_dist_base. Installed versions are read
// from an NvmLayout, a temporary NVM_HOME with version folders and an NVM_SYMLINK link. The
// install and switch jobs run a scripted nvm that changes those same folders and that link, so its
// effects can be read back afterwards. Small helpers such as this one flatten records and events
// into strings, which lets a test compare a whole list, order included.
std::vector<std::string> versions_of(const std::vector<records::NodeVersion>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    out.push_back(row.version);
  }
  return out;
}

// The versions of the two rows given when no index could be read. They are words that nvm itself
// understands, so an install can still be offered offline.
const std::vector<std::string> kFallback = {"lts", "latest"};

#ifdef _WIN32
// NVM for Windows points NVM_SYMLINK at the chosen version through a symbolic link; Wine 8's
// CreateSymbolicLinkW fails and its mklink makes nothing, so no link can stand in for it there.
constexpr const char* kNoLinks = "Wine 8 makes no symbolic links, which the NVM link is";
constexpr const char* kFakeNvm =
    "the fake nvm keeps NVM_SYMLINK as a symbolic link, which Wine 8 makes none of";
#endif

TEST(ParseVersionTriplet, AcceptsExactlyThreeNumbers) {
  using T = VersionTriplet;
  // Each part must be present and fit 32 unsigned bits, so 4294967296 is one too large. Outer
  // spaces, a leading v and a plus sign are accepted; a fourth part, an empty part or a minus sign
  // is not.
  const std::pair<const char*, std::optional<T>> cases[] = {
      {"20.11.0", T{20, 11, 0}},        {"v20.11.0", T{20, 11, 0}}, {" 20.11.0 ", T{20, 11, 0}},
      {"+1.+2.3", T{1, 2, 3}},          {"20.11", std::nullopt},    {"20.11.0.1", std::nullopt},
      {"20.x.0", std::nullopt},         {"20.11.", std::nullopt},   {"-1.0.0", std::nullopt},
      {"1.0.4294967296", std::nullopt}, {"", std::nullopt},         {"1..0", std::nullopt},
  };
  for (const auto& [text, triplet] : cases) {
    EXPECT_EQ(parse_version_triplet(text), triplet) << text;
  }
}

TEST(NodeVersionsFromIndex, KeepsTheFirstOfEachMajorHighestFirst) {
  const auto index = json::read_text<std::vector<records::DistEntry>>(
      testing_support::read_text(testing_support::fixture("environment/index.json")));
  ASSERT_TRUE(index.ok()) << index.error().message;
  const auto rows = node_versions_from_index(*index);
  // Only one row is recommended, the newest long-term release: 24 gets the mark, 22 is long-term
  // too but older, and 25 is newer but not long-term.
  EXPECT_EQ(records::write_node_versions(rows),
            R"([{"version":"25.2.1","major":25,"lts":false,"ltsName":null,"recommended":false},)"
            R"({"version":"24.11.1","major":24,"lts":true,"ltsName":"Krypton","recommended":true},)"
            R"({"version":"22.21.1","major":22,"lts":true,"ltsName":"Jod","recommended":false}])");

  // Majors 18 to 40 make 23 candidates in rising order. The list is cut to ten after sorting,
  // which leaves 40 down to 31; cutting first would have kept the oldest.
  std::vector<records::DistEntry> many;
  for (int major = 18; major <= 40; ++major) {
    many.push_back({"v" + std::to_string(major) + ".0.0", json::Value(nullptr)});
  }
  const auto ten = node_versions_from_index(many);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.front().version, "40.0.0");
  EXPECT_EQ(ten.back().version, "31.0.0");
  // A major as old as 17 and a text that is no version are dropped without an error, even if that
  // leaves nothing.
  EXPECT_TRUE(node_versions_from_index({{"v17.0.0", "Old"}, {"junk", nullptr}}).empty());
}

TEST(FetchNodeVersions, ReadsTheIndexOfTheConfiguredServer) {
  const std::string fixture =
      testing_support::read_text(testing_support::fixture("environment/index.json"));
  ScriptedUpstream server(
      [&](const std::string&) { return testing_support::sized_answer(200, fixture); });
  SetupSandbox box;
  auto host = box.host();
  host.node_dist_base = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(versions_of(fetch_node_versions(host)),
            (std::vector<std::string>{"25.2.1", "24.11.1", "22.21.1"}));
  // One request is enough for the list, and its path is appended to the configured base address.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].rfind("GET /dist/index.json HTTP/1.1\r\n", 0), 0u)
      << server.requests()[0];
}

TEST(FetchNodeVersions, EveryFailureGivesTheTwoFallbackRows) {
  // Put between brackets below, this gives a body of kMaxIndexBytes + 3 bytes.
  const std::string big(kMaxIndexBytes + 1, ' ');
  struct Case {
    const char* name;
    UpstreamReply reply;
    std::vector<std::string> expected;
  };
  // A usable body does not rescue a bad status, and one element without a version discards the
  // whole index. The cut-short reply promises 100 bytes, sends two and closes. The last case
  // differs: the index was read correctly but every release is too old, so the answer is an empty
  // list and not the fallback.
  const std::vector<Case> cases = {
      {"404", testing_support::sized_answer(404, "[]"), kFallback},
      {"500 with an index", testing_support::sized_answer(500, R"([{"version":"v22.0.0"}])"),
       kFallback},
      {"not an array", testing_support::sized_answer(200, R"({"version":"v22.0.0"})"), kFallback},
      {"an element without a version",
       testing_support::sized_answer(200, R"([{"version":"v22.0.0"},{"lts":"x"}])"), kFallback},
      {"empty", testing_support::sized_answer(200, "[]"), kFallback},
      {"over 10 MiB", testing_support::sized_answer(200, "[" + big + "]"), kFallback},
      {"cut short",
       {{testing_support::raw_response_head(200, {{"Content-Length", "100"}}) + "[{"},
        std::chrono::milliseconds(0),
        UpstreamReply::After::kClose},
       kFallback},
      {"all old",
       testing_support::sized_answer(200,
                                     R"([{"version":"v17.1.0","lts":"x"},{"version":"v8.0.0"}])"),
       {}},
  };
  for (const auto& c : cases) {
    ScriptedUpstream server([&](const std::string&) { return c.reply; });
    SetupSandbox box;
    auto host = box.host();
    host.node_dist_base = "http://127.0.0.1:" + std::to_string(server.port());
    const auto rows = fetch_node_versions(host);
    EXPECT_EQ(versions_of(rows), c.expected) << c.name;
    // For the fallback the full rows are compared as well: they have no major, and "lts" is the
    // recommended one.
    if (c.expected == kFallback) {
      EXPECT_EQ(
          records::write_node_versions(rows),
          R"([{"version":"lts","major":null,"lts":true,"ltsName":"LTS","recommended":true},)"
          R"({"version":"latest","major":null,"lts":false,"ltsName":null,"recommended":false}])")
          << c.name;
    }
  }
  SetupSandbox box;
  auto host = box.host();
  host.node_dist_base = "http://127.0.0.1:1";  // nothing listens there
  EXPECT_EQ(versions_of(fetch_node_versions(host)), kFallback);
  host.node_dist_base = "http://192.0.2.1";  // plain http off this machine is never fetched
  EXPECT_EQ(versions_of(fetch_node_versions(host)), kFallback);
}

TEST(FetchNodeVersions, FollowsRedirectsAndVerifiesTls) {
  const std::string index = R"([{"version":"v24.1.0","lts":"Krypton"}])";
  ScriptedUpstream plain([&](const std::string& request) {
    // The redirect target begins with /moved, so it does not match this prefix and the second
    // request gets the index. Its Location has no host, so the client has to resolve it against
    // the address it asked.
    if (request.rfind("GET /dist/index.json", 0) == 0) {
      return testing_support::sized_answer(302, "", {{"Location", "/moved/dist/index.json"}});
    }
    return testing_support::sized_answer(200, index);
  });
  SetupSandbox box;
  auto host = box.host();
  host.node_dist_base = "http://127.0.0.1:" + std::to_string(plain.port());
  EXPECT_EQ(versions_of(fetch_node_versions(host)), (std::vector<std::string>{"24.1.0"}));
  // One request for the redirect and one for its target.
  EXPECT_EQ(plain.requests().size(), 2u);

  testing_support::TempDir dir;
  testing_support::TestCa ca(dir);
  ASSERT_TRUE(ca.ok) << ca.output;
  ScriptedUpstream tls(
      [&](const std::string&) { return testing_support::sized_answer(200, index); }, ca.files);

  host.node_dist_base = "https://" + ca.host + ":" + std::to_string(tls.port());
  // Under Wine the refusal cannot be observed, so that check is left out there and the test is
  // marked as skipped at its end.
  const bool checked_without_ca = !testing_support::under_wine();
  if (checked_without_ca) {
    EXPECT_EQ(versions_of(fetch_node_versions(host)), kFallback)
        << "a certificate no trusted authority signed is refused";
  }
  // The server and its certificate are unchanged; naming the test authority is the only difference
  // from the refused fetch above.
  host.ca_file = ca.ca.string();
  EXPECT_EQ(versions_of(fetch_node_versions(host)), (std::vector<std::string>{"24.1.0"}));
  if (!checked_without_ca) {
    // Placed last because GTEST_SKIP leaves the test at once; the checks above have run by then.
    GTEST_SKIP() << testing_support::kWineLeavesCertificatesUnchecked;
  }
}

// A fake NVM layout: NVM_HOME with version folders holding node, NVM_SYMLINK a link to one.
struct NvmLayout {
  // Declared first because root and link are built from its directory.
  SetupSandbox box;
  std::filesystem::path root = box.dir / "nvm";
  std::filesystem::path link = box.dir / "nodejs";

  // Only the root folder is created. The link does not exist until point_link_at or the fake nvm
  // makes it, which is the state of an NVM that has no version in use.
  NvmLayout() {
    box.environment.set("NVM_HOME", root.string());
    box.environment.set("NVM_SYMLINK", link.string());
    std::filesystem::create_directories(root);
  }
  // With with_node false the folder is left empty, like an installation that never finished.
  void version(const std::string& name, bool with_node = true) {
    std::filesystem::create_directories(root / name);
    if (with_node) {
#ifdef _WIN32
      // NVM for Windows keeps node.exe in each version folder; the listing only looks for it.
      testing_support::write_text(root / name / "node.exe", "");
#else
      // The script ignores its arguments and prints its folder's name, so asking v20.11.0/node for
      // its version gives v20.11.0.
      testing_support::write_script(root / name / "node", "echo " + name + "\n");
#endif
    }
  }
  void point_link_at(const std::string& name) {
    // An existing link has to go first, because creating one over it fails. This deletes the link
    // itself and not the version folder it points to; if there is no link, nothing happens.
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(root / name, link);
  }
  // A fake nvm on PATH: install makes the folder (exit code from NVM_INSTALL_EXIT), use points
  // the link (fails for a missing folder or with NVM_USE_EXIT), current prints the link's
  // target name (or what NVM_CURRENT says).
  void fake_nvm() {
    // The sh delimiter is needed because the script itself contains a closing bracket followed by
    // a quote. "lts" is taken as 22.11.0 in both install and use. NVM_INSTALL_EXIT is tested for
    // being non-empty, so "0" also stops before the folder is made and yet reports success.
    // NVM_CURRENT is tested for being set, so an empty value makes current print a blank line
    // instead of the link's target.
    box.program("nvm", R"sh(root="$NVM_HOME"; link="$NVM_SYMLINK"
case "$1" in
  root) echo; echo "Current Root: $root" ;;
  install)
    v=$2; [ "$v" = lts ] && v=22.11.0
    echo "Downloading node.js version $v (64-bit)..."
    [ -n "$NVM_INSTALL_EXIT" ] && { echo "download failed" >&2; exit "$NVM_INSTALL_EXIT"; }
    /bin/mkdir -p "$root/v$v"
    printf '#!/bin/sh\necho v%s\n' "$v" > "$root/v$v/node"; /bin/chmod +x "$root/v$v/node"
    echo "Installation complete." ;;
  use)
    v=$2; [ "$v" = lts ] && v=22.11.0
    [ -n "$NVM_USE_EXIT" ] && { echo "exit status 5: Access is denied." >&2; exit "$NVM_USE_EXIT"; }
    [ -d "$root/v$v" ] || { echo "node v$v is not installed."; exit 1; }
    /bin/rm -f "$link"; /bin/ln -s "$root/v$v" "$link"; echo "Now using node v$v (64-bit)" ;;
  current)
    if [ -n "${NVM_CURRENT+x}" ]; then echo "$NVM_CURRENT";
    elif [ -L "$link" ]; then /usr/bin/basename "$(/bin/readlink "$link")"; else echo "No current version."; fi ;;
esac
)sh");
  }
};

// Gives rows such as "20.11.0/nvm/default/active", so one string comparison covers the version,
// the source and both flags.
std::vector<std::string> rows_of(const std::vector<records::InstalledNode>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    out.push_back(row.version + "/" + row.source + (row.is_default ? "/default" : "") +
                  (row.is_active ? "/active" : ""));
  }
  return out;
}

TEST(ListInstalledNodes, ListsNvmFoldersWithNodeHighestFirst) {
  NvmLayout nvm;
  for (const char* name : {"v20.11.0", "v22.3.0", "v18.19.1"}) {
    nvm.version(name);
  }
  // This folder does hold a node, but its name is not a version, so it must not be listed. The
  // next one has a proper name but no node and is left out as well.
  nvm.version("temp");
  nvm.version("v21.0.0", false);
  const auto host = nvm.box.host();
  EXPECT_EQ(rows_of(list_installed_nodes(host, std::nullopt)),
            (std::vector<std::string>{"22.3.0/nvm", "20.11.0/nvm", "18.19.1/nvm"}));

#ifdef _WIN32
  GTEST_SKIP() << kNoLinks;
#endif
  nvm.point_link_at("v20.11.0");
  // The active node is given through the link, while the rows are the real folders, so the match
  // has to see through the link.
  const auto rows = list_installed_nodes(host, (nvm.link / "node").string());
  // The version in use comes first, ahead of the higher 22.3.0; the others keep the falling order.
  EXPECT_EQ(rows_of(rows),
            (std::vector<std::string>{"20.11.0/nvm/default/active", "22.3.0/nvm", "18.19.1/nvm"}));
  // The row's path is the version folder and not the link, so it stays correct when the link is
  // moved later.
  EXPECT_EQ(records::write_installed_nodes({rows[0]}),
            R"([{"version":"20.11.0","major":20,"path":")" + (nvm.root / "v20.11.0").string() +
                R"(","source":"nvm","isDefault":true,"isActive":true,"compatible":false}])");
  EXPECT_TRUE(rows[1].compatible);
}

TEST(ListInstalledNodes, TheSystemInstallationUnlessItIsTheLink) {
  NvmLayout nvm;
  nvm.version("v22.3.0");
  const auto system = nvm.box.dir / "system";
  const auto node =
      testing_support::write_program(system / "node", "echo v23.1.0\n", {"echo v23.1.0"});
  auto host = nvm.box.host();
  // Rows from both sources are sorted together by version: 23.1.0 comes before 22.3.0 whatever its
  // source.
  EXPECT_EQ(rows_of(list_installed_nodes(host, std::nullopt)),
            (std::vector<std::string>{"23.1.0/system", "22.3.0/nvm"}));
  EXPECT_EQ(rows_of(list_installed_nodes(host, platform::path_to_utf8(node))),
            (std::vector<std::string>{"23.1.0/system/active", "22.3.0/nvm"}));

  // A system node that cannot run sorts after every parseable version unless it is active.
  testing_support::write_text(node, "");
  EXPECT_EQ(rows_of(list_installed_nodes(host, std::nullopt)),
            (std::vector<std::string>{"22.3.0/nvm", "unknown/system"}));
  EXPECT_EQ(rows_of(list_installed_nodes(host, platform::path_to_utf8(node))),
            (std::vector<std::string>{"unknown/system/active", "22.3.0/nvm"}));

#ifdef _WIN32
  GTEST_SKIP() << kNoLinks;
#endif

  // The NVM link is the system folder itself: the system row is not listed.
  std::filesystem::remove_all(system);
  // system/ and the NVM link now lead to the same folder. Listing both would show one installation
  // twice, so only the NVM row is expected.
  std::filesystem::create_directory_symlink(nvm.root / "v22.3.0", system);
  nvm.point_link_at("v22.3.0");
  EXPECT_EQ(rows_of(list_installed_nodes(host, std::nullopt)),
            (std::vector<std::string>{"22.3.0/nvm/default"}));
}

TEST(PathsEquivalent, ComponentsThenCanonicalPaths) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  // Neither path needs to exist here: the components are compared, so the doubled slash makes no
  // difference.
  EXPECT_TRUE(paths_equivalent("/a//b/", "/a/b/"));
  EXPECT_FALSE(paths_equivalent((dir / "real").string(), (dir / "other").string()));
  // Both paths are missing, so neither can be resolved to a real location; two failed lookups must
  // not count as a match.
  EXPECT_FALSE(paths_equivalent("/no/such/a", "/no/such/b"));
#ifdef _WIN32
  GTEST_SKIP() << kNoLinks;
#endif
  std::filesystem::create_directory_symlink(dir / "real", dir / "alias");
  EXPECT_TRUE(paths_equivalent((dir / "alias").string(), (dir / "real").string()));
}

// The task id is part of the final line here, for example "done node ok", so the install and
// switch jobs can be told apart.
std::vector<std::string> lines_of(const RecordingEvents& events) {
  std::vector<std::string> lines;
  for (const auto& event : events.events()) {
    const auto value = event.value();
    if (event.name == "env-setup-log") {
      lines.push_back(value["line"].get<std::string>());
    } else {
      lines.push_back("done " + value["task"].get<std::string>() + " " +
                      (value["ok"].get<bool>() ? "ok" : value["error"].get<std::string>()));
    }
  }
  return lines;
}

TEST(NodeInstallJob, InstallsUsesAndReportsTheVersionNvmGives) {
#ifdef _WIN32
  GTEST_SKIP() << kFakeNvm;
#endif
  NvmLayout nvm;
  nvm.fake_nvm();
  RecordingEvents events;
  // The spaces and the v are removed before nvm is called, as the expected command lines show.
  const auto installed = node_install_job(nvm.box.host(), " v22.11.0 ", events.sink());
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(installed.value(), "22.11.0");
  const std::string nvm_path = (nvm.box.bin / "nvm").string();
  // The install has to come before the use, because the fake nvm refuses to use a version whose
  // folder does not exist. Each step gives an announcement, the command and its output, and the
  // final event comes last.
  EXPECT_EQ(lines_of(events), (std::vector<std::string>{
                                  "nvm install 22.11.0（下载 Node，可能需要几分钟）…",
                                  "$ " + nvm_path + " install 22.11.0",
                                  "Downloading node.js version 22.11.0 (64-bit)...",
                                  "Installation complete.",
                                  "nvm use 22.11.0（可能弹出 UAC 授权窗口）…",
                                  "$ " + nvm_path + " use 22.11.0",
                                  "Now using node v22.11.0 (64-bit)",
                                  "Node 22.11.0 安装完成 ✓",
                                  "done node ok",
                              }));
  EXPECT_TRUE(std::filesystem::exists(nvm.root / "v22.11.0" / "node"));
}

TEST(NodeInstallJob, AFailedUseOnlyWarns) {
#ifdef _WIN32
  GTEST_SKIP() << kFakeNvm;
#endif
  NvmLayout nvm;
  nvm.fake_nvm();
  // The fake then fails before it touches the link, so nothing is switched although the version is
  // installed.
  nvm.box.environment.set("NVM_USE_EXIT", "5");
  // No link was made, so without this value the fake would answer "No current version.".
  nvm.box.environment.set("NVM_CURRENT", "v22.11.0");
  RecordingEvents events;
  const auto installed = node_install_job(nvm.box.host(), "22.11.0", events.sink());
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  const auto lines = lines_of(events);
  const std::string nvm_path = (nvm.box.bin / "nvm").string();
  // The warning embeds the complete error of the failed command, stderr included, in one logged
  // line. The job goes on from there and still ends with ok.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "nvm use 未完全生效（命令失败（退出码 5）：\n$ " + nvm_path +
                          " use 22.11.0\nexit status 5: Access is denied.）；Node 已装好，CLI "
                          "安装不受影响"),
            lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "done node ok");
}

TEST(NodeInstallJob, FallsBackToTheVersionFolderAndFailsWithoutOne) {
#ifdef _WIN32
  GTEST_SKIP() << kFakeNvm;
#endif
  NvmLayout nvm;
  nvm.fake_nvm();
  // Set but empty, so the fake prints a blank line and the job has to learn the version in another
  // way.
  nvm.box.environment.set("NVM_CURRENT", "");
  {
    RecordingEvents events;
    const auto installed = node_install_job(nvm.box.host(), "22.11.0", events.sink());
    ASSERT_TRUE(installed.ok()) << installed.error().message;
    EXPECT_EQ(installed.value(), "22.11.0") << "read from the folder's node --version";
  }
  {
    nvm.box.environment.set("NVM_INSTALL_EXIT", "0");  // reports success, makes no folder
    RecordingEvents events;
    // The first block left the link on v22.11.0. That version must not be reported for 20.1.0, so
    // the job has to fail when the folder it asked for is missing.
    const auto installed = node_install_job(nvm.box.host(), "20.1.0", events.sink());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message,
              "Node 20.1.0 安装后未检测到（nvm current 无输出且版本目录缺失）");
    EXPECT_EQ(lines_of(events).back(),
              "done node Node 20.1.0 安装后未检测到（nvm current 无输出且版本目录缺失）");
  }
}

TEST(NodeInstallJob, EarlyChecksSendOnlyTheDoneEvent) {
  {
    SetupSandbox box;
    RecordingEvents events;
    // The version is valid, so the missing nvm is the only thing that can stop the job.
    const auto installed = node_install_job(box.host(), "22", events.sink());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(lines_of(events),
              (std::vector<std::string>{"done node NVM 未安装：请先安装 NVM，再通过它安装 Node"}));
  }
#ifdef _WIN32
  GTEST_SKIP() << kFakeNvm;
#endif
  {
    NvmLayout nvm;
    nvm.fake_nvm();
    RecordingEvents events;
    // nvm is present this time and the version text is refused before any command is announced.
    const auto installed = node_install_job(nvm.box.host(), "22.x", events.sink());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(lines_of(events), (std::vector<std::string>{"done node 无效的 Node 版本号：22.x"}));
  }
  {
    NvmLayout nvm;
    nvm.fake_nvm();
    nvm.box.environment.set("NVM_INSTALL_EXIT", "2");
    RecordingEvents events;
    const auto installed = node_install_job(nvm.box.host(), "22", events.sink());
    ASSERT_FALSE(installed.ok());
    // Only the start is compared, because the rest contains the sandbox's path and the command's
    // output.
    EXPECT_EQ(installed.error().message.rfind("命令失败（退出码 2）：\n$ ", 0), 0u)
        << installed.error().message;
  }
}

TEST(NodeSwitchJob, SucceedsOnlyWhenNvmThenReportsTheVersion) {
#ifdef _WIN32
  GTEST_SKIP() << kFakeNvm;
#endif
  NvmLayout nvm;
  nvm.fake_nvm();
  nvm.version("v20.11.0");
  nvm.version("v22.3.0");
  // The switch starts from another version, so the first case has to move the link and cannot pass
  // by finding it already in place.
  nvm.point_link_at("v22.3.0");
  const auto host = nvm.box.host();
  {
    RecordingEvents events;
    ASSERT_TRUE(node_switch_job(host, "v20.11.0", events.sink()).ok());
    // Asking nvm again confirms that the change is real and not just reported.
    EXPECT_EQ(nvm_current_version(host), "20.11.0");
    const auto lines = lines_of(events);
    EXPECT_EQ(lines.front(), "nvm use 20.11.0（可能弹出 UAC 授权窗口）…");
    EXPECT_EQ(lines.at(lines.size() - 2), "Node 20.11.0 已设为默认版本 ✓");
    EXPECT_EQ(lines.back(), "done node-switch ok");
  }
  {
    // "lts" resolves to a numeric version, which a plain comparison with "lts" never matches.
    nvm.version("v22.11.0");
    RecordingEvents events;
    const auto switched = node_switch_job(host, "lts", events.sink());
    ASSERT_FALSE(switched.ok());
    // The command succeeded and the link did move; the error comes only from comparing the
    // reported 22.11.0 with the requested word.
    EXPECT_EQ(switched.error().message, "nvm use 已执行，但当前启用版本为 22.11.0（期望 lts）");
  }
  {
    RecordingEvents events;
    // No folder exists for 19.0.0, so the fake's use exits with 1 and the job fails on the
    // command, before any comparison.
    const auto switched = node_switch_job(host, "19.0.0", events.sink());
    ASSERT_FALSE(switched.ok());
    EXPECT_EQ(switched.error().message.rfind("命令失败（退出码 1）：", 0), 0u);
  }
  {
    // Neither the link nor `nvm current` names a version afterwards.
    nvm.box.environment.set("NVM_CURRENT", "No current version.");
    // Without the variable the fake has no link to write, yet its use still ends with the "Now
    // using" line and exit code 0. The job therefore sees a successful command and must find out
    // for itself that no version can be confirmed.
    nvm.box.environment.unset("NVM_SYMLINK");
    RecordingEvents events;
    // The host is requested again after the two changes to the environment, instead of reusing the
    // one from the start of the test.
    const auto switched = node_switch_job(nvm.box.host(), "22.3.0", events.sink());
    ASSERT_FALSE(switched.ok());
    EXPECT_EQ(switched.error().message, "nvm use 已执行，但当前启用版本为 未知（期望 22.3.0）");
  }
  SetupSandbox none;
  RecordingEvents events;
  EXPECT_EQ(node_switch_job(none.host(), "22", events.sink()).error().message,
            "NVM 未安装：无法切换 Node 版本");
  // As with the install job, a missing nvm gives the final event alone, with the same text as the
  // returned error.
  EXPECT_EQ(lines_of(events),
            (std::vector<std::string>{"done node-switch NVM 未安装：无法切换 Node 版本"}));
}

}  // namespace
}  // namespace quilltap::environment
