/*
 * Collects bytes in pending_ and hands each finished line to take(), which trims it, applies the
 * blank rule and repairs its UTF-8. Feeding `ab` and then `c\nd` gives `abc` and leaves `d`
 * pending. finish() is for the end of the stream and empties pending_.
 */
#include "util/line_splitter.hpp"

#include "util/output_line.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quilltap::util {

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  pending_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    const std::string_view rest = std::string_view(pending_).substr(start);
    const std::size_t feed_at = rest.find('\n');
    const std::size_t length = feed_at == std::string_view::npos ? rest.size() : feed_at;
    // A line of exactly kOutputLineBytes is not cut. The loop leaves only below this test, so
    // pending_ never keeps more than that and finish() has at most one line.
    if (length > kOutputLineBytes) {
      const std::size_t cut = utf8_cut(rest, kOutputLineBytes);
      take(rest.substr(0, cut), lines);
      start += cut;
      continue;
    }
    if (feed_at == std::string_view::npos) {
      break;
    }
    take(rest.substr(0, feed_at), lines);
    start += feed_at + 1;
  }
  // Erased after the loop because `rest` views pending_.
  pending_.erase(0, start);
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> lines;
  take(pending_, lines);
  pending_.clear();
  if (lines.empty()) {
    return std::nullopt;
  }
  return std::move(lines.front());
}

void LineSplitter::take(std::string_view line, std::vector<std::string>& lines) const {
  if (rules_.trim == LineRules::Trim::kTrailingWhiteSpace) {
    line = trim_end(line);
  } else {
    while (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
  }
  if (line.empty() && rules_.blank == LineRules::Blank::kDropped) {
    return;
  }
  lines.push_back(lossy_utf8(line));
}

}  // namespace quilltap::util
