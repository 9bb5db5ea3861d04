/*
 * Puts a test server under two seconds of keep-alive load from wrk, then checks that this process
 * holds no more descriptors than before. wrk runs as a separate process, so its own sockets do not
 * count.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "http/replies.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace quilltap::http {
namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  // The listing itself holds a descriptor open, but it does so in each count and cancels out.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

TEST(HttpLoad, WrkKeepAliveRunHasNoErrorsAndLeaksNoDescriptors) {
#ifdef _WIN32
  GTEST_SKIP() << "runs wrk through a POSIX shell and counts descriptors in /proc";
#endif
  if (!std::filesystem::exists("/usr/bin/wrk")) {
    GTEST_SKIP() << "wrk is not installed (scripts/install-deps installs it)";
  }
  auto router = std::make_shared<Router>();
  router->add("GET", "/api/status", [](Request&) -> boost::asio::awaitable<Response> {
    co_return json_text_reply(200, R"({"status":"online"})");
  });
  testing_support::TestServer server(router_handler(router));
  // Taken once the server is up, so its own descriptors are part of the baseline.
  const std::size_t before = open_descriptors();
  const auto run = testing_support::run_command("wrk -t2 -c32 -d2s --timeout 5s http://127.0.0.1:" +
                                                std::to_string(server.port()) + "/api/status 2>&1");
  ASSERT_EQ(run.status, 0) << run.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.out, m, std::regex(R"((\d+) requests in)"))) << run.out;
  EXPECT_GT(std::stoul(m[1]), 100u) << run.out;
  // wrk prints this line, and the one checked next, only when such errors occurred.
  EXPECT_EQ(run.out.find("Socket errors"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Non-2xx"), std::string::npos) << run.out;
  // The server may notice the hang-ups only after wrk has exited, so the count is polled.
  EXPECT_TRUE(testing_support::wait_until([&] { return open_descriptors() <= before; },
                                          "the server to close every wrk connection"))
      << open_descriptors() << " open, " << before << " before";
}

}  // namespace
}  // namespace quilltap::http
