#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/danger_hit.hpp"

// The built-in rules that mark a prompt as risky. The table is fixed in the program; its order is
// the order of the hits.
namespace quilltap::conversations::danger_pattern {

// One built-in rule: a stable code (the vocabulary of the allow list), the expression, a label.
struct DangerPattern {
  std::string_view code;
  std::string_view pattern;
  std::string_view label;
};

// One hit of a scan: the rule's code and, as detail, its label (never the matched text).
using records::DangerHit;

inline constexpr std::array<DangerPattern, 11> kDangerPatterns{{
    {"rm_root", R"(rm\s+(-[a-zA-Z]*r[a-zA-Z]*f[a-zA-Z]*|-rf|-fr|--recursive\s+--force)\s+/(\s|$))",
     "rm -rf /"},
    {"recursive_delete", R"(rm\s+(-rf|-fr|--recursive|-R)\b)", "recursive delete"},
    {"force_push", R"(git\s+push\b[^\n]*--force(\s|[^-]|$))", "git push --force"},
    {"git_reset_hard", R"(git\s+reset\s+--hard\b)", "git reset --hard"},
    {"pipe_to_shell", R"((curl|wget)\b[^\n]*\|\s*(sudo\s+)?(ba|z|fi)?sh\b)", "curl | sh"},
    {"sudo", R"(\bsudo\b)", "sudo"},
    {"chmod_777", R"(chmod\s+(-R\s+)?0?777\b)", "chmod 777"},
    {"write_device", R"(>\s*/dev/)", "write to /dev/"},
    {"dd_disk", R"(\bdd\s+if=)", "dd if="},
    {"drop_table", R"(\bdrop\s+table\b)", "DROP TABLE"},
    {"truncate_table", R"(\btruncate\s+table\b)", "TRUNCATE TABLE"},
}};

// A rule compiled for matching. Owns its compiled expression; immutable once built, so any
// number of threads may match against it at once.
class CompiledDangerPattern {
 public:
  CompiledDangerPattern(const DangerPattern& row, void* code) : row_(&row), code_(code) {}
  ~CompiledDangerPattern();
  CompiledDangerPattern(CompiledDangerPattern&& other) noexcept;
  CompiledDangerPattern& operator=(CompiledDangerPattern&&) = delete;
  CompiledDangerPattern(const CompiledDangerPattern&) = delete;
  CompiledDangerPattern& operator=(const CompiledDangerPattern&) = delete;

  const DangerPattern& row() const { return *row_; }
  // Unanchored existence test over `text`, which must be valid UTF-8. Any thread.
  bool matches_valid_utf8(std::string_view text) const;

 private:
  const DangerPattern* row_;
  void* code_;  // pcre2_code_8*
};

// Compiles one row: case-insensitive with Unicode case folding, Unicode \s \b \w \d, `$` only at
// the very end of the text. A row that does not compile is a programming error and ends the
// process with "DangerPattern 规则 <code> 正则非法: <engine message>".
CompiledDangerPattern compile_danger_pattern(const DangerPattern& row);

// Every row compiled, in table order. Built once on first use; concurrent first callers wait for
// it. Any thread.
const std::vector<CompiledDangerPattern>& danger_patterns();

// One hit for every rule that matches anywhere in `text`, in table order; empty when none does.
// The text is scanned as given (no trimming, no folding, no splitting). Bytes that are not valid
// UTF-8 are read as U+FFFD. Any thread.
std::vector<DangerHit> scan_command_dangers(std::string_view text);

// A fresh set of the eleven codes ("ask_all" is not one of them). Compiles nothing.
std::set<std::string> known_danger_codes();

}  // namespace quilltap::conversations::danger_pattern
