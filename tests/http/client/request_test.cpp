/*
 * Tests three helpers of the curl client: the parser that turns header lines into a status and
 * headers, the builder of the curl header list, and the function that puts a curl failure into
 * words. The parser cases are a table, each fed line by line to a fresh parser. The header list is
 * compared as exact strings in order, because libcurl reads meaning from their punctuation.
 */
#include "http/client/request.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quilltap::http::client_detail {
namespace {

struct HeadCase {
  const char* name;
  std::vector<std::string> lines;
  unsigned status;
  std::vector<Header> headers;
  // True once a final head has been closed by its blank line.
  bool done;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class HeadParserCases : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadParserCases, ReadsTheFinalHead) {
  const HeadCase& c = GetParam();
  HeadParser head;
  for (const std::string& line : c.lines) {
    head.line(line);
  }
  EXPECT_EQ(head.status, c.status);
  // Must stop the test on a mismatch, since the loop below indexes both lists by the expected
  // size.
  ASSERT_EQ(head.headers.size(), c.headers.size());
  for (std::size_t i = 0; i < c.headers.size(); ++i) {
    EXPECT_EQ(head.headers[i].name, c.headers[i].name) << i;
    EXPECT_EQ(head.headers[i].value, c.headers[i].value) << i;
  }
  EXPECT_EQ(head.done, c.done);
}

// A new status line starts over: after 100 and then 429, X-Early is gone and only Retry-After is
// left. A 1xx head alone keeps its status and headers but is not done, because the final head is
// still to come; 101 is the exception, as no other HTTP head follows it. A status that is not a
// number reads as 0, and the head still ends at the blank line.
INSTANTIATE_TEST_SUITE_P(
    Heads, HeadParserCases,
    ::testing::Values(
        HeadCase{"plain",
                 {"HTTP/1.1 200 OK\r\n", "Content-Type: text/event-stream\r\n", "\r\n"},
                 200,
                 {{"Content-Type", "text/event-stream"}},
                 true},
        HeadCase{"informational_then_final",
                 {"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n",
                  "HTTP/1.1 429 Too Many\r\n", "Retry-After: 3\r\n", "\r\n"},
                 429,
                 {{"Retry-After", "3"}},
                 true},
        HeadCase{"informational_only_is_not_done",
                 {"HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n", "\r\n"},
                 103,
                 {{"Link", "</a>"}},
                 false},
        HeadCase{
            "switching_protocols_is_final", {"HTTP/1.1 101 Switching\r\n", "\r\n"}, 101, {}, true},
        HeadCase{"values_trimmed_lines_without_colon_skipped",
                 {"HTTP/2 503\n", "Retry-After: \t 7 \t\n", "garbage line\n", "Empty:\n", "\n"},
                 503,
                 {{"Retry-After", "7"}, {"Empty", ""}},
                 true},
        HeadCase{"no_status_digits", {"HTTP/1.1 abc\r\n", "\r\n"}, 0, {}, true},
        HeadCase{
            "head_not_finished", {"HTTP/1.1 200 OK\r\n", "A: b\r\n"}, 200, {{"A", "b"}}, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Takes over the list: the strings are copied out first, then the whole list is freed, so the
// caller must not use it again.
std::vector<std::string> lines_of(curl_slist* list) {
  std::vector<std::string> out;
  for (curl_slist* at = list; at != nullptr; at = at->next) {
    out.emplace_back(at->data);
  }
  curl_slist_free_all(list);
  return out;
}

TEST(ClientRequest, HeaderListKeepsTheGivenHeadersAndStopsCurlsDefaults) {
  ClientRequest request;
  request.headers = {{"Authorization", "Bearer x"}, {"X-Empty", ""}};
  // To libcurl, "X-Empty;" means send the header with an empty value, while "Accept:" with nothing
  // after it means do not add the default one.
  EXPECT_EQ(lines_of(build_header_list(request)),
            (std::vector<std::string>{"Authorization: Bearer x", "X-Empty;",
                                      "Accept:", "Expect:", "Content-Type:"}));
  request.headers = {{"accept", "text/event-stream"}, {"Content-Type", "application/json"}};
  // Given names are matched without regard to case: "accept" is enough to keep "Accept:" off the
  // list, which would otherwise suppress it. Expect was not given, so it is still suppressed.
  EXPECT_EQ(lines_of(build_header_list(request)),
            (std::vector<std::string>{"accept: text/event-stream", "Content-Type: application/json",
                                      "Expect:"}));
}

TEST(ClientRequest, DescribePrefersCurlsBufferOverTheCodesText) {
  EXPECT_EQ(describe(CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9"),
            "Failed to connect to 127.0.0.1 port 9");
  // An empty buffer counts as no text, just like a null one, so the message is never blank.
  EXPECT_EQ(describe(CURLE_COULDNT_CONNECT, ""), curl_easy_strerror(CURLE_COULDNT_CONNECT));
  EXPECT_EQ(describe(CURLE_COULDNT_CONNECT, nullptr), curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

}  // namespace
}  // namespace quilltap::http::client_detail
