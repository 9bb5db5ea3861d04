#include "platform/windows/command_line.hpp"

#include <gtest/gtest.h>

namespace quilltap::platform::windows {
namespace {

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
  EXPECT_FALSE(build_command_line("C:\\a\"b.exe", {}).ok());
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

}  // namespace
}  // namespace quilltap::platform::windows
