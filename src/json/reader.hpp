#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "util/result.hpp"

namespace quilltap::json {

// Arrays and objects nest at most this deep; opening one more level fails.
inline constexpr int kMaxDepth = 127;

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

// A failed read. `syntax` tells malformed text (400 on the LAN) from well-formed text that does
// not fit the record (422). Text-form failures carry a position; value-form failures never do.
// `path` names the failing key or element ("tiers[0].tier", "[1]"), empty at the root.
struct ReadError {
  std::string message;
  bool syntax = false;
  std::optional<Position> position;
  std::string path;

  // The message, followed by " at line L column C" when there is a position.
  std::string text() const;
  // As an Error: code kSyntaxError or kDataError, message text().
  Error to_error() const;
};

// A JSON number as the text classed it: an integer (no fraction, no exponent) that fits 64 bits
// is kUnsigned (>= 0) or kSigned (< 0); anything else is kFloat.
struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// A strict pull reader over one JSON document held in memory. Only space, tab, LF and CR are
// whitespace; strings must be valid UTF-8; lone surrogate escapes are refused; nesting is limited
// to kMaxDepth. After the first failure every call returns false and error() holds the failure.
// Not thread-safe; the text must outlive the reader.
class Reader {
 public:
  // kKnownValid is for text whose UTF-8 was checked or repaired already (the proxy's event
  // stream buffer): strings are then not checked again. Given invalid UTF-8 it would pass it on.
  enum class Utf8 { kCheck, kKnownValid };

  explicit Reader(std::string_view text, Utf8 utf8 = Utf8::kCheck)
      : text_(text), utf8_known_valid_(utf8 == Utf8::kKnownValid) {}

  // Skips whitespace and returns the next byte (0..255), or -1 at the end of the text.
  int peek();
  bool at_end() { return peek() < 0; }
  // Consumes the byte that peek() returned.
  void skip_byte() { ++pos_; }

  // Reads a string at the next '"' (after whitespace). The view points into the text when the
  // string holds no escape, otherwise into `scratch`.
  bool read_string(std::string_view& out, std::string& scratch);
  bool read_string(std::string& out);
  bool read_number(Number& out);
  bool read_bool(bool& out);
  bool read_null();

  // Containers. begin_* consume the opening bracket (after whitespace) and count one level.
  // next_key/next_element: `first` is true right after begin_*; `has` false means the container
  // closed (its level is then released). next_key leaves the reader at the key's value.
  bool begin_object();
  bool next_key(bool first, std::string_view& key, std::string& scratch, bool& has);
  bool begin_array();
  bool next_element(bool first, bool& has);

  // Reads and checks one value of any type, keeping nothing.
  bool skip_value();
  // Reads one value of any type into a JSON value; a repeated key keeps its last value.
  bool read_value(Value& out);

  // Fails unless only whitespace is left.
  bool finish();

  // Describes the value at the next byte for a wrong-type message ("string \"5\"", "integer `1`",
  // "floating point `1.0`", "boolean `true`", "null", "map", "sequence"). Scalars are consumed;
  // containers are not. Fails (syntax) when no value starts there.
  bool describe_next(std::string& out);

  // Failures. fail_syntax_here points at the next byte (counted as read); the others at the
  // last byte read. All return false.
  bool fail_syntax_here(std::string_view message);
  bool fail_syntax(std::string_view message);
  bool fail_data(std::string message);
  bool fail_data_here(std::string message);

  bool failed() const { return failed_; }
  const ReadError& error() const { return error_; }
  ReadError& error() { return error_; }
  std::size_t offset() const { return pos_; }
  int depth() const { return depth_; }

  // Line and column after `consumed` bytes of `text`: line = 1 + LFs before, column = bytes of
  // that line read (0 for an empty document).
  static Position position_at(std::string_view text, std::size_t consumed);

 private:
  enum class ItemStep { kFailed, kClosed, kItem };
  bool enter();
  bool begin_container(char open);
  // The step between two items of an object or array: the closing byte ends the container,
  // otherwise a comma is needed after the first item.
  ItemStep next_item(bool first, char close, std::string_view eof_message,
                     std::string_view separator_message, bool eof_after_comma_is_ours);
  bool expect_literal(std::string_view rest);
  bool value_at(Value* out, int c);
  bool fail_at(std::size_t consumed, std::string_view message, bool syntax);
  bool fail_eof_value();

  std::string_view text_;
  bool utf8_known_valid_ = false;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  ReadError error_;
};

// Describes a value for a wrong-type message, as Reader::describe_next does.
std::string describe_value(const Value& value);

}  // namespace quilltap::json
