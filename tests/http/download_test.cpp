// The download address rule: plain http only to a loopback address literal or localhost, at the
// start and at every redirect hop.
#include "http/download.hpp"

#include <gtest/gtest.h>

#include "support/scripted_upstream.hpp"

namespace quilltap::http {
namespace {

using testing_support::ScriptedUpstream;
using testing_support::UpstreamReply;

TEST(DownloadAddressRule, PlainHttpOnlyForLoopbackLiterals) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://nodejs.org/dist/index.json", true},
      {"https://127.0.0.1.evil.example/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.255.3.4/x", true},
      {"http://localhost:9/x", true},
      {"http://[::1]:9/x", true},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://127.evil.example/x", false},
      {"http://localhost.evil.example/x", false},
      {"http://128.0.0.1/x", false},
      {"http://10.0.0.1/x", false},
      {"http://[::2]/x", false},
      {"http://example.com/x", false},
  };
  for (const auto& c : cases) {
    // An empty result means the address is allowed; otherwise it holds the message, which must
    // quote the URL unchanged.
    const auto refused = refused_address(c.url);
    EXPECT_EQ(!refused.has_value(), c.allowed) << c.url << ": " << refused.value_or("");
    if (refused) {
      EXPECT_EQ(*refused, std::string("only https addresses may be fetched: ") + c.url);
    }
  }
}

// The start address is a loopback literal and passes, so the refusal can only come from checking
// the redirect's target.
TEST(DownloadAddressRule, ARedirectToANameThatLooksLikeLoopbackIsRefused) {
  ScriptedUpstream server([](const std::string&) {
    return UpstreamReply{{testing_support::raw_response_head(
        302, {{"Location", "http://127.0.0.1.evil.example/x"}, {"Content-Length", "0"}})}};
  });
  std::size_t heads = 0;
  const auto fetched = download(
      "http://127.0.0.1:" + std::to_string(server.port()) + "/start", DownloadLimits{},
      [&](unsigned) -> Result<void> {
        ++heads;
        return {};
      },
      [](std::string_view) -> Result<void> { return {}; });
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().code, kDownloadRequestFailed);
  EXPECT_EQ(fetched.error().message,
            "only https addresses may be fetched: http://127.0.0.1.evil.example/x");
  // The redirect's own head is not handed to the caller, and no other answer ever came.
  EXPECT_EQ(heads, 0u);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace quilltap::http
