#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

// The lossless line structure of a TOML document: every byte of the text belongs to exactly one
// entry, so the entries' ranges laid end to end give the text back. Meant for text that a strict
// TOML parser has already accepted; on text it cannot follow it fails instead of guessing.
namespace quilltap::toml::syntax {

// A key as TOML means it: the decoded parts of a dotted key, whatever spelling (bare, quoted,
// literal) each part had.
using Path = std::vector<std::string>;

struct Entry {
  enum class Kind {
    kTrivia,      // blank lines, comment lines, a leading byte-order mark
    kTable,       // [a.b]
    kArrayTable,  // [[a.b]]
    kKeyValue,    // a.b = value
  };
  Kind kind = Kind::kTrivia;
  // The whole entry: from the start of its first line to after its line break (or the end of
  // the text).
  std::size_t begin = 0;
  std::size_t end = 0;
  // Headers: the table path. Key/values: the key as written, relative to its section.
  Path key;
  // Key/values: the value's own text, [value_begin, value_end).
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  // Key/values: the text after the value on its last line (white space and comment), without
  // the line break.
  std::size_t tail_begin = 0;
  std::size_t tail_end = 0;
  // Key/values: the index of the header entry whose section holds it; -1 for the root.
  int section = -1;
};

// Splits `text` into entries. Fails with a message when the text is not TOML it can follow.
Result<std::vector<Entry>> scan(std::string_view text);

// One member of an inline table, as written.
struct InlineMember {
  std::string_view key;    // the key's text (possibly dotted and quoted)
  std::string_view value;  // the value's text
};

// The members of an inline table value ("{ a = 1, b.c = 'x' }"). Fails when `value` is not one.
Result<std::vector<InlineMember>> inline_members(std::string_view value);

// True when `key` can be written bare (A-Z a-z 0-9 _ -, not empty).
bool is_bare_key(std::string_view key);

}  // namespace quilltap::toml::syntax
