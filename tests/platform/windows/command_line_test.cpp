/*
 * These tables pin how a program and its arguments become one Windows command line. Direct
 * programs follow the C runtime's quoting rules, while batch scripts go through cmd.exe, which
 * needs its own escaping and refuses more input. The start builder picks between the two by the
 * program's extension and adds the length limit of whichever reader applies.
 */
#include "platform/windows/command_line.hpp"

#include <gtest/gtest.h>

#include "util/error_codes.hpp"

namespace quilltap::platform::windows {
namespace {

// Only blanks, tabs, line feeds, quotes and emptiness force quoting here; shell characters such as
// & and % stay bare because no shell reads this line. Backslashes are doubled only in front of a
// quote, including the closing one: `a\\"b` has two, which become four, plus one more to escape
// the quote. `C:\dir\` gets no closing quote, so its last backslash stays single.
TEST(WindowsCommandLine, QuotesEachArgumentByTheRuntimeRules) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"back\\slash", "back\\slash"},
      {"--version", "--version"},
      {"&|<>^%", "&|<>^%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_argument(c.argument), c.quoted) << c.argument;
  }
}

TEST(WindowsCommandLine, ProgramIsQuotedWithoutEscapes) {
  auto line = build_command_line("C:\\Program Files\\x\\claude.exe",
                                 {"-p", "--output-format", "text", "--", "fix \"it\" now"});
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line.value(),
            "\"C:\\Program Files\\x\\claude.exe\" -p --output-format text -- \"fix \\\"it\\\" "
            "now\"");
}

TEST(WindowsCommandLine, RefusesWhatNoCommandLineCarries) {
  // The program part has no escape for a quote, so a quote inside the path has to be refused.
  EXPECT_FALSE(build_command_line("C:\\a\"b.exe", {}).ok());
  // The explicit length 3 keeps the NUL inside the string; without it the text would end at "x".
  EXPECT_FALSE(build_command_line("C:\\a.exe", {std::string("x\0y", 3)}).ok());
}

TEST(WindowsCommandLine, RecognisesBatchScripts) {
  EXPECT_TRUE(is_batch_script("C:\\npm\\claude.cmd"));
  EXPECT_TRUE(is_batch_script("C:\\npm\\claude.CMD"));
  EXPECT_TRUE(is_batch_script("x.Bat"));
  EXPECT_FALSE(is_batch_script("C:\\npm\\claude.exe"));
  EXPECT_FALSE(is_batch_script("cmd"));
}

TEST(WindowsBatchCommandLine, EscapesEveryArgumentForCmd) {
  const std::string cmd = "C:\\Windows\\System32\\cmd.exe";
  // cmd.exe drops the first and last quote of what follows /c, hence the doubled quote here and
  // the extra one closing every expected line. /v:OFF keeps !x! literal, and /e:ON enables the
  // `:~` substring syntax that the percent escape uses.
  const std::string head = "\"" + cmd + "\" /e:ON /v:OFF /d /c \"\"C:\\npm\\claude.cmd\"";
  struct Case {
    std::string argument;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"fix & del x", "\"fix & del x\""},
      {"a|b", "\"a|b\""},
      {"a>b", "\"a>b\""},
      {"a^b", "\"a^b\""},
      {"(x)", "\"(x)\""},
      {"%PATH%", "\"%%cd:~,%PATH%%cd:~,%\""},
      {"!x!", "\"!x!\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\\\"", "\"\\\\\"\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"--version", "--version"},
  };
  for (const auto& c : cases) {
    auto line = build_batch_command_line(cmd, "C:\\npm\\claude.cmd", {c.argument});
    ASSERT_TRUE(line.ok()) << c.argument;
    EXPECT_EQ(line.value(), head + " " + c.escaped + "\"") << c.argument;
  }
}

TEST(WindowsBatchCommandLine, RefusesLineBreaksAndNul) {
  const std::string cmd = "C:\\Windows\\System32\\cmd.exe";
  for (const std::string& bad :
       {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto line = build_batch_command_line(cmd, "C:\\npm\\claude.cmd", {"-p", bad});
    ASSERT_FALSE(line.ok());
    EXPECT_NE(line.error().message.find("cannot be passed safely"), std::string::npos);
  }
  EXPECT_FALSE(build_batch_command_line(cmd, "C:\\np\"m\\claude.cmd", {}).ok());
  EXPECT_FALSE(build_batch_command_line(cmd, "C:\\npm\\claude.cmd\n", {}).ok());
}

TEST(WindowsStartCommandLine, HoldsTheLineToWhatItsReaderTakes) {
  const std::string cmd = "C:\\Windows\\System32\\cmd.exe";
  // `"C:\a.exe" ` and `"<cmd>" /e:ON /v:OFF /d /c ""C:\npm\claude.cmd" ` + `"` before the
  // argument: the rest of each line.
  const std::size_t direct_head = 11;
  const std::size_t batch_head =
      std::string("\"" + cmd + "\" /e:ON /v:OFF /d /c \"\"C:\\npm\\claude.cmd\" \"").size();
  struct Case {
    std::string program;
    std::string argument;
    bool fits;
  };
  const std::string smile = "\xF0\x9F\x98\x80";  // two UTF-16 units in four bytes
  const Case cases[] = {
      {"C:\\a.exe", std::string(32766 - direct_head, 'x'), true},
      {"C:\\a.exe", std::string(32767 - direct_head, 'x'), false},
      {"C:\\a.exe", std::string(32766 - direct_head - 2, 'x') + smile, true},
      {"C:\\a.exe", std::string(32767 - direct_head - 2, 'x') + smile, false},
      // Through cmd.exe the argument is quoted (it holds a blank) and the line ends in a quote.
      {"C:\\npm\\claude.cmd", "a " + std::string(8191 - batch_head - 4, 'x'), true},
      {"C:\\npm\\claude.cmd", "a " + std::string(8191 - batch_head - 3, 'x'), false},
      {"C:\\npm\\claude.CMD", std::string(9000, 'x'), false},
      {"C:\\npm\\claude.exe", std::string(9000, 'x'), true},
  };
  for (const auto& c : cases) {
    auto line = build_start_command_line(cmd, c.program, {c.argument});
    EXPECT_EQ(line.ok(), c.fits) << c.program << " " << c.argument.size();
    if (!line.ok()) {
      EXPECT_EQ(line.error().code, "too_long");
    }
  }
  // A line break is reported as invalid input, a different code from the one for an overlong line.
  EXPECT_EQ(build_start_command_line(cmd, "C:\\npm\\claude.cmd", {"a\nb"}).error().code,
            util::kCodeInvalid);
}

}  // namespace
}  // namespace quilltap::platform::windows
