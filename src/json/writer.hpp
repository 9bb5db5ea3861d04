#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace quilltap::json {

enum class Layout { kCompact, kPretty };

// Builds JSON text token by token. Compact: no whitespace at all. Pretty: two spaces per level,
// `"key": value`, one entry per line, empty containers as {} and [], no final newline.
// Strings are written as UTF-8 with only the escapes \" \\ \b \f \n \r \t and \u00xx (lower-case)
// for the other C0 controls; invalid UTF-8 becomes U+FFFD. Doubles are the shortest text that
// reads back the same, with ".0" on whole numbers; NaN and infinities are written as null.
// Never throws (beyond allocation). The caller keeps the calls well nested.
class Writer {
 public:
  explicit Writer(Layout layout = Layout::kCompact) : pretty_(layout == Layout::kPretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next object entry; its value follows with one of the calls below.
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void integer(std::int64_t n);
  void unsigned_integer(std::uint64_t n);
  void number(double d);
  void string(std::string_view s);
  // A whole JSON value, objects in ascending byte order of their keys.
  void value(const Value& v);

  // From now on hands the text to `sink` in pieces of about `piece_bytes` (cut between tokens),
  // so a large text is never held whole; text() and take() then hold only what was not handed
  // over yet, and finish() hands that over too. The concatenated pieces are the same text.
  void stream_to(std::function<void(std::string_view)> sink, std::size_t piece_bytes);
  void finish();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  std::function<void(std::string_view)> sink_;
  std::size_t piece_bytes_ = 0;
  bool pretty_;
  bool after_key_ = false;
  // One entry per open container: whether it has an entry yet.
  std::vector<bool> has_entries_;
};

// Appends `s` as a quoted JSON string with the escapes above.
void append_quoted(std::string& out, std::string_view s);
// The same for text known to be valid UTF-8 (what Reader returns): it is not checked again.
void append_quoted_valid_utf8(std::string& out, std::string_view valid_utf8);
// Appends the writer's text of a double (without the null for non-finite values: "inf"/"nan").
void append_double(std::string& out, double d);
std::string format_double(double d);

}  // namespace quilltap::json
