#include "util/line_splitter.hpp"

#include <gtest/gtest.h>

#include "util/output_line.hpp"

namespace quilltap::util {
namespace {

constexpr LineRules kSetupRules{LineRules::Trim::kCarriageReturns, LineRules::Blank::kDropped};
constexpr LineRules kRunRules{LineRules::Trim::kTrailingWhiteSpace, LineRules::Blank::kDropped};

std::vector<std::string> split(LineRules rules, const std::vector<std::string>& pieces) {
  LineSplitter splitter(rules);
  std::vector<std::string> lines;
  for (const auto& piece : pieces) {
    for (auto& line : splitter.feed(piece)) {
      lines.push_back(std::move(line));
    }
  }
  if (auto last = splitter.finish()) {
    lines.push_back(std::move(*last));
  }
  return lines;
}

// The lines of a set-up command: the line feed and every carriage return at the end go, empty
// lines are dropped, bytes that are not UTF-8 become U+FFFD.
TEST(LineSplitter, CutsAtLineFeedsAndDropsCarriageReturnsAndBlankLines) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"a\r\r\n\r\nb"}, {"a", "b"}},
      {{"one\ntwo\n"}, {"one", "two"}},
      {{"\n\n\r\n  \n"}, {"  "}},
      {{"par", "tial\nli", "ne"}, {"partial", "line"}},
      {{"x\r"}, {"x"}},
      {{"bad \xff\xfe bytes\nnext\n"}, {"bad \xEF\xBF\xBD\xEF\xBF\xBD bytes", "next"}},
      {{"cut \xE4\xBD", "\xA0 across\n"}, {"cut \xE4\xBD\xA0 across"}},
      {{""}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(kSetupRules, c.pieces), c.lines) << c.pieces.front();
  }
}

// A line longer than the cap is cut there, never inside a character, and the rest goes on as
// the next line, whether the bytes came in one piece or many.
TEST(LineSplitter, LongLinesAreCutAtTheCap) {
  constexpr std::size_t kCap = kOutputLineBytes;
  ASSERT_EQ(kCap, 65536u);
  const std::string cap(kCap, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"over in one piece", {cap + "bcd\nnext\n"}, {cap, "bcd", "next"}},
      {"exactly the cap", {cap + "\r\n"}, {cap}},
      {"over across pieces", {cap, "b", "c"}, {cap, "bc"}},
      {"twice over without a line feed", {cap + cap + "z"}, {cap, cap, "z"}},
      {"a character across the cap",
       {std::string(kCap - 1, 'a') + "\xE4\xBD\xA0z\n"},
       {std::string(kCap - 1, 'a'), "\xE4\xBD\xA0z"}},
  };
  for (const auto& rules : {kSetupRules, kRunRules}) {
    for (const auto& c : cases) {
      const auto lines = split(rules, c.pieces);
      EXPECT_TRUE(lines == c.lines) << c.name << ": " << lines.size() << " lines";
    }
  }
}

// The trim and blank-line rules: the lines of an agent run lose all trailing white space
// (leading white space stays); kept blanks come back empty.
TEST(LineSplitter, TrimAndBlankLineRules) {
  struct Case {
    const char* name;
    LineRules rules;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const std::string cap(kOutputLineBytes, 'a');
  const Case cases[] = {
      {"run: trailing blanks go", kRunRules, {"  hello \t\r\nworld\u3000\n"}, {"  hello", "world"}},
      {"run: blank lines go", kRunRules, {"a\n   \n\r\n\nb"}, {"a", "b"}},
      {"run: a cut piece is trimmed too",
       kRunRules,
       {cap.substr(1) + " " + "tail  "},
       {cap.substr(1), "tail"}},
      {"run: the last line without a feed", kRunRules, {"x\ny \t"}, {"x", "y"}},
      {"run: only white space at the end", kRunRules, {"x\n \t "}, {"x"}},
      {"setup: spaces stay", kSetupRules, {" a \r\n"}, {" a "}},
      {"kept blanks",
       {LineRules::Trim::kCarriageReturns, LineRules::Blank::kKept},
       {"a\n\r\n\nb\n"},
       {"a", "", "", "b"}},
      {"kept blanks, nothing after the last feed",
       {LineRules::Trim::kTrailingWhiteSpace, LineRules::Blank::kKept},
       {"a \n  "},
       {"a", ""}},
      {"kept blanks, stream ends on a feed",
       {LineRules::Trim::kTrailingWhiteSpace, LineRules::Blank::kKept},
       {"a\n"},
       {"a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.rules, c.pieces), c.lines) << c.name;
  }
}

}  // namespace
}  // namespace quilltap::util
