#pragma once

// Cutting a child's output into lines as its bytes arrive: a line ends at a line feed (or at the
// end of the stream), and one longer than kOutputLineBytes is cut there, never inside a UTF-8
// character, the rest going on as the next line. What is trimmed off each line and whether a
// line left empty is kept are the caller's rules. One owner; not thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilltap::util {

struct LineRules {
  enum class Trim {
    // Every carriage return at the end of the line (so "\r\n" ends a line as "\n" does).
    kCarriageReturns,
    // Every White_Space character at the end of the line (carriage returns among them).
    kTrailingWhiteSpace,
  };
  enum class Blank { kDropped, kKept };
  Trim trim = Trim::kCarriageReturns;
  // What becomes of a line that is empty once trimmed.
  Blank blank = Blank::kDropped;
};

class LineSplitter {
 public:
  explicit LineSplitter(LineRules rules) : rules_(rules) {}

  // The lines that `bytes` completes, without their line feeds, trimmed; bytes that are not
  // UTF-8 become U+FFFD (one per maximal invalid subpart).
  std::vector<std::string> feed(std::string_view bytes);
  // The stream has ended: the last line, when the stream did not end with a line feed (and the
  // line is not dropped as blank).
  std::optional<std::string> finish();

 private:
  void take(std::string_view line, std::vector<std::string>& lines) const;

  LineRules rules_;
  std::string pending_;
};

}  // namespace quilltap::util
