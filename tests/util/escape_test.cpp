/*
 * Checks that escape_control turns control characters, U+2028, U+2029 and invalid UTF-8 bytes into
 * visible escapes and leaves other text, quotes and backslashes included, as it is.
 */
#include "util/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quilltap::util {
namespace {

TEST(EscapeControl, TableOfLineBreakingForms) {
  // The NUL row passes its length, 7, since a bare literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, 你好 😀", "plain text, 你好 😀"},
      {" Weird\n", " Weird\\n"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\u001b[31mred\\u001b[0m"},
      {std::string("nul\0cut", 7), "nul\\u0000cut"},
      {"del\x7f", "del\\u007f"},
      {"c1 csi \u009b2J, next line \u0085", "c1 csi \\u009b2J, next line \\u0085"},
      {"line\u2028para\u2029", "line\\u2028para\\u2029"},
      {"bytes \xff\xc3 end", "bytes \\xff\\xc3 end"},
      {R"(C:\Users\me "quoted")", R"(C:\Users\me "quoted")"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(escape_control(input), expected);
  }
}

}  // namespace
}  // namespace quilltap::util
