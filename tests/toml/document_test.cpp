/*
 * Tests a TOML editor that changes a file's text in place and keeps the rest as written. The
 * table-driven tests share one path: parse the input, apply an edit, compare the resulting text.
 * One test pins the exact bytes, another has toml++ read the edited text and compares the values,
 * and others cover edits that are refused or change nothing. The remaining tests cover reading
 * kinds, keys and strings, and quoting. Edits are passed around as Op closures, so a case can hold
 * one as data.
 */
#include "toml/document.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quilltap::toml {
namespace {

using Op = std::function<Result<void>(Document&)>;

// Builds the edit without running it. The closure copies the path and value, so a case can be
// applied long after the arguments are gone.
Op set(Path path, std::string value) {
  return [=](Document& d) { return d.set_string(path, value); };
}
Op remove(Path path) {
  return [=](Document& d) { return d.remove(path); };
}
Op ensure(Path path) {
  return [=](Document& d) { return d.ensure_table(path); };
}
// Chains two edits on the same document: the second sees the text and tables the first one left.
// If the first fails, its error is returned and the second does not run.
Op both(Op first, Op second) {
  return [=](Document& d) -> Result<void> {
    if (auto r = first(d); !r) {
      return r;
    }
    return second(d);
  };
}

// One case: op is applied to the document parsed from input, and want is the entire text expected
// afterwards, not just the changed line.
struct Golden {
  const char* name;
  std::string input;
  Op op;
  std::string want;
};

// Each edit touches only its own lines; everything else comes back byte for byte.
TEST(TomlDocument, EditsSpliceIntoTheFilesOwnText) {
  // A new root key has to stand before the first header, since TOML would read it as a member of
  // that table further down. So "model_provider" goes under "model" and above the blank line
  // before [x], and with no root key it goes above the comment that belongs to the header.
  // Inserted lines follow the file: in the CRLF case the new line ends in CRLF, and "a = 1"
  // without a final newline gets one before "b" is added. The escaping case passes the length 14
  // because its text ends in a null character, which a plain literal would lose.
  const std::vector<Golden> cases = {
      {"value with trailing comment replaced in place",
       "# top\nmodel   = 'a'   # the model\n\n[x]\ny = 0xFF\n", set({"model"}, "b"),
       "# top\nmodel   = \"b\"   # the model\n\n[x]\ny = 0xFF\n"},
      {"root key of another type replaced", "model = 5\n", set({"model"}, "x"), "model = \"x\"\n"},
      {"new root key after the last root key, before the first header",
       "model = \"a\"\n\n[x]\ny = 1\n", set({"model_provider"}, "p"),
       "model = \"a\"\nmodel_provider = \"p\"\n\n[x]\ny = 1\n"},
      {"new root key above the comment of the first header",
       "# Codex\n\n# profiles\n[profiles.a]\nm = 1\n", set({"model"}, "m"),
       "# Codex\n\nmodel = \"m\"\n\n# profiles\n[profiles.a]\nm = 1\n"},
      {"new key in a CRLF file", "a = 1\r\n[t]\r\nb = 2\r\n", set({"t", "c"}, "v"),
       "a = 1\r\n[t]\r\nb = 2\r\nc = \"v\"\r\n"},
      {"file without a final newline", "a = 1", set({"b"}, "x"), "a = 1\nb = \"x\"\n"},
      {"byte-order mark kept", "\xEF\xBB\xBF[t]\na = 1\n", set({"top"}, "x"),
       "\xEF\xBB\xBFtop = \"x\"\n\n[t]\na = 1\n"},
      {"quoted header is the same key", "[model_providers.\"my-x\"]\nname = 'old'\n",
       set({"model_providers", "my-x", "name"}, "new"),
       "[model_providers.\"my-x\"]\nname = \"new\"\n"},
      {"quoted key is the same key", "[t]\n\"na\\u006De\" = 1 # c\n", set({"t", "name"}, "n"),
       "[t]\n\"na\\u006De\" = \"n\" # c\n"},
      {"new key of a table made by dotted root keys keeps the prefix",
       "model_providers.x.name = \"a\"\n\n[other]\nk = 1\n",
       set({"model_providers", "x", "base_url"}, "u"),
       "model_providers.x.name = \"a\"\nmodel_providers.x.base_url = \"u\"\n\n[other]\nk = 1\n"},
      {"new key of a table made by dotted keys in a section",
       "[model_providers]\nx.name = \"a\"\n\n[other]\nk = 1\n",
       set({"model_providers", "x", "wire_api"}, "responses"),
       "[model_providers]\nx.name = \"a\"\nx.wire_api = \"responses\"\n\n[other]\nk = 1\n"},
      {"new keys at the end of the table's own lines",
       "[model_providers.a]\nname = \"a\" # keep\n# about b\n\n[model_providers.b]\nx = 1\n",
       both(set({"model_providers", "a", "base_url"}, "u"),
            set({"model_providers", "a", "name"}, "A")),
       "[model_providers.a]\nname = \"A\" # keep\nbase_url = \"u\"\n# about b\n\n"
       "[model_providers.b]\nx = 1\n"},
      {"new table after the last section of its parent",
       "[model_providers.a]\nname = \"a\"\n\n[profiles.p]\nm = 1\n",
       both(ensure({"model_providers", "b"}), set({"model_providers", "b", "name"}, "B")),
       "[model_providers.a]\nname = \"a\"\n\n[model_providers.b]\nname = \"B\"\n\n"
       "[profiles.p]\nm = 1\n"},
      {"new table in an empty file", "",
       both(ensure({"model_providers", "x"}), set({"model_providers", "x", "name"}, "n")),
       "[model_providers.x]\nname = \"n\"\n"},
      {"table implied by a sub-table gets its own header",
       "[model_providers.x.http_headers]\nA = \"1\"\n", set({"model_providers", "x", "name"}, "n"),
       "[model_providers.x.http_headers]\nA = \"1\"\n\n[model_providers.x]\nname = \"n\"\n"},
      {"inline model_providers re-emitted as a section at the end",
       "model_providers = { a = { name = \"A\" } } # mine\nmodel = \"m\"\n",
       ensure({"model_providers", "b"}),
       "model = \"m\"\n\n[model_providers] # mine\na = { name = \"A\" }\n\n"
       "[model_providers.b]\n"},
      {"inline provider written into becomes a section",
       "[model_providers]\na = { name = \"A\", base_url = 'u' }\n",
       set({"model_providers", "a", "name"}, "B"),
       "[model_providers]\n\n[model_providers.a]\nname = \"B\"\nbase_url = 'u'\n"},
      {"array of tables removed with its sub-sections",
       "model = \"m\"\n\n[[model_providers]]\nname = \"a\"\n\n[[model_providers]]\nname = \"b\"\n\n"
       "[model_providers.sub]\nk = 1\n\n[after]\nz = 1\n",
       remove({"model_providers"}), "model = \"m\"\n\n[after]\nz = 1\n"},
      {"provider removed with its sub-table elsewhere in the file",
       "[model_providers.x]\nname = \"x\"\n\n[model_providers.y]\nname = \"y\"\n\n"
       "[model_providers.x.http_headers]\nA = \"1\"\n",
       remove({"model_providers", "x"}), "[model_providers.y]\nname = \"y\"\n\n"},
      {"last provider removed with the super-table it implied",
       "model = \"m\" # keep\n\n[model_providers.x]\nname = \"x\"\n\n"
       "[model_providers.x.http_headers]\nA = \"1\"\n",
       remove({"model_providers", "x"}), "model = \"m\" # keep\n\n"},
      {"last provider made by dotted root keys removed with its prefix",
       "model_providers.x.name = \"a\"\nmodel = \"m\"\n", remove({"model_providers", "x"}),
       "model = \"m\"\n"},
      {"last provider removed, an explicit empty parent stays",
       "[model_providers]\n\n[model_providers.x]\nname = \"x\"\n", remove({"model_providers", "x"}),
       "[model_providers]\n\n"},
      {"provider made by dotted keys removed",
       "model_providers.x.name = \"a\"\n"
       "model_providers.y.name = \"b\"\n[model_providers.x.h]\nq = 1\n",
       remove({"model_providers", "x"}), "model_providers.y.name = \"b\"\n"},
      {"member of an inline model_providers removed",
       "model_providers = { a = { name = \"A\" }, b = { name = \"B\" } }\n",
       remove({"model_providers", "a"}), "[model_providers]\nb = { name = \"B\" }\n"},
      {"multi-line value removed whole",
       "a = \"\"\"\nx\n\"y\"\"\"\"\nb = [\n  1, # one\n  2,\n]\nc = 1\n",
       both(remove({"a"}), remove({"b"})), "c = 1\n"},
      {"empty table removed with its header only", "[model_providers]\n# note\n\n[t]\nk = 1\n",
       remove({"model_providers"}), "# note\n\n[t]\nk = 1\n"},
      {"absent key removes nothing", "a = 1 # c\n", remove({"b", "c"}), "a = 1 # c\n"},
      {"control characters and quotes escaped", "",
       set({"name"}, std::string("a\"b\\c\nd\x01\x7f\t\r\b\f\0", 14) + "\xE4\xB8\xAD"),
       "name = \"a\\\"b\\\\c\\nd\\u0001\\u007F\\t\\r\\b\\f\\u0000\xE4\xB8\xAD\"\n"},
      {"text that looks like TOML stays one string", "[t]\nname = \"a\"\n",
       set({"t", "name"}, "x\"\n[evil]\nk = \"1"), "[t]\nname = \"x\\\"\\n[evil]\\nk = \\\"1\"\n"},
      {"keys that are not bare are quoted", "", set({"a b", "c.d"}, "v"),
       "[\"a b\"]\n\"c.d\" = \"v\"\n"},
      {"local date-time with a space is one value", "d = 1979-05-27 07:32:00 # when\n",
       set({"d"}, "x"), "d = \"x\" # when\n"},
  };
  // The removal cases draw a line between written and implied parents. Removing model_providers.x
  // leaves nothing of model_providers when [model_providers.x] alone implied it, but a
  // [model_providers] header written in the file stays, even empty. Sub-tables go along wherever
  // they stand, as with [model_providers.x.http_headers] after the section of y.
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Document::parse(c.input);
    ASSERT_TRUE(doc.ok()) << doc.error().message;
    // Inline tables are rewritten as sections when a case adds a table to them, sets a key of a
    // provider in them or removes a member. The root-level one moves below "model", because a
    // header placed above that line would take the key into its table.
    auto result = c.op(doc.value());
    // An edit with nothing to do also has to succeed: removing b.c from "a = 1 # c" returns no
    // error and leaves the text alone.
    ASSERT_TRUE(result.ok()) << result.error().message;
    // Compares the whole text, so a lost comment, a changed space or an extra blank line fails the
    // case.
    EXPECT_EQ(doc->text(), c.want);
  }
}

// An independent reading of the edited text with toml++: the intended value is there, and every
// other value equals what the original text held.
struct OracleCase {
  const char* name;
  std::string input;
  // Decoded key parts, one per level: "Y.Z" is a single part although it contains a dot, and "b-2"
  // is given without the quotes of its header.
  Path path;
  std::optional<std::string> value;  // nothing: the edit removes the path
};

// Makes the same change twice, once through Document and once on the tree toml++ parsed from the
// original, and expects both to hold the same values. This catches an edit whose text looks right
// but means something else, such as a key that landed in the wrong table.
TEST(TomlDocument, EditedTextReadsBackAsTheOldValuesWithOneChange) {
  // The sample mixes many forms on purpose: basic, literal and multi-line strings, a hexadecimal
  // number, a date-time, an inline table, a quoted header, an array of tables and a dotted key.
  // All but the edited one have to survive each edit.
  const std::string codex =
      "# Codex settings\nmodel = \"gpt\"  # default\nmodel_provider = 'a'\n"
      "approval_policy = \"never\"\nn = 0xFF\nd = 1979-05-27T07:32:00Z\n\n"
      "[model_providers.a] # first\nname = \"A\"\nbase_url = \"https://a\"\n"
      "http_headers = { X = \"1\", \"Y.Z\" = \"2\" }\n\n"
      "[model_providers.\"b-2\"]\nname = '''B\nlong'''\n\n"
      "[[mcp_servers_list]]\nname = \"one\"\n\n[[mcp_servers_list]]\nname = \"two\"\n\n"
      "[profiles.fast]\nmodel = \"x\"\nsandbox.mode = \"ro\"\n";
  const std::vector<OracleCase> cases = {
      {"root string", codex, {"model"}, "m2"},
      {"new root string", codex, {"experimental_bearer_token"}, "t"},
      {"provider key", codex, {"model_providers", "b-2", "name"}, "B2"},
      {"new provider key", codex, {"model_providers", "b-2", "wire_api"}, "chat"},
      {"key of an inline table", codex, {"model_providers", "a", "http_headers", "X"}, "9"},
      {"new provider", codex, {"model_providers", "c", "name"}, "C"},
      {"dotted sub-table key", codex, {"profiles", "fast", "sandbox", "mode"}, "rw"},
      {"remove provider", codex, {"model_providers", "a"}, std::nullopt},
      {"remove root key", codex, {"model_provider"}, std::nullopt},
      {"remove array of tables", codex, {"mcp_servers_list"}, std::nullopt},
      {"remove inline member",
       codex,
       {"model_providers", "a", "http_headers", "Y.Z"},
       std::nullopt},
      {"remove all providers", codex, {"model_providers"}, std::nullopt},
      {"CRLF", "a = 1\r\n\r\n[t] # c\r\nb = { c = 1 }\r\n", {"t", "b", "d"}, "x"},
  };
  for (const OracleCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Document::parse(c.input);
    ASSERT_TRUE(doc.ok()) << doc.error().message;
    auto result = c.value ? doc->set_string(c.path, *c.value) : doc->remove(c.path);
    ASSERT_TRUE(result.ok()) << result.error().message;

    ::toml::table expected = ::toml::parse(c.input);
    ::toml::table* table = &expected;
    // Walks to the table that holds the last part, creating missing ones as set_string is expected
    // to do. For model_providers, c, name the first step finds model_providers, the second inserts
    // an empty c, and name is left for the code below. Writing i + 1 < size avoids subtracting
    // from an unsigned size.
    for (std::size_t i = 0; i + 1 < c.path.size(); ++i) {
      if (table->get(c.path[i]) == nullptr) {
        table->insert(c.path[i], ::toml::table{});
      }
      // as_table gives null when the value is not a table, so the check has to come before the
      // next round uses the pointer.
      table = table->get(c.path[i])->as_table();
      ASSERT_NE(table, nullptr);
    }
    if (c.value) {
      table->insert_or_assign(c.path.back(), *c.value);
    } else {
      // Takes out the last part alone; the tables above it stay in the expected tree, even if they
      // become empty.
      table->erase(c.path.back());
    }
    ::toml::table actual;
    // toml++ throws on invalid text. Catching it here lets the failure show the edited text along
    // with the parser's description.
    try {
      actual = ::toml::parse(doc->text());
    } catch (const ::toml::parse_error& e) {
      FAIL() << e.description() << "\n" << doc->text();
    }
    // This equality looks at keys and values, not at comments, spacing or order in the file, which
    // the exact-text cases above cover.
    EXPECT_TRUE(actual == expected) << doc->text();
    // Also asks the edited Document itself, without parsing again, so its own view has to keep up
    // with its text.
    if (c.value) {
      EXPECT_EQ(doc->string_at(c.path), c.value);
    } else {
      EXPECT_EQ(doc->kind(c.path), Kind::kAbsent);
    }
  }
}

// Every line that does not hold the edited key comes back unchanged, in order.
TEST(TomlDocument, LinesOutsideTheEditStayByteForByte) {
  // The input has uneven spacing, an indented key, an array over two lines and a closing comment,
  // all of which an editor that rewrote the file from parsed values would tidy away.
  const std::string input =
      "# a comment   with  spaces\n\n  indented = 1   # aligned\nmodel = \"old\" # the one\n"
      "[t]\n  k   =   [ 1,\n    2 ]  # multi\n\n# trailing\n";
  auto doc = Document::parse(input);
  ASSERT_TRUE(doc.ok());
  ASSERT_TRUE(doc->set_string({"model"}, "new").ok());
  // Differs from the input in one place, the value of model; even the comment on that line stays.
  const std::string want =
      "# a comment   with  spaces\n\n  indented = 1   # aligned\nmodel = \"new\" # the one\n"
      "[t]\n  k   =   [ 1,\n    2 ]  # multi\n\n# trailing\n";
  EXPECT_EQ(doc->text(), want);
}

// Paths are given in decoded form, so the header [t."q u"] is reached as t, then q u. The table t
// has no header of its own and exists through that one alone, yet it counts as a table.
TEST(TomlDocument, ReadsKindsByDecodedPath) {
  auto doc = Document::parse(
      "s = 'x'\nn = 1\na = [1]\ni = { k = \"v\" }\n[[aot]]\n[t.\"q u\"]\nk = \"w\"\n");
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  EXPECT_EQ(doc->kind({"s"}), Kind::kString);
  EXPECT_EQ(doc->kind({"n"}), Kind::kOther);
  EXPECT_EQ(doc->kind({"a"}), Kind::kArray);
  // An array of tables has the same kind as a plain array, even with no keys in its one element.
  EXPECT_EQ(doc->kind({"aot"}), Kind::kArray);
  EXPECT_EQ(doc->kind({"i"}), Kind::kInlineTable);
  EXPECT_EQ(doc->kind({"t"}), Kind::kTable);
  EXPECT_EQ(doc->kind({"t", "q u"}), Kind::kTable);
  EXPECT_EQ(doc->kind({"missing"}), Kind::kAbsent);
  // A path that leads through a string is absent; asking for it is not an error.
  EXPECT_EQ(doc->kind({"s", "under"}), Kind::kAbsent);
  EXPECT_EQ(doc->string_at({"t", "q u", "k"}), "w");
  // The key exists but holds a number, so there is no string to return.
  EXPECT_EQ(doc->string_at({"n"}), std::nullopt);
  EXPECT_EQ(doc->keys({"i"}), std::vector<std::string>{"k"});
  // The empty path stands for the root. The names come back sorted, not in file order, which would
  // be s, n, a, i, aot, t.
  EXPECT_EQ(doc->keys({}), (std::vector<std::string>{"a", "aot", "i", "n", "s", "t"}));
}

TEST(TomlDocument, RefusesTextThatIsNotTomlAndValuesThatAreNotTables) {
  // In turn: a missing value, a key defined twice, a table defined twice, a byte that is not valid
  // UTF-8, a string without its closing quote, and a carriage return without a line feed.
  for (const std::string text : {"a = ", "a = 1\na = 2\n", "[t]\n[t]\n", "a = \"\x80\"\n",
                                 "x = 'unterminated\n", "a = 1\rb = 2\n"}) {
    SCOPED_TRACE(text);
    auto doc = Document::parse(text);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().code, kSyntaxError);
    // The message has to contain the word "line", so that a user can be told where the text is
    // wrong.
    EXPECT_NE(doc.error().message.find("line"), std::string::npos) << doc.error().message;
  }
  // This text is valid TOML, but a string and an array of tables stand where the edits below need
  // a table. Each edit that would have to replace them is refused.
  auto doc = Document::parse("model_providers = \"x\"\n[[aot]]\nk = 1\n");
  ASSERT_TRUE(doc.ok());
  const std::string before = doc->text();
  EXPECT_FALSE(doc->set_string({"model_providers", "a", "name"}, "n").ok());
  EXPECT_FALSE(doc->ensure_table({"model_providers"}).ok());
  EXPECT_FALSE(doc->ensure_table({"aot", "sub"}).ok());
  // Nothing can exist under a string, so the path is already absent and removing it succeeds.
  EXPECT_TRUE(doc->remove({"model_providers", "a"}).ok());
  // Compared once after all four calls, so neither the refused edits nor the empty removal may
  // have touched the text.
  EXPECT_EQ(doc->text(), before);
}

// An edit that fails (a value on the way inside an inline table is not a table) leaves the text
// and every value as they were; so does removing a path that is absent under an inline table.
TEST(TomlDocument, FailedEditLeavesTheDocumentAsItWas) {
  const struct {
    const char* name;
    std::string input;
    Op op;
    // Whether the operation should report success. The text has to stay the same either way: the
    // two true cases ask for something that already holds, an absent key and an existing table.
    bool ok;
  } cases[] = {
      {"key under a number inside an inline table", "model_providers = {p = 10}\n",
       set({"model_providers", "p", "name"}, "x"), false},
      {"key under a string inside an inline table, nested inline table beside it",
       "model_providers ={ p= \"P\", aame = \"P\",h={a = 2 } \t}",
       set({"model_providers", "p", "name"}, "x"), false},
      {"table under a number inside nested inline tables", "m = {p = {q = 1}}\n# c\n",
       ensure({"m", "p", "q", "r"}), false},
      {"table where an inline table holds a number", "m = {p = 1}\n", ensure({"m", "p"}), false},
      {"absent key under a string inside an inline table", "a = 1\nm = {p = \"s\", q = {r = 1}}\n",
       remove({"m", "p", "x"}), true},
      {"existing inline table inside an inline table", "m = {p = {}}\n", ensure({"m", "p"}), true},
  };
  // Lists the kind of each root key, in the order keys gives them. Comparing this with a fresh
  // parse of the input shows whether a failed edit changed the document's inner state, for example
  // by turning an inline table into a section, while its text stayed the same.
  const auto kinds_of = [](const Document& d) {
    std::vector<Kind> out;
    for (const std::string& key : d.keys({})) {
      out.push_back(d.kind({key}));
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Document::parse(c.input);
    ASSERT_TRUE(doc.ok());
    // Success is compared with the case's flag and not asserted, so the checks below run for
    // refused edits too.
    EXPECT_EQ(c.op(doc.value()).ok(), c.ok);
    EXPECT_EQ(doc->text(), c.input);
    EXPECT_EQ(kinds_of(doc.value()), kinds_of(Document::parse(c.input).value()));
    // The document goes on editing from its real text.
    ASSERT_TRUE(doc->set_string({"model_provider"}, "y").ok());
    // None of the inputs has a model_provider key, so this was a real insertion after the failed
    // edit and not a replacement.
    EXPECT_EQ(doc->string_at({"model_provider"}), "y");
    // Parses the final text afresh, to show that the later edit did not build on leftovers of the
    // failed one.
    EXPECT_TRUE(Document::parse(doc->text()).ok());
  }
}

TEST(TomlDocument, WhiteSpaceOnlyTextIsAnEmptyDocument) {
  auto doc = Document::parse(" \n\t\n");
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->keys({}).empty());
  ASSERT_TRUE(doc->set_string({"model_provider"}, "x").ok());
  // The white space is kept as it was, and the key follows it with no further blank line.
  EXPECT_EQ(doc->text(), " \n\t\nmodel_provider = \"x\"\n");
}

TEST(TomlDocument, QuotesStringsAndKeys) {
  EXPECT_EQ(quote_string(""), "\"\"");
  // The length is given because a null character would otherwise end the literal and leave an
  // empty string.
  EXPECT_EQ(quote_string(std::string("\0", 1)), "\"\\u0000\"");
  EXPECT_EQ(quote_string("\x1f"), "\"\\u001F\"");
  // Letters, digits, underscores and hyphens may stand bare in TOML, so my-x needs no quotes.
  // Without quotes a.b would read as two keys, and an empty part could not be written at all.
  EXPECT_EQ(render_key({"model_providers", "my-x", "a.b", ""}),
            "model_providers.my-x.\"a.b\".\"\"");
}

}  // namespace
}  // namespace quilltap::toml
