/*
 * Checks URL parsing in two ways: a fixed table of errors and parts, and a comparison with Node
 * over a corpus of inputs. The second runs Node as a separate process and compares its list with
 * our results by position, so both must cover the same inputs in the same order.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/value.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::http {
namespace {

using testing_support::fixture;
using testing_support::read_text;
using testing_support::run_command;

TEST(ParseUrl, ErrorsAndParts) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Several rows sit just past a limit: port 65536 is one more than 16 bits hold, and 256 is one
  // more than an IPv4 part allows. User text before the @ does not count as a host.
  const Case failures[] = {
      {"/v1/messages", "relative URL without a base"},
      {"ftp://example.com/", "unsupported scheme ftp"},
      {"http://", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://example.com:65536/", "invalid port number"},
      {"http://exa mple.com/", "invalid international domain name"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://[::1::]/", "invalid IPv6 address"},
  };
  for (const auto& c : failures) {
    auto parsed = parse_url(c.input);
    ASSERT_FALSE(parsed.ok()) << c.input;
    EXPECT_EQ(parsed.error().code, kUrlError);
    EXPECT_EQ(parsed.error().message, c.error) << c.input;
  }
  // One input for several rules: scheme and host become lowercase, /a/../v1 shrinks to /v1, and
  // the port stays because 8443 is not the default for https.
  auto url = parse_url("HTTPS://u:p@API.example:8443/a/../v1?x=1#f");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "api.example");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/v1");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "f");
  // The request form keeps the credentials and the query but drops the fragment.
  EXPECT_EQ(url->request_url(), "https://u:p@api.example:8443/v1?x=1");
  // A query that is present but empty keeps its question mark.
  EXPECT_EQ(parse_url("http://h/v1?")->href(), "http://h/v1?");
}

// Every corpus entry gives what Node's `new URL(x).href` gives: the same text, or a failure.
// Entries Node reads with a scheme other than http and https must fail here.
TEST(ParseUrl, AgreesWithNodeOnTheCorpus) {
  const auto corpus_path = fixture("url/corpus.json");
  // The shell looks for node first, so a missing program gives a nonzero status and the test is
  // skipped. The script prints one entry per input, with null where Node throws.
  const auto node = run_command(
      "command -v node >/dev/null && node -e '"
      "const c = JSON.parse(require(\"fs\").readFileSync(process.argv[1], \"utf8\"));"
      "console.log(JSON.stringify(c.map(x => { try { const u = new URL(x);"
      " return {href: u.href, protocol: u.protocol}; } catch (e) { return null; } })));' \"" +
      corpus_path.string() + "\"");
  if (node.status != 0) {
    GTEST_SKIP() << "node is not installed";
  }
  auto corpus = json::parse_value(read_text(corpus_path));
  auto expected = json::parse_value(node.out);
  ASSERT_TRUE(corpus.ok());
  ASSERT_TRUE(expected.ok()) << node.out;
  // The loop pairs entries by index, so a missing one would shift the rest.
  ASSERT_EQ(corpus->size(), expected->size());
  for (std::size_t i = 0; i < corpus->size(); ++i) {
    const std::string input = (*corpus)[i].get<std::string>();
    const json::Value& want = (*expected)[i];
    auto got = parse_url(input);
    // Null is checked first because a failed entry has no protocol to look up.
    const bool web =
        !want.is_null() && (want["protocol"] == "http:" || want["protocol"] == "https:");
    if (!web) {
      // The message is built just when the expectation fails, which means got holds a URL and
      // href() can be called.
      EXPECT_FALSE(got.ok()) << "input " << json::write_compact(input) << " gave " << got->href();
      continue;
    }
    ASSERT_TRUE(got.ok()) << "input " << json::write_compact(input) << ": " << got.error().message;
    EXPECT_EQ(got->href(), want["href"].get<std::string>())
        << "input " << json::write_compact(input);
  }
}

}  // namespace
}  // namespace quilltap::http
