/*
 * Finds the values of one member in the outermost object of a JSON text by byte position, and
 * replaces them without parsing or rewriting the rest. A Scanner moves forward once through the
 * text; top_level_member_values drives it over names and values and records where the matching
 * ones lie. replace_top_level_member then copies the text around those spans unchanged, which
 * preserves its spacing, member order and number formats.
 */
#include "json/member_scan.hpp"

#include "json/string_scan.hpp"
#include "json/value.hpp"

namespace quilltap::json {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t at() const { return pos_; }
  bool done() const { return pos_ >= text_.size(); }
  // Gives '\0' at the end; since a NUL byte in the text looks the same, done() has to tell the two
  // apart.
  char peek() const { return done() ? '\0' : text_[pos_]; }

  void skip_space() {
    while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  // Skips white space first, and that stays skipped even when the character does not match.
  bool take(char c) {
    skip_space();
    if (peek() != c) {
      return false;
    }
    ++pos_;
    return true;
  }

  // A string from its opening quote; sets whether it held an escape.
  bool string(bool& escaped) {
    escaped = false;
    if (peek() != '"') {
      return false;
    }
    ++pos_;
    const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
    const auto* end = base + text_.size();
    for (;;) {
      pos_ += detail::plain_prefix_length(base + pos_, end, true);
      if (done()) {
        return false;
      }
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        // Tells key_matches that the raw bytes of this string cannot be compared directly.
        escaped = true;
        pos_ += 2;
        continue;
      }
      return false;  // a control byte
    }
  }

  // One value of any kind, nested ones balanced.
  bool value() {
    skip_space();
    // Holds the closing bracket expected for each open container, innermost last. A scalar leaves
    // it empty, so the loop ends after one round.
    std::vector<char> open;
    do {
      if (done()) {
        return false;
      }
      const char c = peek();
      bool escaped = false;
      if (c == '"') {
        if (!string(escaped)) {
          return false;
        }
      } else if (c == '{' || c == '[') {
        open.push_back(c == '{' ? '}' : ']');
        ++pos_;
      } else if (c == '}' || c == ']') {
        if (open.empty() || open.back() != c) {
          return false;
        }
        open.pop_back();
        ++pos_;
      } else if (open.empty()) {
        // A number or a literal: up to the next delimiter.
        const std::size_t start = pos_;
        while (!done() && peek() != ',' && peek() != '}' && peek() != ']' && peek() != ' ' &&
               peek() != '\t' && peek() != '\n' && peek() != '\r') {
          ++pos_;
        }
        return pos_ > start;
      } else {
        // Inside a container only strings and brackets matter; commas, colons and scalars are
        // stepped over without checking their grammar.
        ++pos_;
      }
    } while (!open.empty());
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool key_matches(std::string_view quoted, bool escaped, std::string_view key) {
  if (!escaped) {
    return quoted.substr(1, quoted.size() - 2) == key;
  }
  auto decoded = parse_value(quoted);
  return decoded.ok() && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
}

}  // namespace

// Returns nothing for text that fails the scan and an empty list when the key is absent. Duplicate
// members each get a span, in text order.
std::optional<std::vector<TextSpan>> top_level_member_values(std::string_view text,
                                                             std::string_view key) {
  Scanner scan(text);
  if (!scan.take('{')) {
    return std::nullopt;
  }
  std::vector<TextSpan> found;
  if (!scan.take('}')) {
    do {
      scan.skip_space();
      const std::size_t name_begin = scan.at();
      bool escaped = false;
      if (!scan.string(escaped)) {
        return std::nullopt;
      }
      const std::string_view name = text.substr(name_begin, scan.at() - name_begin);
      if (!scan.take(':')) {
        return std::nullopt;
      }
      scan.skip_space();
      const std::size_t value_begin = scan.at();
      if (!scan.value()) {
        return std::nullopt;
      }
      if (key_matches(name, escaped, key)) {
        found.push_back({value_begin, scan.at()});
      }
    } while (scan.take(','));
    if (!scan.take('}')) {
      return std::nullopt;
    }
  }
  scan.skip_space();
  if (!scan.done()) {
    return std::nullopt;
  }
  return found;
}

// `value_json` is inserted verbatim, so it must already be valid JSON. With {"a":1,"b":2}, key b
// and value 30, the span is 11 to 12 and the result is {"a":1,"b":30}.
std::optional<std::string> replace_top_level_member(std::string_view text, std::string_view key,
                                                    std::string_view value_json) {
  const auto spans = top_level_member_values(text, key);
  if (!spans || spans->empty()) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() + spans->size() * value_json.size());
  std::size_t from = 0;
  for (const TextSpan& span : *spans) {
    out.append(text.substr(from, span.begin - from));
    out.append(value_json);
    from = span.end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace quilltap::json
