#include "conversations/danger_pattern.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

// The 8-bit library; pcre2.h needs the width before it is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "log/log.hpp"
#include "util/utf8.hpp"

namespace quilltap::conversations::danger_pattern {
namespace {

constexpr log::Target kLog("quilltap_lib::conversations::danger_pattern");

// UTF + UCP give Unicode \s, \b, \w and case folding; DOLLAR_ENDONLY keeps `$` from matching
// before a final line feed, so it means the very end of the text as the rules expect.
constexpr std::uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY;

pcre2_code* as_code(void* code) { return static_cast<pcre2_code*>(code); }

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// A match block for one match: only the existence of a match is asked for, so a single ovector
// pair is enough. Not one per thread: on MinGW a thread_local's destructor may run after the
// thread's TLS block is freed, and read a freed pointer at the end of every thread that matched.
std::unique_ptr<pcre2_match_data, MatchDataFree> new_match_data() {
  return std::unique_ptr<pcre2_match_data, MatchDataFree>(pcre2_match_data_create(1, nullptr));
}

[[noreturn]] void die_invalid_pattern(std::string_view code, std::string_view message) {
  const std::string text = fmt::format("DangerPattern 规则 {} 正则非法: {}", code, message);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

CompiledDangerPattern::~CompiledDangerPattern() { pcre2_code_free(as_code(code_)); }

CompiledDangerPattern::CompiledDangerPattern(CompiledDangerPattern&& other) noexcept
    : row_(other.row_), code_(other.code_) {
  other.code_ = nullptr;
}

bool CompiledDangerPattern::matches_valid_utf8(std::string_view text) const {
  const auto data = new_match_data();
  if (data == nullptr) {
    throw std::bad_alloc();
  }
  const int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             0, PCRE2_NO_UTF_CHECK, data.get(), nullptr);
  // 0 means a match whose groups did not fit the one-pair block: still a match.
  if (rc >= 0) {
    return true;
  }
  if (rc == PCRE2_ERROR_NOMATCH) {
    return false;
  }
  // The default limits are generous for these rules; should a pathological text reach one, the
  // rule counts as matched so that the prompt is held rather than let through unchecked.
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(rc, buffer, sizeof buffer);
  kLog.warn("rule {} could not finish matching: {}", row_->code,
            reinterpret_cast<const char*>(buffer));
  return true;
}

CompiledDangerPattern compile_danger_pattern(const DangerPattern& row) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(row.pattern.data()), row.pattern.size(),
                    kCompileOptions, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error_code, buffer, sizeof buffer);
    die_invalid_pattern(row.code, fmt::format("{} at offset {}",
                                              reinterpret_cast<const char*>(buffer), error_offset));
  }
  // The JIT is only a speed-up; where it is unavailable the interpreter gives the same answers.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return CompiledDangerPattern(row, code);
}

const std::vector<CompiledDangerPattern>& danger_patterns() {
  static const std::vector<CompiledDangerPattern> compiled = [] {
    std::vector<CompiledDangerPattern> rules;
    rules.reserve(kDangerPatterns.size());
    for (const DangerPattern& row : kDangerPatterns) {
      rules.push_back(compile_danger_pattern(row));
    }
    return rules;
  }();
  return compiled;
}

std::vector<DangerHit> scan_command_dangers(std::string_view text) {
  // Prompts are valid UTF-8 almost always; only the rare invalid one pays for a repaired copy.
  std::string repaired;
  if (!util::is_valid_utf8(text)) {
    repaired = util::lossy_utf8(text);
    text = repaired;
  }
  std::vector<DangerHit> hits;
  for (const CompiledDangerPattern& rule : danger_patterns()) {
    if (rule.matches_valid_utf8(text)) {
      hits.push_back(DangerHit{std::string(rule.row().code), std::string(rule.row().label)});
    }
  }
  return hits;
}

std::set<std::string> known_danger_codes() {
  std::set<std::string> codes;
  for (const DangerPattern& row : kDangerPatterns) {
    codes.emplace(row.code);
  }
  return codes;
}

}  // namespace quilltap::conversations::danger_pattern
