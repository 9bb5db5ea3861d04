/*
 * Splits TOML text into entries, and an inline table into its members, by moving one byte cursor
 * forward over a borrowed view. scan() and inline_members() both drive a Scanner: its key()
 * decodes the parts of a key, while value() only finds where a value ends, calling itself for
 * arrays and inline tables. value() expects the cursor on the value's first byte and leaves it
 * just past the last one, so the callers get ranges by reading pos() before and after. The first
 * failure ends the call with an error naming the byte offset, and no partial list is returned.
 */
#include "toml/syntax.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "util/utf8.hpp"

namespace quilltap::toml::syntax {
namespace {

// Shared by simple_key() and is_bare_key(), so the bare keys the scanner reads and the keys
// reported as bare stay the same set.
bool is_bare_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t pos) { pos_ = pos; }
  bool at_end() const { return pos_ >= text_.size(); }
  // Past the end this gives '\0', so look-ahead needs no bounds check. A NUL byte in the text
  // looks the same, so the end itself has to be tested with at_end().
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  // substr() throws when pos_ is greater than the size, so the cursor may stand at the end here
  // but not beyond it.
  bool starts_with(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) {
      ++pos_;
    }
  }

  // At a line break (or the end): true and consumes it.
  bool take_line_break() {
    if (at_end()) {
      return true;
    }
    if (peek() == '\n') {
      ++pos_;
      return true;
    }
    // A carriage return counts only together with the line feed after it.
    if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }

  bool at_line_break() const {
    return at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n');
  }

  void skip_comment() {
    if (peek() != '#') {
      return;
    }
    // Stops before the line break, which lets scan() record a tail without it.
    while (!at_line_break()) {
      ++pos_;
    }
  }

  // White space, comments and line breaks (inside arrays).
  void skip_space_and_comments() {
    for (;;) {
      skip_blanks();
      if (peek() == '#') {
        skip_comment();
      }
      // The end also counts as a line break, so without the at_end() test an unclosed array would
      // loop here forever.
      if (at_end() || !at_line_break()) {
        return;
      }
      take_line_break();
    }
  }

  // Reads a dotted key and skips the blanks on both sides of each part, so `a . "b"` gives {a, b}.
  // On success the cursor is already past any trailing blanks, and callers can test for '=' or ']'
  // directly.
  Result<Path> key() {
    Path parts;
    for (;;) {
      skip_blanks();
      auto part = simple_key();
      if (!part) {
        return part.error();
      }
      parts.push_back(std::move(part).value());
      skip_blanks();
      if (peek() != '.') {
        return parts;
      }
      ++pos_;
    }
  }

  // One value of any kind; the scanner ends right after it.
  Result<void> value(int depth = 0) {
    // Bounds the recursion so that deep nesting ends in an error, not a stack overflow. The
    // outermost value has depth 0: 129 nested empty arrays pass, and a 130th level fails.
    if (depth > 128) {
      return fail("values nested too deep");
    }
    // The triple quotes must be tested first, or `"""` would be taken for an empty string followed
    // by a stray quote.
    if (starts_with("\"\"\"")) {
      return multi_line_string('"');
    }
    if (starts_with("'''")) {
      return multi_line_string('\'');
    }
    if (peek() == '"') {
      // The decoded text is thrown away; the call serves to check the escapes and move the cursor.
      std::string ignored;
      return basic_string(ignored);
    }
    if (peek() == '\'') {
      std::string ignored;
      return literal_string(ignored);
    }
    if (peek() == '[') {
      ++pos_;
      for (;;) {
        skip_space_and_comments();
        // Tested before each item, so both an empty array and a trailing comma are accepted. A
        // second comma in a row fails, because scalar() finds no bytes before it.
        if (peek() == ']') {
          ++pos_;
          return {};
        }
        if (auto item = value(depth + 1); !item) {
          return item;
        }
        skip_space_and_comments();
        if (peek() == ',') {
          ++pos_;
        } else if (peek() != ']') {
          return fail("expected ',' or ']' in an array");
        }
      }
    }
    if (peek() == '{') {
      ++pos_;
      skip_blanks();
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      for (;;) {
        // A key is required after the opening brace and after each comma, so a trailing comma
        // fails here. Only blanks are skipped between members, so a line break there fails as
        // well.
        if (auto k = key(); !k) {
          return k.error();
        }
        if (peek() != '=') {
          return fail("expected '=' in an inline table");
        }
        ++pos_;
        skip_blanks();
        if (auto item = value(depth + 1); !item) {
          return item;
        }
        skip_blanks();
        if (peek() == '}') {
          ++pos_;
          return {};
        }
        if (peek() != ',') {
          return fail("expected ',' or '}' in an inline table");
        }
        ++pos_;
        skip_blanks();
      }
    }
    return scalar();
  }

  Error fail(std::string_view what) const {
    return make_error("toml_scan", fmt::format("{} at byte {}", what, pos_));
  }

 private:
  // Gives the decoded text of one key part. A quoted part may be empty, but a bare one needs at
  // least one character.
  Result<std::string> simple_key() {
    std::string out;
    if (peek() == '"') {
      if (auto s = basic_string(out); !s) {
        return s.error();
      }
      return out;
    }
    if (peek() == '\'') {
      if (auto s = literal_string(out); !s) {
        return s.error();
      }
      return out;
    }
    const std::size_t start = pos_;
    while (!at_end() && is_bare_char(peek())) {
      ++pos_;
    }
    if (pos_ == start) {
      return fail("expected a key");
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  Result<void> basic_string(std::string& out) {
    ++pos_;
    for (;;) {
      // A line feed ends the search, so a missing quote is reported on its own line and does not
      // swallow the following ones.
      if (at_end() || peek() == '\n') {
        return fail("unterminated string");
      }
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (auto e = escape(out); !e) {
        return e;
      }
    }
  }

  // Called with the cursor on the backslash. It steps over the backslash and the letter at once,
  // so the offset in an error lies after them.
  Result<void> escape(std::string& out) {
    const char e = peek(1);
    pos_ += 2;
    switch (e) {
      case 'b':
        out += '\b';
        return {};
      case 't':
        out += '\t';
        return {};
      case 'n':
        out += '\n';
        return {};
      case 'f':
        out += '\f';
        return {};
      case 'r':
        out += '\r';
        return {};
      case '"':
        out += '"';
        return {};
      case '\\':
        out += '\\';
        return {};
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'u' ? 4 : 8;
        std::uint32_t code = 0;
        for (std::size_t i = 0; i < digits; ++i) {
          const char h = peek();
          ++pos_;
          code <<= 4;
          if (h >= '0' && h <= '9') {
            code |= static_cast<std::uint32_t>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            code |= static_cast<std::uint32_t>(h - 'a' + 10);
          } else if (h >= 'A' && h <= 'F') {
            code |= static_cast<std::uint32_t>(h - 'A' + 10);
          } else {
            return fail("bad unicode escape");
          }
        }
        // Values above U+10FFFF and surrogates are not Unicode scalar values and have no valid
        // UTF-8 form.
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
          return fail("bad unicode escape");
        }
        util::append_utf8(out, static_cast<char32_t>(code));
        return {};
      }
      default:
        return fail("bad escape");
    }
  }

  Result<void> literal_string(std::string& out) {
    ++pos_;
    for (;;) {
      if (at_end() || peek() == '\n') {
        return fail("unterminated string");
      }
      if (peek() == '\'') {
        ++pos_;
        return {};
      }
      out += peek();
      ++pos_;
    }
  }

  // Finds the end without decoding the content. In `"""a"""""` the first three quotes after the a
  // match the delimiter and the next two are then stepped over, so the content is `a""`.
  Result<void> multi_line_string(char quote) {
    pos_ += 3;
    const std::string closing(3, quote);
    for (;;) {
      if (at_end()) {
        return fail("unterminated multi-line string");
      }
      // Skips the escaped character too, so that `\"` cannot start the delimiter. If the backslash
      // is the last byte, the cursor passes the end and the next turn reports the string as
      // unterminated.
      if (quote == '"' && peek() == '\\') {
        pos_ += 2;
        continue;
      }
      if (starts_with(closing)) {
        pos_ += 3;
        // Up to two quotes right before the delimiter belong to the content.
        for (int i = 0; i < 2 && peek() == quote; ++i) {
          ++pos_;
        }
        return {};
      }
      ++pos_;
    }
  }

  // Numbers, booleans, dates and times: up to the next delimiter. A local date-time may hold a
  // space between the date and the time.
  Result<void> scalar() {
    const std::size_t start = pos_;
    for (;;) {
      const char c = peek();
      if (at_end() || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' ||
          c == '}' || c == '#') {
        // For `2024-01-02 10:00` the space comes after exactly 10 bytes, with dashes at offsets 4
        // and 7 and `10:` behind it, so the scan goes on to the time. The length test also keeps
        // the two text_ lookups in range.
        if (c == ' ' && pos_ - start == 10 && is_digit(peek(1)) && is_digit(peek(2)) &&
            peek(3) == ':' && text_[start + 4] == '-' && text_[start + 7] == '-') {
          ++pos_;
          continue;
        }
        break;
      }
      ++pos_;
    }
    if (pos_ == start) {
      return fail("expected a value");
    }
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// An empty key is refused, as it is in simple_key(), and must be written with quotes.
bool is_bare_key(std::string_view key) {
  if (key.empty()) {
    return false;
  }
  for (const char c : key) {
    if (!is_bare_char(c)) {
      return false;
    }
  }
  return true;
}

Result<std::vector<Entry>> scan(std::string_view text) {
  std::vector<Entry> entries;
  Scanner s(text);
  // The byte-order mark gets its own trivia entry of bytes 0 to 3, which keeps the ranges complete
  // and moves the later entry indexes up by one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    Entry bom;
    bom.end = 3;
    entries.push_back(std::move(bom));
    s.set_pos(3);
  }
  int section = -1;
  while (!s.at_end()) {
    Entry entry;
    // Taken before the blanks are skipped, so indentation belongs to the entry and its range
    // starts where the previous one ended.
    entry.begin = s.pos();
    s.skip_blanks();
    if (s.peek() == '#' || s.at_line_break()) {
      s.skip_comment();
      if (!s.take_line_break()) {
        return s.fail("expected a line break");
      }
      entry.end = s.pos();
      entries.push_back(std::move(entry));
      continue;
    }
    if (s.peek() == '[') {
      const bool array = s.peek(1) == '[';
      s.set_pos(s.pos() + (array ? 2 : 1));
      auto key = s.key();
      if (!key) {
        return key.error();
      }
      if (!s.starts_with(array ? "]]" : "]")) {
        return s.fail("expected the end of a table header");
      }
      s.set_pos(s.pos() + (array ? 2 : 1));
      entry.kind = array ? Entry::Kind::kArrayTable : Entry::Kind::kTable;
      entry.key = std::move(key).value();
      // The header is pushed at the end of this turn, so the current size is the index it will
      // get. Key/values on later lines store that index; the header's own section stays -1.
      section = static_cast<int>(entries.size());
    } else {
      auto key = s.key();
      if (!key) {
        return key.error();
      }
      if (s.peek() != '=') {
        return s.fail("expected '='");
      }
      s.set_pos(s.pos() + 1);
      s.skip_blanks();
      entry.kind = Entry::Kind::kKeyValue;
      entry.key = std::move(key).value();
      entry.section = section;
      // For `a = 1 # x` and a line feed, the value is [4, 5), the tail [5, 9) and the entry ends
      // at 10.
      entry.value_begin = s.pos();
      if (auto value = s.value(); !value) {
        return value.error();
      }
      entry.value_end = s.pos();
    }
    entry.tail_begin = s.pos();
    s.skip_blanks();
    s.skip_comment();
    entry.tail_end = s.pos();
    // Refuses a second item on the same line, such as `a = 1 b = 2`.
    if (!s.take_line_break()) {
      return s.fail("expected the end of the line");
    }
    entry.end = s.pos();
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The members are views into `value`, so its text must outlive them, and error offsets count from
// its start. An empty table gives an empty list.
Result<std::vector<InlineMember>> inline_members(std::string_view value) {
  std::vector<InlineMember> members;
  Scanner s(value);
  if (s.peek() != '{') {
    return s.fail("expected an inline table");
  }
  s.set_pos(1);
  s.skip_blanks();
  if (s.peek() == '}') {
    return members;
  }
  for (;;) {
    s.skip_blanks();
    const std::size_t key_begin = s.pos();
    if (auto key = s.key(); !key) {
      return key.error();
    }
    std::size_t key_end = s.pos();
    // key() has also passed the blanks before '=', so they are taken off again. In `{ a = 1 }` the
    // key starts at 2, the cursor stops at 4, and key_end moves back to 3.
    while (key_end > key_begin && (value[key_end - 1] == ' ' || value[key_end - 1] == '\t')) {
      --key_end;
    }
    if (s.peek() != '=') {
      return s.fail("expected '=' in an inline table");
    }
    s.set_pos(s.pos() + 1);
    s.skip_blanks();
    const std::size_t value_begin = s.pos();
    if (auto item = s.value(); !item) {
      return item.error();
    }
    members.push_back({value.substr(key_begin, key_end - key_begin),
                       value.substr(value_begin, s.pos() - value_begin)});
    s.skip_blanks();
    if (s.peek() == '}') {
      return members;
    }
    if (s.peek() != ',') {
      return s.fail("expected ',' or '}' in an inline table");
    }
    s.set_pos(s.pos() + 1);
  }
}

}  // namespace quilltap::toml::syntax
