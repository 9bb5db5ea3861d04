/*
 * Pins how percent escapes and query strings turn into text. percent_decode works on one string
 * and leaves a plus alone, while read_query splits pairs, turns a plus into a space and reports
 * just the keys it was handed.
 */
#include "http/query.hpp"

#include <gtest/gtest.h>

namespace quilltap::http {
namespace {

TEST(PercentDecode, DecodesEscapesAndKeepsEverythingElse) {
  EXPECT_EQ(percent_decode("mod%65"), "mode");
  EXPECT_EQ(percent_decode("a%2Fb%2fc"), "a/b/c");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // An escape needs two hex digits: %zz has none and %4 is cut short, so both stay as typed.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%FF"), "\xFF");
}

TEST(ReadQuery, SplitsDecodesAndRefusesDuplicates) {
  const std::string_view keys[] = {"path", "limit", "hidden"};
  struct Case {
    std::optional<std::string_view> query;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"hidden=%20yes%20", {{"hidden", " yes "}}},
      {"limit=+20&other=1&other=2", {{"limit", " 20"}}},
      {"limit=%2B20", {{"limit", "+20"}}},
      {"hidden", {{"hidden", ""}}},
      {"path=a=b&&", {{"path", "a=b"}}},
      {"pa%74h=C%3A%5C", {{"path", "C:\\"}}},
      {"path=%FF", {{"path", "\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) {
    auto result = read_query(c.query, keys);
    ASSERT_TRUE(result.ok()) << c.query.value_or("<none>");
    EXPECT_EQ(*result, c.expected) << c.query.value_or("<none>");
  }
  auto dup = read_query("path=a&path=b", keys);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "Failed to deserialize query string: duplicate field `path`");
  // The name hidd%65n decodes to hidden, so duplicates are found after decoding. The repeated key
  // other above passes because it is not in keys.
  auto dup_decoded = read_query("hidden=1&hidd%65n=2", keys);
  ASSERT_FALSE(dup_decoded.ok());
}

}  // namespace
}  // namespace quilltap::http
