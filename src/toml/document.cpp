/*
 * Edits TOML text by splicing bytes and checks each result against the values it should hold.
 * Parsing yields two views of one text: a toml++ tree that answers what a path holds, and a list
 * of entries with byte offsets that tells where it is written. An edit copies the tree, makes its
 * change there, builds new text from the offsets, and hands both to commit, which re-parses and
 * compares before replacing text, tree and entries together. Offsets and entry indexes therefore
 * go stale at each commit. Edits of several commits run inside all_or_nothing, which restores all
 * three on failure.
 */
#include "toml/document.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <utility>

namespace quilltap::toml {
namespace {

using syntax::Entry;

// Compares whole key parts, not characters: a.bc does not start with a.b. A path starts with
// itself, and an empty prefix matches every path.
bool starts_with(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The one place a toml++ exception is turned into a value: its parser reports failures only
// by throwing.
Result<::toml::table> parse_strict(std::string_view text) {
  try {
    return ::toml::parse(text);
  } catch (const ::toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return make_error(
        std::string(kSyntaxError),
        fmt::format("{} (line {}, column {})", e.description(), begin.line, begin.column));
  }
}

// Walks one key part at a time. The empty path gives the root table, and arrays are not entered,
// so a path through an array of tables yields nullptr just like an absent one.
const ::toml::node* node_at(const ::toml::table& root, const Path& path) {
  const ::toml::node* node = &root;
  for (const std::string& part : path) {
    const ::toml::table* table = node->as_table();
    if (table == nullptr) {
      return nullptr;
    }
    node = table->get(part);
    if (node == nullptr) {
      return nullptr;
    }
  }
  return node;
}

// The table at `path` in `root`, creating missing tables; nullptr when a value on the way is
// not a table.
::toml::table* make_tables(::toml::table& root, const Path& path) {
  ::toml::table* table = &root;
  for (const std::string& part : path) {
    ::toml::node* node = table->get(part);
    if (node == nullptr) {
      // The insert result is an iterator and a flag; the iterator's second is the node now stored
      // in the tree, so the walk goes on inside the new table.
      node = &table->insert(part, ::toml::table{}).first->second;
    }
    table = node->as_table();
    if (table == nullptr) {
      return nullptr;
    }
  }
  return table;
}

Error edit_error(std::string_view what) { return make_error("toml_edit", std::string(what)); }

bool is_comment_line(std::string_view line) {
  const auto first = line.find_first_not_of(" \t");
  return first != std::string_view::npos && line[first] == '#';
}

// The line must end in a line feed to count, so a last line of spaces without a break is not
// blank, and neither is an empty view.
bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos && !line.empty() &&
         line.back() == '\n';
}

}  // namespace

// Defined here so that toml++ types stay out of the header. The moves and the destructor are
// defaulted in this file because unique_ptr needs the complete type to delete it.
struct Document::Parsed {
  ::toml::table table;
};

std::string quote_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Quotes each part on its own, so a dot inside a part is not taken for a separator: the parts a
// and b.c give a."b.c".
std::string render_key(const Path& path) {
  std::string out;
  for (const std::string& part : path) {
    if (!out.empty()) {
      out += '.';
    }
    out += syntax::is_bare_key(part) ? part : quote_string(part);
  }
  return out;
}

Result<Document> Document::parse(std::string text) {
  auto table = parse_strict(text);
  if (!table) {
    return table.error();
  }
  // The scan runs on the same text the strict parser has just accepted, and before that text is
  // moved into the document, so the offsets it records fit text_.
  auto entries = syntax::scan(text);
  if (!entries) {
    return entries.error();
  }
  auto parsed = std::make_unique<Parsed>();
  parsed->table = std::move(table).value();
  return Document(std::move(text), std::move(parsed), std::move(entries).value());
}

Document::Document(std::string text, std::unique_ptr<Parsed> parsed, std::vector<Entry> entries)
    : text_(std::move(text)), parsed_(std::move(parsed)), entries_(std::move(entries)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Kind Document::kind(const Path& path) const {
  const ::toml::node* node = node_at(parsed_->table, path);
  if (node == nullptr) {
    return Kind::kAbsent;
  }
  if (const ::toml::table* table = node->as_table()) {
    // Inline tables are told apart because nothing can be added to them by a header or dotted key
    // elsewhere; edits below one first have to open it.
    return table->is_inline() ? Kind::kInlineTable : Kind::kTable;
  }
  if (node->is_array()) {
    return Kind::kArray;
  }
  return node->is_string() ? Kind::kString : Kind::kOther;
}

std::optional<std::string> Document::string_at(const Path& path) const {
  const ::toml::node* node = node_at(parsed_->table, path);
  if (node == nullptr || !node->is_string()) {
    return std::nullopt;
  }
  return node->as_string()->get();
}

std::vector<std::string> Document::keys(const Path& path) const {
  std::vector<std::string> out;
  const ::toml::node* node = node_at(parsed_->table, path);
  if (node == nullptr || !node->is_table()) {
    return out;
  }
  for (const auto& [key, value] : *node->as_table()) {
    out.emplace_back(key.str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Matches exact paths: [a.b] defines a.b but only implies a. A [[...]] header does not count. The
// answer describes the text as last committed, not an edit in preparation.
bool Document::defines_table(const Path& path) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return (e.kind == Entry::Kind::kTable && e.key == path) ||
           (e.kind == Entry::Kind::kKeyValue && full_path(e) == path);
  });
}

// A key/value entry stores its key relative to its section, and section is an index into entries_,
// negative for root keys. The line c.d = 1 under [a.b] gives a.b.c.d; a header's key is already
// complete.
Path Document::full_path(const Entry& entry) const {
  if (entry.kind != Entry::Kind::kKeyValue || entry.section < 0) {
    return entry.key;
  }
  Path path = entries_[static_cast<std::size_t>(entry.section)].key;
  path.insert(path.end(), entry.key.begin(), entry.key.end());
  return path;
}

std::string Document::line_break() const {
  const auto lf = text_.find('\n');
  return lf != std::string::npos && lf > 0 && text_[lf - 1] == '\r' ? "\r\n" : "\n";
}

// Adds a line break first when pos falls at the end of an unterminated last line; otherwise the
// new lines would run on from it.
std::string Document::spliced(std::size_t pos, std::string_view lines) const {
  std::string out = text_.substr(0, pos);
  // Right after a byte order mark the text is still at the start of its first line, so no break is
  // added there.
  const bool after_bom = pos == 3 && text_.starts_with("\xEF\xBB\xBF");
  if (pos > 0 && out.back() != '\n' && !after_bom) {
    out += line_break();
  }
  out += lines;
  out += text_.substr(pos);
  return out;
}

// A deep copy, so an edit can turn it into the expected result while parsed_ keeps the current
// values.
std::unique_ptr<Document::Parsed> Document::copy_values() const {
  return std::make_unique<Parsed>(*parsed_);
}

// All checks come before the first assignment, so a failed commit leaves the three members as they
// were. It undoes only itself: commits made earlier in the same edit are left to all_or_nothing.
Result<void> Document::commit(std::string text, const Parsed& expected) {
  auto table = parse_strict(text);
  if (!table) {
    return edit_error("the edited text is not valid TOML: " + table.error().message);
  }
  // Compares keys and values, not how they are written; explode relies on this when it turns an
  // inline table into a section and expects unchanged values.
  if (!(table.value() == expected.table)) {
    return edit_error("the edited text reads back as other values than intended");
  }
  auto entries = syntax::scan(text);
  if (!entries) {
    return entries.error();
  }
  text_ = std::move(text);
  parsed_->table = std::move(table).value();
  entries_ = std::move(entries).value();
  return {};
}

// Snapshots the members up front, because a step that has already committed cannot be undone by a
// later one. If set_string removes a table and then fails to write the string, the table comes
// back from here.
template <typename Edit>
Result<void> Document::all_or_nothing(Edit&& edit) {
  std::string text = text_;
  std::unique_ptr<Parsed> parsed = copy_values();
  std::vector<Entry> entries = entries_;
  auto result = edit();
  if (!result) {
    text_ = std::move(text);
    parsed_ = std::move(parsed);
    entries_ = std::move(entries);
  }
  return result;
}

// Turns the line a = { x = 1, y = 2 } # note into the section [a] # note with the lines x = 1 and
// y = 2. Nested inline tables stay inline as member values.
Result<void> Document::explode(std::size_t entry_index, const Path& full) {
  const Entry entry = entries_[entry_index];
  // This view and the tail point into text_, so both must be used up before commit replaces it.
  const std::string_view value =
      std::string_view(text_).substr(entry.value_begin, entry.value_end - entry.value_begin);
  auto members = syntax::inline_members(value);
  if (!members) {
    return members.error();
  }
  std::string_view tail =
      std::string_view(text_).substr(entry.tail_begin, entry.tail_end - entry.tail_begin);
  const auto comment_at = tail.find('#');
  const std::string lb = line_break();
  std::string section = "[" + render_key(full) + "]";
  if (comment_at != std::string_view::npos) {
    section += " ";
    section += tail.substr(comment_at);
  }
  section += lb;
  for (const syntax::InlineMember& member : members.value()) {
    section += fmt::format("{} = {}{}", member.key, member.value, lb);
  }
  // The line is cut out and the section goes to the end, since a header left in the old place
  // would take over the key/value lines that follow it.
  std::string text = text_.substr(0, entry.begin) + text_.substr(entry.end);
  if (!text.empty() && text.back() != '\n') {
    text += lb;
  }
  // Puts a blank line before the new header unless the text already ends in one.
  if (!text.empty() && !text.ends_with(lb + lb)) {
    text += lb;
  }
  text += section;
  // Only the spelling changes, so the expected values are a plain copy of the current ones.
  auto expected = copy_values();
  return commit(std::move(text), *expected);
}

// Checks the proper prefixes of the path, not the path itself, and changes nothing. Callers use it
// to refuse an edit before any inline table is rewritten. For a.b.c it looks at a and a.b.
bool Document::under_tables(const Path& path) const {
  for (std::size_t length = 1; length < path.size(); ++length) {
    const Kind k = kind(Path(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(length)));
    if (k == Kind::kAbsent) {
      return true;
    }
    if (k != Kind::kTable && k != Kind::kInlineTable) {
      return false;
    }
  }
  return true;
}

// Works from the outermost table inwards, because an inner inline table gets an entry of its own
// only once the outer one is opened. Without include_self the path must not be empty, or size() -
// 1 wraps around; callers handle the empty path first.
Result<bool> Document::open_inline_ancestors(const Path& path, bool include_self) {
  const std::size_t last = include_self ? path.size() : path.size() - 1;
  for (std::size_t length = 1; length <= last; ++length) {
    const Path prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(length));
    const Kind k = kind(prefix);
    if (k == Kind::kAbsent) {
      // Nothing exists below an absent prefix, so there is nothing more to open.
      return true;
    }
    if (k == Kind::kTable) {
      continue;
    }
    if (k != Kind::kInlineTable) {
      return false;
    }
    bool found = false;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].kind == Entry::Kind::kKeyValue && full_path(entries_[i]) == prefix) {
        if (auto exploded = explode(i, prefix); !exploded) {
          return exploded.error();
        }
        found = true;
        // explode has committed and rebuilt entries_, so the search stops here and the outer loop
        // looks up the next prefix afresh.
        break;
      }
    }
    if (!found) {
      return edit_error("cannot find the inline table " + render_key(prefix));
    }
  }
  return true;
}

// Returns the offset for a new line, or npos when the text offers no place. written_key comes in
// as the full path and is cut down to the spelling that is right at that offset, so both results
// must be used together.
std::size_t Document::insertion_point_for_key(const Path& table, Path& written_key) const {
  const std::string key = written_key.back();
  if (table.empty()) {
    written_key = {key};
    std::size_t last_root_kv = std::string::npos;
    std::size_t first_header = std::string::npos;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      // Root keys can stand only before the first header, so the search ends there. After the last
      // root key is the preferred place; comments and blank lines behind it stay behind the new
      // line.
      if (e.kind == Entry::Kind::kKeyValue && e.section < 0) {
        last_root_kv = i;
      } else if (e.kind != Entry::Kind::kTrivia && e.kind != Entry::Kind::kKeyValue) {
        first_header = i;
        break;
      }
    }
    if (last_root_kv != std::string::npos) {
      return entries_[last_root_kv].end;
    }
    if (first_header == std::string::npos) {
      return text_.size();
    }
    // Before the comment lines that sit right above the first header: they belong to it.
    std::size_t at = first_header;
    while (at > 0 && is_comment_line(std::string_view(text_).substr(
                         entries_[at - 1].begin, entries_[at - 1].end - entries_[at - 1].begin))) {
      --at;
    }
    return entries_[at].begin;
  }
  // A standard header of its own.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].kind == Entry::Kind::kTable && entries_[i].key == table) {
      written_key = {key};
      // Starts right below the header and moves past each key/value line of the section. Comments
      // and blank lines before the next header are left after the new key.
      std::size_t at = entries_[i].end;
      for (std::size_t j = i + 1; j < entries_.size(); ++j) {
        const Entry& e = entries_[j];
        if (e.kind == Entry::Kind::kTable || e.kind == Entry::Kind::kArrayTable) {
          break;
        }
        if (e.kind == Entry::Kind::kKeyValue) {
          at = e.end;
        }
      }
      return at;
    }
  }
  // Made by dotted keys: next to the last of them, with the same prefix.
  for (std::size_t i = entries_.size(); i-- > 0;) {
    const Entry& e = entries_[i];
    if (e.kind != Entry::Kind::kKeyValue) {
      continue;
    }
    const Path section = e.section < 0 ? Path{} : entries_[static_cast<std::size_t>(e.section)].key;
    const Path full = full_path(e);
    // The line must reach into the table from a section above it. For table a.b, the line b.c = 1
    // under [a] qualifies: section length 1 is below 2 and full length 3 above it. A new key e is
    // then written as b.e.
    if (section.size() < table.size() && full.size() > table.size() && starts_with(full, table)) {
      written_key.assign(table.begin() + static_cast<std::ptrdiff_t>(section.size()), table.end());
      written_key.push_back(key);
      return e.end;
    }
  }
  return std::string::npos;
}

// Finds the end of the last section whose header lies at or under the parent. For a.c in a text
// with [a], [a.b] and [z], that is after the lines of [a.b]. A one-part path, or a parent without
// such a header, goes to the end of the text. at_end tells add_header which spacing to use.
std::size_t Document::insertion_point_for_table(const Path& path, bool& at_end) const {
  at_end = true;
  if (path.size() < 2) {
    return text_.size();
  }
  const Path parent(path.begin(), path.end() - 1);
  std::size_t at = std::string::npos;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if ((e.kind == Entry::Kind::kTable || e.kind == Entry::Kind::kArrayTable) &&
        starts_with(e.key, parent)) {
      at = e.end;
      for (std::size_t j = i + 1; j < entries_.size(); ++j) {
        const Entry& next = entries_[j];
        if (next.kind == Entry::Kind::kTable || next.kind == Entry::Kind::kArrayTable) {
          break;
        }
        if (next.kind == Entry::Kind::kKeyValue) {
          at = next.end;
        }
      }
    }
  }
  if (at == std::string::npos || at == text_.size()) {
    return text_.size();
  }
  at_end = false;
  return at;
}

Result<void> Document::ensure_table(const Path& path) {
  return all_or_nothing([&] { return ensure_table_in_place(path); });
}

// Runs without a snapshot of its own, so set_string_in_place can call it as one step of a larger
// edit.
Result<void> Document::ensure_table_in_place(const Path& path) {
  if (path.empty()) {
    return {};
  }
  const Kind k = kind(path);
  // Tested before anything is opened. An existing inline table already satisfies the request and
  // is left inline.
  if (!under_tables(path) || (k != Kind::kAbsent && k != Kind::kTable && k != Kind::kInlineTable)) {
    return edit_error(render_key(path) + " is not a table");
  }
  if (k != Kind::kAbsent) {
    return {};
  }
  auto open = open_inline_ancestors(path, false);
  if (!open) {
    return open.error();
  }
  if (!open.value()) {
    return edit_error(render_key(path) + " is not a table");
  }
  return add_header(path);
}

Result<void> Document::add_header(const Path& path) {
  auto expected = copy_values();
  // Adds the missing tables to the expected values; for a table already implied by its sub-tables
  // it changes nothing. Parents need no header of their own, since [a.b] implies a.
  make_tables(expected->table, path);
  bool at_end = true;
  const std::size_t pos = insertion_point_for_table(path, at_end);
  const std::string lb = line_break();
  std::string lines;
  if (at_end) {
    if (!text_.empty() && !text_.ends_with(lb + lb)) {
      // Text ending in a line break needs one more to leave a blank line; an unterminated last
      // line needs two, one to end it and one for the blank line.
      lines += text_.ends_with('\n') ? lb : lb + lb;
    }
    std::string text = text_ + lines + "[" + render_key(path) + "]" + lb;
    return commit(std::move(text), *expected);
  }
  // The leading break makes a blank line before the header; what follows the insertion point keeps
  // its own spacing.
  lines = lb + "[" + render_key(path) + "]" + lb;
  return commit(spliced(pos, lines), *expected);
}

Result<void> Document::set_string(const Path& path, std::string_view value) {
  return all_or_nothing([&] { return set_string_in_place(path, value); });
}

Result<void> Document::set_string_in_place(const Path& path, std::string_view value) {
  if (path.empty()) {
    return edit_error("an empty key");
  }
  if (!under_tables(path)) {
    return edit_error(render_key(path) + " is under a value that is not a table");
  }
  // An inline table on the way is opened first, so that the key has a line of its own to change or
  // a section to join.
  auto open = open_inline_ancestors(path, false);
  if (!open) {
    return open.error();
  }
  if (!open.value()) {
    return edit_error(render_key(path) + " is under a value that is not a table");
  }
  const Kind k = kind(path);
  // Tables and arrays are removed and the key is then written anew; strings and other scalars skip
  // this and are overwritten below.
  if (k == Kind::kTable || k == Kind::kInlineTable || k == Kind::kArray) {
    if (auto removed = remove_in_place(path); !removed) {
      return removed;
    }
  }
  // Copied after the steps above, since opening and removing commit and replace the current
  // values.
  auto expected = copy_values();
  const Path parent(path.begin(), path.end() - 1);
  ::toml::table* table = make_tables(expected->table, parent);
  if (table == nullptr) {
    return edit_error(render_key(path) + " is under a value that is not a table");
  }
  table->insert_or_assign(path.back(), std::string(value));

  for (const Entry& e : entries_) {
    if (e.kind == Entry::Kind::kKeyValue && full_path(e) == path) {
      // Replaces just the value's bytes, so spacing and trailing comment survive. The function
      // returns at once because commit rebuilds the list this loop walks.
      std::string text =
          text_.substr(0, e.value_begin) + quote_string(value) + text_.substr(e.value_end);
      return commit(std::move(text), *expected);
    }
  }
  Path written = path;
  std::size_t pos = insertion_point_for_key(parent, written);
  if (pos == std::string::npos) {
    // The table is missing, or only implied by the headers of its sub-tables: it gets a header.
    auto made = kind(parent) == Kind::kAbsent ? ensure_table_in_place(parent) : add_header(parent);
    if (!made) {
      return made;
    }
    written = path;
    // The new header was committed, so the place is searched again in the new entries.
    pos = insertion_point_for_key(parent, written);
    if (pos == std::string::npos) {
      return edit_error("no place for " + render_key(path));
    }
  }
  const std::string lb = line_break();
  std::string line = render_key(written) + " = " + quote_string(value) + lb;
  // A root key written right above the first header keeps a blank line between them.
  if (parent.empty() && pos < text_.size()) {
    // After an existing root key the spacing to the header is already there. Otherwise setting k
    // to v in a text that starts with [a] writes k = "v", a blank line, then [a].
    const bool follows_root_kv = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.kind == Entry::Kind::kKeyValue && e.section < 0 && e.end == pos;
    });
    if (!follows_root_kv) {
      line += lb;
    }
  }
  return commit(spliced(pos, line), *expected);
}

Result<void> Document::remove(const Path& path) {
  return all_or_nothing([&] { return remove_in_place(path); });
}

Result<void> Document::remove_in_place(const Path& path) {
  if (path.empty()) {
    return edit_error("an empty key");
  }
  if (kind(path) == Kind::kAbsent) {
    return {};
  }
  auto open = open_inline_ancestors(path, false);
  if (!open) {
    return open.error();
  }
  if (!open.value()) {
    // Nothing can lie below a value that is not a table, so there is nothing to remove.
    return {};
  }
  auto expected = copy_values();
  const Path parent(path.begin(), path.end() - 1);
  if (::toml::table* table = make_tables(expected->table, parent)) {
    table->erase(path.back());
  }
  // A table that only existed through what is removed here (a super-table implied by the
  // removed headers, or the prefix of removed dotted keys) is gone from the text as well; one
  // with a header or an inline value of its own stays, empty.
  for (Path ancestor = parent; !ancestor.empty(); ancestor.pop_back()) {
    const ::toml::node* node = node_at(expected->table, ancestor);
    const ::toml::table* table = node != nullptr ? node->as_table() : nullptr;
    if (table == nullptr || !table->empty() || defines_table(ancestor)) {
      break;
    }
    const Path above(ancestor.begin(), ancestor.end() - 1);
    make_tables(expected->table, above)->erase(ancestor.back());
  }

  // Byte ranges to drop, in order.
  std::vector<std::pair<std::size_t, std::size_t>> drop;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    // Sub-table headers match too and each gives a range of its own: removing a drops the sections
    // [a] and [a.b] separately, with whatever lies between them kept.
    if ((e.kind == Entry::Kind::kTable || e.kind == Entry::Kind::kArrayTable) &&
        starts_with(e.key, path)) {
      std::size_t end = e.end;
      std::size_t j = i + 1;
      for (; j < entries_.size(); ++j) {
        const Entry& next = entries_[j];
        if (next.kind == Entry::Kind::kTable || next.kind == Entry::Kind::kArrayTable) {
          break;
        }
        if (next.kind == Entry::Kind::kKeyValue) {
          end = next.end;
        }
      }
      // The blank lines after the section go with it; comments stay for what follows.
      for (std::size_t k = i + 1; k < entries_.size(); ++k) {
        const Entry& next = entries_[k];
        // Entries already inside the range are passed over; from its end on, blank lines extend it
        // until a comment or header stops it.
        if (next.begin < end) {
          continue;
        }
        if (next.kind != Entry::Kind::kTrivia ||
            !is_blank_line(std::string_view(text_).substr(next.begin, next.end - next.begin))) {
          break;
        }
        end = next.end;
      }
      drop.emplace_back(e.begin, end);
      // The section's lines are already covered, so the scan resumes at the next header after the
      // loop's increment.
      i = j - 1;
    } else if (e.kind == Entry::Kind::kKeyValue && starts_with(full_path(e), path)) {
      drop.emplace_back(e.begin, e.end);
    }
  }
  std::string text;
  std::size_t at = 0;
  // Copies the stretches between the ranges into a new string, as the offsets refer to the
  // unchanged text_. The ranges arrive in ascending order, and one that starts inside the previous
  // one merely extends the gap.
  for (const auto& [begin, end] : drop) {
    if (begin < at) {
      at = std::max(at, end);
      continue;
    }
    text.append(text_, at, begin - at);
    at = end;
  }
  text.append(text_, at, std::string::npos);
  return commit(std::move(text), *expected);
}

}  // namespace quilltap::toml
