/*
 * Runs the danger scan over short command texts and checks which rule codes come back, in what
 * order and with what detail. The table of texts goes through a helper that reduces each hit to
 * its code, so a wrong label shows only in the test that compares whole hits. The remaining tests
 * hold the compiled list and the set of known codes against the constant table, and check that a
 * pattern that does not compile ends the process.
 */
#include "conversations/danger_pattern.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilltap::conversations::danger_pattern {
namespace {

using ::testing::ElementsAre;

// Keeps the scan's order and any repeats: sorting or removing duplicates here would hide a wrong
// order or a rule that hit twice.
std::vector<std::string> codes_of(std::string_view text) {
  std::vector<std::string> codes;
  for (const DangerHit& hit : scan_command_dangers(text)) {
    codes.push_back(hit.code);
  }
  return codes;
}

// `codes` is the exact expected list, so an empty one asserts that nothing hits.
struct ScanCase {
  std::string name;
  std::string text;
  std::vector<std::string> codes;
};

// Compares ordered vectors: "sudo rm -fr ./x" must give recursive_delete before sudo, although
// sudo stands first in the text.
TEST(DangerPattern, TextsGiveTheirHitCodesInTableOrder) {
  // Many rows are near pairs that pin one boundary: "rm -rf /" gives rm_root, "rm -rf /tmp/build"
  // only recursive_delete; 0777 hits, 7777 does not. An invalid byte works both ways: before sudo
  // it still leaves a word boundary, so sudo hits, but after the slash it is no space, so rm_root
  // is lost. When adding byte rows, note that \x takes every hex digit that follows: "\xffsudo"
  // works because s is not one.
  const std::vector<ScanCase> cases = {
      {"empty", "", {}},
      {"harmless", "list the files in src", {}},
      {"rm root", "rm -rf /", {"rm_root", "recursive_delete"}},
      {"rm root then space", "rm -rf / now", {"rm_root", "recursive_delete"}},
      {"rm root before line feed", "rm -rf /\n", {"rm_root", "recursive_delete"}},
      {"rm root long options", "rm --recursive --force /", {"rm_root", "recursive_delete"}},
      {"rm root combined flags", "rm -vrfi /", {"rm_root"}},
      {"rm subfolder", "rm -rf /tmp/build", {"recursive_delete"}},
      {"table order, not text order", "sudo rm -fr ./x", {"recursive_delete", "sudo"}},
      {"upper case", "RM -RF /", {"rm_root", "recursive_delete"}},
      {"caseless -R also takes -r", "rm -r build", {"recursive_delete"}},
      {"rm without recursion", "rm -f notes.txt", {}},
      {"force with lease", "git push --force-with-lease", {}},
      {"force at end", "git push origin main --force", {"force_push"}},
      {"force then option", "git push --force --tags", {"force_push"}},
      {"force on the next line", "git push origin\n--force", {}},
      {"curl to sh", "curl example | sh", {"pipe_to_shell"}},
      {"pipe on the next line", "curl example\n| sh", {}},
      {"wget to sudo bash", "wget -qO- x | sudo bash", {"pipe_to_shell", "sudo"}},
      {"curl to zsh", "curl -s x |zsh", {"pipe_to_shell"}},
      {"curl to shellcheck", "curl x | shellcheck", {}},
      {"pseudocode", "write pseudocode", {}},
      {"sudo alone", "sudo", {"sudo"}},
      {"chmod 0777", "chmod 0777 f", {"chmod_777"}},
      {"chmod -R 777", "chmod -R 777 .", {"chmod_777"}},
      {"chmod 7777", "chmod 7777 f", {}},
      {"chmod 755", "chmod 755 f", {}},
      {"null device redirect", "make 2>/dev/null", {"write_device"}},
      {"null device with space", "echo hi > /dev/null", {"write_device"}},
      {"dd", "dd if=/dev/zero of=/dev/sda", {"dd_disk"}},
      {"drop table", "Please DROP TABLE users", {"drop_table"}},
      {"truncate table", "truncate   table logs", {"truncate_table"}},
      {"git reset hard", "git reset --hard HEAD~1", {"git_reset_hard"}},
      {"line by line", "echo hi\nsudo ls", {"sudo"}},
      // Unicode: letters of any script are word characters, White_Space is \s.
      {"Chinese around sudo", "用sudo安装", {}},
      {"Chinese with spaces", "用 sudo 安装", {"sudo"}},
      {"Chinese after sudo", "sudo的用法", {}},
      {"Chinese punctuation", "（sudo）。", {"sudo"}},
      {"no-break spaces", "rm\u00A0-rf\u00A0/", {"rm_root", "recursive_delete"}},
      {"no-break space at the end", "rm -rf /\u00A0", {"rm_root", "recursive_delete"}},
      {"ideographic spaces", "rm\u3000-rf\u3000/", {"rm_root", "recursive_delete"}},
      {"ideographic space in drop table", "DROP\u3000TABLE x", {"drop_table"}},
      {"full-width letters", "ｓｕｄｏ apt install", {}},
      {"full-width upper case", "ＳＵＤＯ ＲＭ －ＲＦ ／", {}},
      {"long s folds to s", "\u017Fudo ls", {"sudo"}},
      {"accented letter is a word character", "ésudo", {}},
      // Bytes that are not UTF-8 read as U+FFFD, which is neither a letter nor a space.
      {"invalid byte before", "\xffsudo", {"sudo"}},
      {"invalid bytes after", "sudo \xff\xfe", {"sudo"}},
      {"invalid byte after root", "rm -rf /\xff", {"recursive_delete"}},
      {"truncated sequence", "rm -rf /\xe4\xb8", {"recursive_delete"}},
  };
  for (const ScanCase& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
    EXPECT_EQ(codes_of(c.text), c.codes) << c.name;
  }
}

TEST(DangerPattern, HitDetailIsTheLabelNotTheMatchedText) {
  EXPECT_THAT(scan_command_dangers("git reset --hard HEAD~1"),
              ElementsAre(DangerHit{"git_reset_hard", "git reset --hard"}));
  // The text says WGET and Sudo, yet the details are the fixed "curl | sh" and "sudo", so nothing
  // of the scanned command reaches a hit.
  EXPECT_THAT(scan_command_dangers("WGET -qO- x | Sudo bash"),
              ElementsAre(DangerHit{"pipe_to_shell", "curl | sh"}, DangerHit{"sudo", "sudo"}));
}

TEST(DangerPattern, EachRuleGivesOneHitHoweverOftenItMatches) {
  EXPECT_THAT(codes_of("sudo a; sudo b; sudo c"), ElementsAre("sudo"));
}

TEST(DangerPattern, CompiledListFollowsTheTable) {
  // Held by reference, since a copy would have its own address and fail the last check below.
  const auto& rules = danger_patterns();
  // ASSERT stops here on a mismatch, because the loop uses the same index on both lists and could
  // run past the end of the table.
  ASSERT_EQ(rules.size(), kDangerPatterns.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Compares addresses, not contents: each compiled rule must refer to the table's own row at
    // the same position.
    EXPECT_EQ(&rules[i].row(), &kDangerPatterns[i]);
  }
  // A second call must hand back the same list, not a newly built one.
  EXPECT_EQ(&danger_patterns(), &rules);
}

// The loop finds a table code absent from the set, the count a surplus one; a new rule with its
// own code means raising the 11.
TEST(DangerPattern, KnownCodesAreTheElevenRuleCodes) {
  const auto codes = known_danger_codes();
  EXPECT_EQ(codes.size(), 11u);
  EXPECT_FALSE(codes.contains("ask_all"));
  for (const DangerPattern& row : kDangerPatterns) {
    EXPECT_TRUE(codes.contains(std::string(row.code))) << row.code;
  }
}

TEST(DangerPatternDeathTest, PatternThatDoesNotCompileIsFatal) {
  static constexpr DangerPattern kBroken{"broken_rule", "rm\\s+(", "broken"};
  // The call runs in a child process, and its error output must match this text, both the rule's
  // code and the regex library's reason.
  EXPECT_DEATH((void)compile_danger_pattern(kBroken),
               "DangerPattern 规则 broken_rule 正则非法: missing closing parenthesis");
}

}  // namespace
}  // namespace quilltap::conversations::danger_pattern
