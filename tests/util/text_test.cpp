/*
 * Runs trim, trim_start and trim_end over one table, so that each input pins down what goes at
 * either end and what stays.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace quilltap::util {
namespace {

// `start` is the input with only its leading white space gone, `end` the input with only its
// trailing white space gone.
struct TrimCase {
  const char* name;
  std::string input;
  std::string trimmed;
  std::string start;
  std::string end;
};

TEST(Trim, TableOfWhiteSpaceForms) {
  // In the last row E3 80 are the first two bytes of U+3000 (E3 80 80); being incomplete they are
  // not white space, so only the space after them goes.
  const TrimCase cases[] = {
      {"ascii", " \t\r\n hi \x0b\x0c", "hi", "hi \x0b\x0c", " \t\r\n hi"},
      {"ideographic space", "\u3000你好\u3000", "你好", "你好\u3000", "\u3000你好"},
      {"next line", "\u0085x\u0085", "x", "x\u0085", "\u0085x"},
      {"no-break and thin spaces", "\u00a0\u2009a b\u202f\u205f", "a b", "a b\u202f\u205f",
       "\u00a0\u2009a b"},
      {"line and paragraph separators", "\u2028\u2029z\u1680", "z", "z\u1680", "\u2028\u2029z"},
      {"inner spaces kept", "  a  \u3000 b  ", "a  \u3000 b", "a  \u3000 b  ", "  a  \u3000 b"},
      {"only spaces", " \u3000 ", "", "", ""},
      {"empty", "", "", "", ""},
      {"zero width space is not white space", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b",
       "\u200bx\u200b"},
      {"invalid utf-8 left alone", " \xff a \xc3", "\xff a \xc3", "\xff a \xc3", " \xff a \xc3"},
      {"invalid after trailing space", "a\xe3\x80 ", "a\xe3\x80", "a\xe3\x80 ", "a\xe3\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim(c.input), c.trimmed);
    EXPECT_EQ(trim_start(c.input), c.start);
    EXPECT_EQ(trim_end(c.input), c.end);
  }
}

}  // namespace
}  // namespace quilltap::util
