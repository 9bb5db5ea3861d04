#include "shell/link_scope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quilltap::shell {
namespace {

TEST(LinkScope, OnlyMailTelAndWebAddressesWithAWordAfterTheScheme) {
  struct Case {
    std::string url;
    bool in_scope;
  };
  const Case cases[] = {
      {"https://example.com/docs", true},
      {"http://localhost:8080/", true},
      {"mailto:someone@example.com", true},
      {"tel:12345", true},
      {"https://例子.测试/路径", true},  // \w takes a non-ASCII host (UCP)
      {"https://ex", true},
      {"https://e", false},  // one word character and nothing after it
      {"https://", false},
      {"https://-bad.example", false},
      {"https:///path", false},
      {"HTTPS://example.com", false},  // the scheme is case-sensitive
      {"ftp://example.com", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"quilltap://app/", false},
      {" https://example.com", false},
      {"data:text/html,hi", false},
      {"", false},
      {std::string("https://ex\xff\xfe.com"), false},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_in_scope(c.url), c.in_scope) << c.url;
  }
}

}  // namespace
}  // namespace quilltap::shell
