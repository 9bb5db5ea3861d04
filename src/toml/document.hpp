#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toml/syntax.hpp"
#include "util/result.hpp"

// A TOML document that is edited without losing its formatting: the file's own bytes (comments,
// blank lines, alignment, key order, the spelling of every value) stay as they were outside the
// lines an edit touches. Keys are addressed by their decoded dotted path, so bare, quoted and
// dotted spellings of one key are the same key and no key is ever written twice.
//
// Every text parsed or produced is checked by a strict TOML 1.0 parser: `parse` refuses a text
// it does not accept, and every edit re-reads its result and fails (leaving the document as it
// was) unless the result parses and holds exactly the old values with the one intended change.
//
// Written strings are always TOML basic strings with `"`, `\` and every control character
// (U+0000-U+001F, U+007F) escaped, so no text can add keys or lines of its own. New lines use
// the document's line ending (CRLF when its first line break is one).
//
// Not thread-safe; a document is owned by one caller at a time.
namespace quilltap::toml {

using Path = syntax::Path;

// The error code of a text the strict parser refuses; the message is the parser's own, with
// its line and column.
inline constexpr std::string_view kSyntaxError = "toml_syntax";

// What a path holds.
enum class Kind {
  kAbsent,
  kTable,        // a standard table: a header, a super-table implied by one, or dotted keys
  kInlineTable,  // { ... }
  kString,
  kArray,  // an array, an array of tables ([[...]]) included
  kOther,  // numbers, booleans, dates and times
};

// `text` as a TOML basic string, quotes included.
std::string quote_string(std::string_view text);

// `path` as a dotted key: bare parts where they can be, quoted basic strings elsewhere.
std::string render_key(const Path& path);

class Document {
 public:
  // Parses `text`; an empty text or one of only white space gives an empty document. A text
  // that is not TOML fails with kSyntaxError.
  static Result<Document> parse(std::string text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // The document rendered: its original bytes with every edit so far spliced in.
  const std::string& text() const { return text_; }

  Kind kind(const Path& path) const;
  // The string at `path`, or nothing when it holds no string.
  std::optional<std::string> string_at(const Path& path) const;
  // The keys of the table (standard or inline) at `path`, in ascending byte order; empty when
  // it holds no table.
  std::vector<std::string> keys(const Path& path) const;

  // Sets `path` to the string `value`. An existing key keeps its place and its trailing comment
  // and gets the new value whatever it held (a table there is removed first); a new key goes at
  // the end of its table's own key/value lines (root keys before the first header; keys of a
  // table made by dotted keys with the same dotted prefix). A missing table on the way is
  // created as a standard table. Fails when a value on the way is not a table.
  Result<void> set_string(const Path& path, std::string_view value);

  // Removes `path` and everything under it: its key/value line (multi-line values included),
  // its header sections and those of its sub-tables (the [[...]] ones too) with their key/value
  // lines, and dotted keys that reach into it. A table above it that existed only through what
  // was removed (implied by the removed headers or dotted keys) goes with it; one with its own
  // header or inline value stays, empty. Absent paths are no change.
  Result<void> remove(const Path& path);

  // Makes `path` a table: nothing when it is one; otherwise a new standard table headed
  // [path], placed after the last section under its parent table (else at the end). Fails when
  // `path` or a value on the way holds something other than a table.
  Result<void> ensure_table(const Path& path);

 private:
  struct Parsed;

  Document(std::string text, std::unique_ptr<Parsed> parsed, std::vector<syntax::Entry> entries);

  // Runs one edit of several steps; when it fails, the text and the values are put back as
  // they were before its first step.
  template <typename Edit>
  Result<void> all_or_nothing(Edit&& edit);
  Result<void> set_string_in_place(const Path& path, std::string_view value);
  Result<void> remove_in_place(const Path& path);
  Result<void> ensure_table_in_place(const Path& path);

  // Replaces the text and re-reads it; fails, changing nothing, unless the new text parses to
  // `expected`.
  Result<void> commit(std::string text, const Parsed& expected);
  std::unique_ptr<Parsed> copy_values() const;

  // Whether every table on the way to `path` (up to the first absent one) is a table.
  bool under_tables(const Path& path) const;
  // Rewrites each inline table that holds `path` (or an ancestor of it) as standard sections at
  // the end of the document. Returns false when a value on the way is not a table.
  Result<bool> open_inline_ancestors(const Path& path, bool include_self);
  Result<void> explode(std::size_t entry_index, const Path& full_path);
  // A new header [path] for a table that is absent or only implied.
  Result<void> add_header(const Path& path);

  Path full_path(const syntax::Entry& entry) const;
  // Whether the text gives the table at `path` a header or an inline value of its own (rather
  // than only implying it through sub-tables or dotted keys).
  bool defines_table(const Path& path) const;
  std::string line_break() const;
  // `lines` (each ending in a line break) inserted at `pos`, starting a new line there.
  std::string spliced(std::size_t pos, std::string_view lines) const;
  std::size_t insertion_point_for_key(const Path& table, Path& written_key) const;
  std::size_t insertion_point_for_table(const Path& path, bool& at_end) const;

  std::string text_;
  std::unique_ptr<Parsed> parsed_;
  std::vector<syntax::Entry> entries_;
};

}  // namespace quilltap::toml
