// The two folder routes over a real loopback server and real temp folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fakes/fake_folder_system.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "json/value.hpp"
#include "lan/folder_api.hpp"
#include "lan/folder_browser.hpp"
#include "platform/utf8_path.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#ifdef _WIN32
#include "fakes/native_folder_system.hpp"
#else
#include "platform/linux/posix_folder_system.hpp"
#endif

namespace quilltap::lan::folder_api {
namespace {

namespace fs = std::filesystem;
using testing_support::ClientResponse;
using testing_support::http_request;
using testing_support::raw_request;

#ifdef _WIN32
// The Win32 folder system over the one drive the temporary tree lies on.
using TreeFolderSystem = testing_support::NativeFolderSystem;
constexpr char kSeparator = '\\';
// Resolves an existing folder and drops a verbatim prefix, so the text equals the paths in the
// responses.
std::string final_path(const fs::path& folder) {
  auto system = platform::make_native_folder_system();
  return system->rules().plain_form(system->resolve(platform::path_to_utf8(folder)).value());
}
// For a root such as C:\Temp\t this gives C:\, which needs the root to be in plain form.
std::vector<std::string> tree_drives(const std::string& root) { return {root.substr(0, 3)}; }
#else
using TreeFolderSystem = platform::posix::PosixFolderSystem;
constexpr char kSeparator = '/';
std::string final_path(const fs::path& folder) { return fs::canonical(folder).string(); }
std::vector<std::string> tree_drives(const std::string&) { return {"/"}; }
#endif

// A path as a query value: the separator and the drive colon escaped, the rest as it is.
std::string query_value(const std::string& path) {
  std::string out;
  // Turns C:\t into C%3A%5Ct. Nothing else is escaped, so paths used here must not hold characters
  // with a meaning in a query, such as "&", "%" or "+".
  for (const char c : path) {
    out += c == '\\' ? std::string("%5C") : c == ':' ? std::string("%3A") : std::string(1, c);
  }
  return out;
}

// The routes get the executor of the blocking pool, so the pool has to exist for as long as
// requests are served.
std::shared_ptr<http::Router> folder_router(const folder_browser::FolderBrowser& browser,
                                            http::Runtime& pool) {
  auto router = std::make_shared<http::Router>();
  add_folder_routes(*router, browser, pool.blocking_pool().get_executor());
  return router;
}

class FolderRoutes : public ::testing::Test {
 protected:
  ~FolderRoutes() override {
    // The blocking pool's threads hold the server's executor until their tasks are torn down:
    // they go before the server does.
    pool.stop();
  }

  FolderRoutes()
      : root(final_path(temp.path())),
        system(root, tree_drives(root)),
        browser(system),
        server(http::router_handler(folder_router(browser, pool))) {
    // The folders are made after the server member is built, but before a test sends its first
    // request. Seven of them are visible and one is hidden, which the expected names below count
    // on.
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g", ".hidden"}) {
      fs::create_directory(platform::path_from_utf8(root) / name);
    }
  }

  // When no response arrives, the failure is recorded and a default one is returned, so the
  // caller's comparisons still run.
  ClientResponse get(const std::string& target) {
    auto response = http_request(server.port(), raw_request("GET", target));
    EXPECT_TRUE(response.has_value()) << target;
    return response.value_or(ClientResponse{});
  }

  // Reduces a listing to one line: the names, each followed by a blank, then the cursor if there
  // is one, as in "a next=1". It searches the raw text, which works because the names in this tree
  // need no JSON escapes.
  std::string names(const std::string& target) {
    const auto response = get(target);
    EXPECT_EQ(response.status, 200u) << target << " " << response.body;
    std::string out;
    std::size_t pos = 0;
    while ((pos = response.body.find("\"name\":\"", pos)) != std::string::npos) {
      // The search text is 8 characters long, so this moves to the first character of the name.
      pos += 8;
      out += response.body.substr(pos, response.body.find('"', pos) - pos) + " ";
    }
    const auto cursor = response.body.find("\"nextCursor\":\"");
    // The key is present only when more folders follow. With its quotes and colon it takes 14
    // characters, which is where the cursor's own text begins.
    if (cursor != std::string::npos) {
      out += "next=" +
             response.body.substr(cursor + 14, response.body.find('"', cursor + 14) - cursor - 14);
    }
    return out;
  }

  testing_support::TempDir temp;
  std::string root;
  TreeFolderSystem system;
  folder_browser::FolderBrowser browser;
  // Must stand before the server, whose routes are built with its executor. Members are destroyed
  // in reverse order, which would end the server first, so the destructor stops the pool by hand.
  http::Runtime pool{1, 2};
  testing_support::TestServer server;
};

TEST_F(FolderRoutes, RootsAnswerTheBarePlatformInfo) {
  const auto response = get("/api/folders/roots");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.headers.at("content-type"), "application/json");
  // Goes through the JSON writer so that the backslashes of a Windows path are escaped as they are
  // in the response.
  const auto text = [](const std::string& value) {
    return json::write_compact(json::Value(value));
  };
  EXPECT_EQ(response.body, "{\"platform\":\"windows\",\"pathSeparator\":" +
                               text(std::string(1, kSeparator)) + ",\"homeDir\":" + text(root) +
                               ",\"drives\":[" + text(tree_drives(root).front()) + "]}");
}

TEST_F(FolderRoutes, QueryValuesAsTheClientSendsThem) {
  struct Case {
    std::string query;
    std::string names;
  };
  // "%2B5" arrives as "+5", while a bare "+" in a query stands for a blank; either way the page
  // starts at index 5, which is "f". A limit or cursor that cannot be read falls back to its
  // default, so all seven folders appear. "True", "yes" and "1" turn hidden folders on, whereas
  // "Yes" and "on" do not. An unknown key is ignored.
  const std::vector<Case> cases = {
      {"", "a b c d e f g "},
      {"?path=%20%20", "a b c d e f g "},
      {"?path=" + query_value(root) + "&limit=0", "a next=1"},
      {"?limit=%2B2&cursor=%2B5", "f g "},
      {"?limit=2&cursor=+5", "f g "},
      {"?limit=abc&cursor=-1", "a b c d e f g "},
      {"?limit=99999999999999999999999", "a b c d e f g "},
      {"?cursor=abc&limit=3", "a b c next=3"},
      {"?cursor=100", ""},
      {"?hidden=True", ".hidden a b c d e f g "},
      {"?hidden=yes&limit=1", ".hidden next=1"},
      {"?hidden=1&limit=1", ".hidden next=1"},
      {"?hidden=Yes&limit=1", "a next=1"},
      {"?hidden=on&limit=1", "a next=1"},
      {"?other=1&limit=1", "a next=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names("/api/folders" + c.query), c.names) << c.query;
  }
}

TEST_F(FolderRoutes, ErrorsAndRefusedQueries) {
  fs::create_directory(platform::path_from_utf8(root) / "x");
  testing_support::write_text(platform::path_from_utf8(root) / "file.txt", "x");
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  // A folder that cannot be used answers with a JSON error code. A repeated key is refused while
  // the query is being read, even if both values are the same, and answers with a plain sentence
  // instead.
  const std::vector<Case> cases = {
      {"/api/folders?path=" + query_value(root + kSeparator + "missing"), 400,
       R"({"error":"path-invalid","success":false})"},
      {"/api/folders?path=" + query_value(root + kSeparator + "file.txt"), 400,
       R"({"error":"path-invalid","success":false})"},
      {"/api/folders?path=%5C%5Cserver%5Cshare", 400,
       R"({"error":"unc-not-allowed","success":false})"},
      // The OS would stop reading at the NUL and list the folder before it.
      {"/api/folders?path=" + query_value(root) + "%00junk", 400,
       R"({"error":"path-invalid","success":false})"},
      {"/api/folders?path=a&path=b", 400,
       "Failed to deserialize query string: duplicate field `path`"},
      {"/api/folders?hidden=1&hidden=1", 400,
       "Failed to deserialize query string: duplicate field `hidden`"},
  };
  for (const auto& c : cases) {
    const auto response = get(c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
  }
}

TEST(FolderRoutesFailure, FailedBrowseJobAnswers500) {
  // The folders down to the fake's home must exist, so that a request without a path gets as far
  // as the listing. There the fault ends the job itself, which gives status 500 with the fault's
  // text and not one of the folder error codes.
  testing_support::FakeFolderSystem system;
  system.add(R"(\\?\C:\)");
  system.add(R"(\\?\C:\Users)");
  system.add(R"(\\?\C:\Users\Me)");
  system.list_fault = "listing blew up";
  folder_browser::FolderBrowser browser(system);
  http::Runtime pool(1, 1);
  testing_support::TestServer server(http::router_handler(folder_router(browser, pool)));
  const auto response = http_request(server.port(), raw_request("GET", "/api/folders"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 500u);
  EXPECT_EQ(response->body, R"({"error":"browse task failed: listing blew up","success":false})");
  // A second request shows that the server still answers after the failed job. The network path is
  // refused before any listing, so the fault, though still set, plays no part.
  const auto unc =
      http_request(server.port(), raw_request("GET", "/api/folders?path=%5C%5Cserver%5Cshare"));
  ASSERT_TRUE(unc.has_value());
  EXPECT_EQ(unc->status, 400u);
  EXPECT_EQ(unc->body, R"({"error":"unc-not-allowed","success":false})");
  // The pool's threads hold the server's executor until their tasks are torn down.
  pool.stop();
}

}  // namespace
}  // namespace quilltap::lan::folder_api
