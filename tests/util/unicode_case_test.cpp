#include "util/unicode_case.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quilltap::util {
namespace {

TEST(UnicodeLower, FullCaseMapping) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"GPT-5.1", "gpt-5.1"},
      {"\xE2\x84\xAAIMI", "kimi"},  // KELVIN SIGN lowers to an ASCII k
      {"\xC4\xB0", "i\xCC\x87"},    // İ grows to i + COMBINING DOT ABOVE
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // final sigma
      {"DeepSeek-V3.2 \xE4\xB8\xAD\xE6\x96\x87", "deepseek-v3.2 \xE4\xB8\xAD\xE6\x96\x87"},
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // invalid byte read as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace quilltap::util
