/*
 * These tests pin the JSON replies and parsing rules of the folder browsing API. The first tests
 * call the pure helpers directly: error replies, flag parsing and the step from query strings to a
 * request. The next ones browse a fake Windows folder tree, first by a direct call and then
 * through a coroutine that uses the runtime's blocking pool. The last two work as a pair on real
 * POSIX folders: the permission test may start this same binary again as another user, whose only
 * job is to write a report for the parent to compare.
 */
#include "lan/folder_api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "fakes/fake_folder_system.hpp"
#include "http/runtime.hpp"
#include "lan/folder_browser.hpp"
#include "support/temp_dir.hpp"
#ifndef _WIN32
#include "platform/linux/posix_folder_system.hpp"
#endif

namespace quilltap::lan::folder_api {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Bodies are compared as whole strings, so the key order ("error" before "success") is part of
// what is pinned along with the status.
TEST(FolderApi, ErrorCodesAndReplies) {
  struct Case {
    FolderError error;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {FolderError::kPathInvalid, 400, R"({"error":"path-invalid","success":false})"},
      {FolderError::kUncNotAllowed, 400, R"({"error":"unc-not-allowed","success":false})"},
      {FolderError::kPathOutsideAllowlist, 403,
       R"({"error":"path-outside-allowlist","success":false})"},
      {FolderError::kPermissionDenied, 403, R"({"error":"permission-denied","success":false})"},
      {FolderError::kExecutionFailed, 500, R"({"error":"execution-failed","success":false})"},
  };
  for (const auto& c : cases) {
    const auto reply = folder_error_reply(c.error);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.body);
  }
  // The message holds double quotes to show that free text is escaped as JSON; unescaped, they
  // would end the string early.
  const auto failed = browse_task_failed_reply("job \"x\" cancelled");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, R"({"error":"browse task failed: job \"x\" cancelled","success":false})");
}

// Accepted spellings form a fixed list rather than a case-insensitive match: "True" and "TRUE"
// pass while "tRUE" and "Yes" do not. Surrounding blanks are dropped first, and a missing value
// counts as false.
TEST(FolderApi, ParseFlag) {
  for (const char* yes : {"1", "yes", "true", "TRUE", "True", "  yes\t"}) {
    EXPECT_TRUE(parse_flag(std::string(yes))) << yes;
  }
  for (const char* no : {"Yes", "on", "0", "", "tRUE", "yes please", "2"}) {
    EXPECT_FALSE(parse_flag(std::string(no))) << no;
  }
  EXPECT_FALSE(parse_flag(std::nullopt));
}

// Text that is blank after trimming becomes no value, and a limit that does not parse is dropped
// instead of failing the request. The cursor stays text, so " +5 " gives "+5", whereas a limit of
// "+7" becomes the number 7. A limit of "0" is kept as 0, which differs from no limit given.
TEST(FolderApi, QueryBecomesRequest) {
  struct Case {
    FolderQuery query;
    std::optional<std::string> path;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> cursor;
    bool hidden;
  };
  // The last two rows sit on either side of the 64-bit bound: 18446744073709551615 is the largest
  // std::uint64_t and is kept, while 99999999999999999999 overflows and leaves the limit unset.
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt, std::nullopt, false},
      {{"  /srv  ", " 50 ", " +5 ", "1"}, "/srv", 50, "+5", true},
      {{"   ", "0", "   ", "Yes"}, std::nullopt, 0, std::nullopt, false},
      {{std::nullopt, "+7", "-1", "True"}, std::nullopt, 7, "-1", true},
      {{std::nullopt, "abc", "abc", "on"}, std::nullopt, std::nullopt, "abc", false},
      {{std::nullopt, "-3", std::nullopt, std::nullopt},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false},
      {{std::nullopt, "99999999999999999999", std::nullopt, std::nullopt},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false},
      {{std::nullopt, "18446744073709551615", std::nullopt, std::nullopt},
       std::nullopt,
       18446744073709551615ull,
       std::nullopt,
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto request = browse_request_from_query(cases[i].query);
    EXPECT_EQ(request.path, cases[i].path) << i;
    EXPECT_EQ(request.limit, cases[i].limit) << i;
    EXPECT_EQ(request.cursor, cases[i].cursor) << i;
    EXPECT_EQ(request.show_hidden, cases[i].hidden) << i;
  }
  // At most one leading plus is allowed, and at least one ASCII digit must follow with nothing
  // after the digits. Hex, exponents and non-ASCII bytes are therefore refused.
  for (const char* bad : {"", "+", "++1", "1+", "1 2", "0x10", "1e3", "\xD9\xA3"}) {
    EXPECT_EQ(parse_unsigned(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_unsigned("+0"), 0u);
  EXPECT_EQ(parse_unsigned("007"), 7u);
}

TEST(FolderApi, BrowseRepliesWithBareListingOrError) {
  testing_support::FakeFolderSystem system;
  system.add(R"(\\?\C:\)");
  system.add(R"(\\?\C:\Users)");
  system.add(R"(\\?\C:\Users\Me)");
  system.add(R"(\\?\C:\Users\Me\a)");
  system.add(R"(\\?\C:\Users\Me\b)");
  folder_browser::FolderBrowser browser(system);

  // With no path set, the browse lands in C:\Users\Me. It has two children, so a limit of 1
  // returns only "a", sets truncated and gives "1" as the cursor for the next page.
  BrowseRequest request;
  request.limit = 1;
  auto reply = browse_folder_now(browser, request);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body,
            R"({"path":"C:\\Users\\Me","parentPath":"C:\\Users","entries":[{"name":"a",)"
            R"("absolutePath":"C:\\Users\\Me\\a","isSymlink":false,"hidden":false,)"
            R"("hints":{"git":false}}],"truncated":true,"nextCursor":"1"})");

  request.path = R"(\\server\share)";
  reply = browse_folder_now(browser, request);
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, R"({"error":"unc-not-allowed","success":false})");

  // The UNC path must be cleared first, or the request would be refused before any listing could
  // hit the fault.
  request.path.reset();
  system.list_fault = "disk vanished";
  reply = browse_folder_now(browser, request);
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, R"({"error":"browse task failed: disk vanished","success":false})");
}

// The runtime is declared last and so destroyed first, while the browser and the fake system its
// work uses still exist.
TEST(FolderApi, BrowseRunsOnTheBlockingPool) {
  testing_support::FakeFolderSystem system;
  system.add(R"(\\?\C:\)");
  system.add(R"(\\?\C:\Users)");
  system.add(R"(\\?\C:\Users\Me)");
  folder_browser::FolderBrowser browser(system);
  http::Runtime runtime(1, 1);
  const auto run = [&] {
    // use_future lets the test thread wait for the coroutine's reply; an exception escaping the
    // coroutine would be rethrown by get().
    auto done = boost::asio::co_spawn(
        runtime.io(), browse_folder_on_pool(runtime.blocking_pool().get_executor(), browser, {}),
        boost::asio::use_future);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return done.get();
  };
  auto reply = run();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body,
            R"({"path":"C:\\Users\\Me","parentPath":"C:\\Users","entries":[],"truncated":false})");

  // The first run's result has already been collected here, so no browse is in progress while the
  // fault is set.
  system.list_fault = "disk vanished";
  reply = run();
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, R"({"error":"browse task failed: disk vanished","success":false})");
}

// Access rights do not stop root, so the permission cases run as the unprivileged user
// "nobody" in a child process (setpriv) that writes its replies to a file.
#ifdef _WIN32
constexpr const char* kNoDenial =
    "the folders are closed by POSIX modes and read as the user nobody (setpriv); on Windows an "
    "access list would close them, and Wine enforces none, so no listing is denied there";
#else
// Both names are used twice, by the parent when it builds the child's command and by the child
// when it reads its environment.
constexpr const char* kReportRoot = "QUILLTAP_FOLDER_REPORT_ROOT";
constexpr const char* kReportFile = "QUILLTAP_FOLDER_REPORT_FILE";

// Builds one line per browse, status then body, with the locked folder first. Parent and child
// share this function, so the expected text is the same whichever process runs it.
std::string permission_report(const std::string& root) {
  platform::posix::PosixFolderSystem system(root, {"/"});
  folder_browser::FolderBrowser browser(system);
  BrowseRequest locked;
  locked.path = root + "/locked";
  BrowseRequest open;
  open.path = root + "/open";
  const auto first = browse_folder_now(browser, locked);
  const auto second = browse_folder_now(browser, open);
  return std::to_string(first.status) + " " + first.body + "\n" + std::to_string(second.status) +
         " " + second.body + "\n";
}
#endif

TEST(FolderApiAsOtherUser, WritesPermissionReport) {
#ifdef _WIN32
  GTEST_SKIP() << kNoDenial;
#else
  const char* root = std::getenv(kReportRoot);
  const char* file = std::getenv(kReportFile);
  // In an ordinary run of the whole suite these variables are unset and the test skips, before a
  // null pointer could reach a std::string.
  if (root == nullptr || file == nullptr) {
    GTEST_SKIP() << "runs only as the child of FolderApi.PermissionCases";
  }
  testing_support::write_text(file, permission_report(root));
#endif
}

TEST(FolderApi, PermissionCases) {
#ifdef _WIN32
  GTEST_SKIP() << kNoDenial;
#else
  TempDir temp;
  // The expected text contains this path, so symlinks in the temporary directory's own path are
  // resolved up front.
  const std::string root = fs::canonical(temp.path()).string();
  fs::create_directories(fs::path(root) / "open" / "closed");
  fs::create_directories(fs::path(root) / "open" / "fine");
  fs::create_directories(fs::path(root) / "locked");
  fs::create_directories(fs::path(root) / "out");
  const auto all = fs::perms::all;
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  // Modes are set explicitly because the umask affects newly created folders. The other user must
  // be able to pass through root and open, and to create the report in out.
  fs::permissions(root, readable);
  fs::permissions(fs::path(root) / "open", readable);
  fs::permissions(fs::path(root) / "open" / "fine", readable);
  fs::permissions(fs::path(root) / "out", all);
  fs::permissions(fs::path(root) / "open" / "closed", fs::perms::none);
  fs::permissions(fs::path(root) / "locked", fs::perms::none);

  // Tries to list a folder of mode 0. An error means the modes bind this user and the report can
  // be made in-process; success means they do not, as for root, so a child with fewer rights is
  // needed.
  std::error_code probe;
  fs::directory_iterator((fs::path(root) / "locked"), probe);
  std::string report;
  if (probe) {
    report = permission_report(root);  // an ordinary user already
  } else {
    const std::string out = root + "/out/report";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The variables precede the command, so they pass through timeout and setpriv to the test
    // binary. Clearing the groups removes any access the parent's supplementary groups would give,
    // and the filter limits the child to the one reporting test.
    const std::string command = std::string(kReportRoot) + "='" + root + "' " + kReportFile + "='" +
                                out +
                                "' timeout 60 setpriv --reuid=65534 --regid=65534 "
                                "--clear-groups '" +
                                self +
                                "' --gtest_filter=FolderApiAsOtherUser.WritesPermissionReport "
                                ">/dev/null 2>&1";
    // A failed child may leave no report, so the test stops here and prints the command.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    report = testing_support::read_text(out);
  }
  // Browsing locked itself is refused with 403, but closed, being only an entry of open, is still
  // listed and marked "unreadable" while the whole reply stays 200.
  EXPECT_EQ(report,
            "403 {\"error\":\"permission-denied\",\"success\":false}\n"
            "200 {\"path\":\"" +
                root + "/open\",\"parentPath\":\"" + root +
                "\",\"entries\":[{\"name\":\"closed\",\"absolutePath\":\"" + root +
                "/open/closed\",\"isSymlink\":false,\"hidden\":false,\"hints\":{\"git\":false},"
                "\"error\":\"unreadable\"},{\"name\":\"fine\",\"absolutePath\":\"" +
                root +
                "/open/fine\",\"isSymlink\":false,\"hidden\":false,\"hints\":{\"git\":false}}],"
                "\"truncated\":false}\n");
  // Removing a tree requires listing its folders, which mode 0 denies to an ordinary user, so they
  // are reopened before temp goes out of scope. The check above is an EXPECT, so this also runs
  // after a mismatch.
  fs::permissions(fs::path(root) / "open" / "closed", all);
  fs::permissions(fs::path(root) / "locked", all);
#endif
}

}  // namespace
}  // namespace quilltap::lan::folder_api
