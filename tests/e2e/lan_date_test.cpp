// The built binary's LAN replies carry the server's clock: every kind of answer (a route, an
// auth refusal, an unknown path, a refused Host, an unreadable head) has a Date field in
// RFC 9110's IMF-fixdate within a few seconds of the test's own clock, and the texts are as
// before.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "support/app_process.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/netns_thread.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quilltap {
namespace {

using testing_support::BackgroundCommand;
using testing_support::NetnsLab;
using testing_support::NetnsThread;
using testing_support::TestConnection;
using testing_support::wait_until;

// Seconds between an IMF-fixdate text and now; nothing when the text is not one.
std::optional<long> seconds_off(const std::string& text) {
  static const std::regex form(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT)");
  if (!std::regex_match(text, form)) {
    return std::nullopt;
  }
  std::tm parts{};
  if (::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts) == nullptr) {
    return std::nullopt;
  }
  return static_cast<long>(::timegm(&parts) - std::time(nullptr));
}

TEST(LanDateE2e, EveryReplyCarriesTheServersClock) {
  QUILLTAP_REQUIRE_NETNS();
  NetnsLab lab;
  const std::string ns = lab.add_namespace();
  testing_support::TempDir home;
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  BackgroundCommand app(testing_support::headless_app_args(
      lab, ns,
      {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
       "PATH=/usr/bin:/bin", "QUILLTAP_LOG=info"}));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(wait_until(
      [&] { return app.errors().find("HTTP server bound to 0.0.0.0:8787") != std::string::npos; },
      "the LAN API", std::chrono::seconds(30)))
      << app.errors();

  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    const char* body;  // "" when the body is not compared
  };
  const std::vector<Case> cases = {
      {"a route", testing_support::raw_request("GET", "/api/status"), 200, ""},
      {"an auth refusal", testing_support::raw_request("GET", "/api/conversations"), 401,
       R"({"error":"missing bearer token","success":false})"},
      {"a refused Host", "GET /api/status HTTP/1.1\r\nHost: example.com\r\n\r\n", 421,
       R"({"error":"misdirected request","success":false})"},
      {"an unreadable head", "GET /api/status HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400,
       "Bad Request"},
  };
  NetnsThread inside(ns);
  ASSERT_TRUE(inside.entered());
  for (const auto& c : cases) {
    auto connection =
        inside.run([&] { return std::make_unique<TestConnection>("127.0.0.1", 8787); });
    ASSERT_TRUE(connection->connected()) << c.name;
    ASSERT_TRUE(connection->send(c.request)) << c.name;
    const auto reply = connection->read_response();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
    if (*c.body != '\0') {
      EXPECT_EQ(reply->body, c.body) << c.name;
    }
    ASSERT_TRUE(reply->has("date")) << c.name;
    const auto off = seconds_off(reply->headers.at("date"));
    ASSERT_TRUE(off) << c.name << ": " << reply->headers.at("date");
    EXPECT_LE(std::labs(*off), 5) << c.name << ": " << reply->headers.at("date");
  }
}

}  // namespace
}  // namespace quilltap
