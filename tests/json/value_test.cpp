/*
 * Pins down the JSON value layer: which texts parse, the exact wording and position of each
 * refusal, and the exact bytes written. Parsed values are written back compactly, so many cases
 * test reader and writer together. The lower layers are then driven directly: the token Writer,
 * whole or streamed, the string scanner of the Reader, and two quoting functions that must agree
 * on valid UTF-8. The last tests find or replace top-level members in raw text while leaving the
 * other bytes untouched.
 */
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "json/member_scan.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quilltap::json {
namespace {

// Puts inner inside the given number of arrays: nested(2, "1") is "[[1]]". Levels must not be
// negative, as the conversion to std::size_t would turn that into a huge length.
std::string nested(int levels, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

struct ParseCase {
  const char* name;
  std::string input;
  // Expected compact rewrite on success; empty means the read must fail.
  std::string compact;
  // On failure: the whole message, position included, and the class.
  std::string error = {};
  // The rows below keep this default, as each refusal of the parser is a fault of syntax.
  std::string_view code = kSyntaxError;
};

TEST(ParseValue, AcceptsAndRejectsWithMessageAndPosition) {
  // Columns start at 1 and name the byte at fault, or the last one read when the text ends early,
  // so an empty document gives column 0. A line feed starts the next line at column 0, which is
  // where a raw one inside a string is reported. -0 is read as the integer 0, and 1e-400
  // underflows to 0.0, but 1e999 is refused. The 128th bracket is the first one too deep.
  const ParseCase cases[] = {
      {"object", R"({"b":1,"a":[true,false,null]})", R"({"a":[true,false,null],"b":1})"},
      {"four whitespace bytes", " \t\r\n{ \"a\" :\t1 }\r\n ", R"({"a":1})"},
      {"repeated key keeps the last", R"({"a":1,"a":2})", R"({"a":2})"},
      {"escapes decoded", R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u4f60\ud83d\ude00")",
       "\"\\\"\\\\/\\b\\f\\n\\r\\tA\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x98\x80\""},
      {"raw utf-8 kept", "\"\xe4\xbd\xa0\xe5\xa5\xbd\"", "\"\xe4\xbd\xa0\xe5\xa5\xbd\""},
      {"integers", "[0,-0,18446744073709551615,-9223372036854775808]",
       "[0,0,18446744073709551615,-9223372036854775808]"},
      {"beyond 64 bits is a float", "[18446744073709551616,-9223372036854775809]",
       "[1.8446744073709552e+19,-9.223372036854776e+18]"},
      {"floats", "[1.0,1e3,-2.5E-3,1e-400]", "[1.0,1000.0,-0.0025,0.0]"},
      {"127 levels", nested(127), nested(127)},
      {"empty document", "", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", "  \n ", "", "EOF while parsing a value at line 2 column 1"},
      {"byte order mark", "\xef\xbb\xbf{}", "", "expected value at line 1 column 1"},
      {"128 levels", nested(128), "", "recursion limit exceeded at line 1 column 128"},
      {"second value", "{} {}", "", "trailing characters at line 1 column 4"},
      {"vertical tab is not whitespace", "\x0b{}", "", "expected value at line 1 column 1"},
      {"form feed is not whitespace", "{}\x0c", "", "trailing characters at line 1 column 3"},
      {"leading zero", "01", "", "invalid number at line 1 column 2"},
      {"plus sign", "+1", "", "expected value at line 1 column 1"},
      {"leading dot", ".5", "", "expected value at line 1 column 1"},
      {"trailing dot", "1.", "", "EOF while parsing a value at line 1 column 2"},
      {"dot then letter", "[1.x]", "", "invalid number at line 1 column 4"},
      {"bare exponent", "1e", "", "EOF while parsing a value at line 1 column 2"},
      {"minus alone", "[-]", "", "invalid number at line 1 column 3"},
      {"float overflow", "[1e999]", "", "number out of range at line 1 column 6"},
      {"negative float overflow", "-1.5e400", "", "number out of range at line 1 column 8"},
      {"key not a string", "{1:2}", "", "key must be a string at line 1 column 2"},
      {"missing colon", "{\"a\" 1}", "", "expected `:` at line 1 column 6"},
      {"missing comma", "[1 2]", "", "expected `,` or `]` at line 1 column 4"},
      {"missing comma in object", "{\"a\":1 \"b\":2}", "",
       "expected `,` or `}` at line 1 column 8"},
      {"trailing comma", "[1,]", "", "trailing comma at line 1 column 4"},
      {"trailing comma in object", "{\"a\":1,}", "", "trailing comma at line 1 column 8"},
      {"open array", "[1,", "", "EOF while parsing a value at line 1 column 3"},
      {"open list", "[1", "", "EOF while parsing a list at line 1 column 2"},
      {"open object", "{\"a\":1", "", "EOF while parsing an object at line 1 column 6"},
      {"open string", "\"abc", "", "EOF while parsing a string at line 1 column 4"},
      {"raw control character", "\"a\tb\"", "",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line feed counts lines", "[\n\"a\nb\"]", "",
       "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 0"},
      {"invalid escape", R"("\x")", "", "invalid escape at line 1 column 3"},
      {"short unicode escape", R"("\u12G4")", "", "invalid escape at line 1 column 6"},
      {"lone high surrogate", R"("\ud800")", "", "lone surrogate in \\u escape at line 1 column 7"},
      {"lone low surrogate", R"("\udc00x")", "", "lone surrogate in \\u escape at line 1 column 7"},
      {"high then non-low surrogate", R"("\ud800\u0041")", "",
       "lone surrogate in \\u escape at line 1 column 13"},
      {"invalid utf-8", "\"a\xff\"", "", "invalid UTF-8 in string at line 1 column 3"},
      {"truncated utf-8", "\"\xe4\xbd\"", "", "invalid UTF-8 in string at line 1 column 2"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "", "invalid UTF-8 in string at line 1 column 2"},
      {"overlong", "\"\xc0\xaf\"", "", "invalid UTF-8 in string at line 1 column 2"},
      {"bad literal", "[nul]", "", "expected ident at line 1 column 5"},
      {"truncated literal", "tru", "", "EOF while parsing a value at line 1 column 3"},
      {"NaN is not json", "NaN", "", "expected value at line 1 column 1"},
      {"single quotes", "['a']", "", "expected value at line 1 column 2"},
      {"position on a later line", "{\n  \"a\": [1,\n  2,, 3]\n}", "",
       "expected value at line 3 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_value(c.input);
    // A successful rewrite has at least one character, so an empty compact text can mark the rows
    // that must fail.
    if (!c.compact.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message;
      EXPECT_EQ(write_compact(*parsed), c.compact);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message, c.error);
      EXPECT_EQ(parsed.error().code, c.code);
    }
  }
}

TEST(ParseValue, NumberClasses) {
  const auto v = parse_value("[1,-1,1.0,1e3,18446744073709551616]");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  // An unsigned number also counts as an integer, so the second test is what shows that -1 is
  // stored as signed.
  EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_float());
  // This is 2^64, one more than the largest unsigned 64-bit integer, so it falls back to a float.
  EXPECT_TRUE((*v)[4].is_number_float());
}

TEST(ParseValue, DeepDocumentsFailWithoutExhaustingTheStack) {
  // The refusal at column 128 shows that the parser stops at its own limit instead of recursing a
  // million times.
  const auto deep = parse_value(std::string(1'000'000, '['));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 128");
  // Bare braces never get deep: the second stands where a key must be, so the error comes at
  // column 2. The keyed text below is needed to reach the limit through objects.
  const auto objects = parse_value(std::string(200'000, '{'));
  ASSERT_FALSE(objects.ok());
  EXPECT_EQ(objects.error().message, "key must be a string at line 1 column 2");
  std::string keyed;
  // Each round adds five bytes, so 127 levels fill 635 and the brace that opens level 128 is at
  // column 636.
  for (int i = 0; i < 128; ++i) {
    keyed += "{\"k\":";
  }
  const auto keyed_deep = parse_value(keyed);
  ASSERT_FALSE(keyed_deep.ok());
  EXPECT_EQ(keyed_deep.error().message, "recursion limit exceeded at line 1 column 636");
}

struct WriteCase {
  const char* name;
  Value value;
  std::string compact;
  std::string pretty;
};

TEST(WriteValue, ExactBytes) {
  // JSON has no spelling for NaN or the infinities. The writer puts null in their place, so such
  // values do not survive a round trip.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Keys sort by byte, so "T" comes before "t" and the accented key comes last. In the invalid
  // text, the lone 0xFF and the cut-off pair 0xE4 0xBD become one replacement character each. Some
  // literals are split before "b" because a hex escape would take that letter as another digit,
  // and the text with a NUL needs an explicit length, or it would end at the NUL.
  const WriteCase cases[] = {
      {"null", nullptr, "null", "null"},
      {"empty containers", Value::object({{"a", Value::array()}, {"b", Value::object()}}),
       R"({"a":[],"b":{}})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {"nested layout", Value::parse(R"({"x":[1,{"y":true}],"w":"v"})"),
       R"({"w":"v","x":[1,{"y":true}]})",
       "{\n  \"w\": \"v\",\n  \"x\": [\n    1,\n    {\n      \"y\": true\n    }\n  ]\n}"},
      {"keys in byte order", Value::parse(R"({"t":1,"\u00e9":2,"T":3,"ta":4})"),
       "{\"T\":3,\"t\":1,\"ta\":4,\"\xc3\xa9\":2}",
       "{\n  \"T\": 3,\n  \"t\": 1,\n  \"ta\": 4,\n"
       "  \"\xc3\xa9\": 2\n}"},
      {"escapes", std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f") + "\xe4\xbd\xa0",
       "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xe4\xbd\xa0\"",
       "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xe4\xbd\xa0\""},
      {"nul byte", std::string("a\0b", 3), "\"a\\u0000b\"", "\"a\\u0000b\""},
      {"invalid utf-8 replaced", std::string("a\xff\xe4\xbd") + "b",
       "\"a\xef\xbf\xbd\xef\xbf\xbd"
       "b\"",
       "\"a\xef\xbf\xbd\xef\xbf\xbd"
       "b\""},
      {"invalid utf-8 in a key", Value::object({{"k\xc3", 1}}), "{\"k\xef\xbf\xbd\":1}",
       "{\n  \"k\xef\xbf\xbd\": 1\n}"},
      {"integers",
       Value::array({0, -1, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::uint64_t>::max()}),
       "[0,-1,-9223372036854775808,18446744073709551615]",
       "[\n  0,\n  -1,\n  -9223372036854775808,\n  18446744073709551615\n]"},
      {"doubles",
       Value::array({2.0, 12.5, 0.1, -0.0, 1e-7, 1e21, 1e15, 1e16, 0.0001, 123456.789, 5e-324,
                     1.7976931348623157e308}),
       "[2.0,12.5,0.1,-0.0,1e-07,1e+21,1000000000000000.0,1e+16,0.0001,123456.789,5e-324,"
       "1.7976931348623157e+308]",
       "[\n  2.0,\n  12.5,\n  0.1,\n  -0.0,\n  1e-07,\n  1e+21,\n  1000000000000000.0,\n  1e+16,\n"
       "  0.0001,\n  123456.789,\n  5e-324,\n  1.7976931348623157e+308\n]"},
      {"non-finite as null", Value::array({nan, inf, -inf}), "[null,null,null]",
       "[\n  null,\n  null,\n  null\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both layouts are written from the same Value, so escapes and number texts must agree between
    // them and only the whitespace may differ.
    EXPECT_EQ(write_compact(c.value), c.compact);
    EXPECT_EQ(write_pretty(c.value), c.pretty);
  }
}

// Compares values instead of texts, so a number that came back with another value would show even
// if both layouts agreed with each other.
TEST(WriteValue, TextReadsBackEqual) {
  const auto original = parse_value(
      R"({"a":[1,-2,3.5,"x\u0001y",{"b":null,"c":[[],{}]}],"\u4f60":false,"big":1e300})");
  ASSERT_TRUE(original.ok());
  for (const auto& text : {write_compact(*original), write_pretty(*original)}) {
    const auto back = parse_value(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, *original);
  }
}

TEST(WriterTokens, RecordsKeepTheirOwnKeyOrder) {
  for (const auto layout : {Layout::kCompact, Layout::kPretty}) {
    Writer w(layout);
    // The caller supplies the structure: inside an object each value follows a key call, and each
    // begin has its end. The writer adds commas, line breaks and indentation. Keys stay in call
    // order z, a, m, whereas a Value would sort them.
    w.begin_object();
    w.key("z");
    w.unsigned_integer(1);
    w.key("a");
    w.begin_array();
    w.string("x");
    w.number(2.0);
    w.end_array();
    w.key("m");
    w.begin_object();
    // An object closed with nothing in it stays "{}" in the pretty layout too.
    w.end_object();
    w.end_object();
    EXPECT_EQ(w.text(),
              layout == Layout::kCompact
                  ? R"({"z":1,"a":["x",2.0],"m":{}})"
                  : "{\n  \"z\": 1,\n  \"a\": [\n    \"x\",\n    2.0\n  ],\n  \"m\": {}\n}");
  }
}

// Strings are scanned eight bytes a step: a special byte (quote, backslash, control, first byte
// of a multi-byte character) must be found at every offset of a word, in both UTF-8 modes.
TEST(Reader, StringsAreScannedExactlyAtEveryOffset) {
  // Twenty offsets move the special byte through two whole eight-byte words and into a third. The
  // eleven bytes after it leave at least one more full word to scan once it has been handled.
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string before(at, 'a');
    const std::string after(11, 'b');
    struct Case {
      std::string inner;  // the string's text between the quotes
      std::string value;  // what it reads as; empty with an error
      std::string error;  // the message without its position
    };
    const Case cases[] = {
        {before + after, before + after, ""},
        {before + "\\n" + after, before + "\n" + after, ""},
        {before + "\xC3\xA9" + after, before + "\xC3\xA9" + after, ""},
        {before + "\xE4\xBD\xA0" + after, before + "\xE4\xBD\xA0" + after, ""},
        // After an escape the rest is copied in runs, found the same way.
        {before + "\\/" + before + "\\t" + after, before + "/" + before + "\t" + after, ""},
        {"\\n" + before + "\xE4\xBD\xA0" + after, "\n" + before + "\xE4\xBD\xA0" + after, ""},
        {before + "\t" + after, "",
         "control character (\\u0000-\\u001F) found while parsing a string"},
        {before + "\x1F" + after, "",
         "control character (\\u0000-\\u001F) found while parsing a string"},
    };
    // The cases are valid UTF-8 or fail on a control character, so both modes must give the same
    // answer for each.
    for (const auto utf8 : {Reader::Utf8::kCheck, Reader::Utf8::kKnownValid}) {
      for (const Case& c : cases) {
        const std::string text = "\"" + c.inner + "\"";
        Reader reader(text, utf8);
        std::string out;
        const bool ok = reader.read_string(out);
        SCOPED_TRACE(testing::Message() << "offset " << at << " text " << text);
        if (c.error.empty()) {
          ASSERT_TRUE(ok) << reader.error().text();
          EXPECT_EQ(out, c.value);
          // Confirms that reading stopped right after the closing quote, with nothing left over.
          EXPECT_TRUE(reader.finish());
        } else {
          ASSERT_FALSE(ok);
          EXPECT_EQ(reader.error().message, c.error);
          // The opening quote is column 1 and the filler takes the next "at" columns, so the bad
          // byte is at column at + 2; with no filler that is column 2.
          EXPECT_EQ(reader.error().position->column, at + 2);
        }
      }
    }
    // Only the checking mode refuses what is not UTF-8.
    const std::string invalid = "\"" + before + "\xC3(" + after + "\"";
    // 0xC3 announces a two-byte character, but "(" cannot continue one. The Reader is built
    // without a mode here, which means the checking one.
    Reader checking(invalid);
    std::string out;
    EXPECT_FALSE(checking.read_string(out)) << at;
    EXPECT_EQ(checking.error().message, "invalid UTF-8 in string");
  }
}

TEST(WriteValue, QuotingKnownValidTextEqualsTheCheckedQuoting) {
  // The explicit length 10 keeps the NUL and the text after it; without it the string would end at
  // "nul". The texts must be valid UTF-8, since append_quoted_valid_utf8 relies on that.
  const std::string texts[] = {"",
                               "plain",
                               "quote \" and \\ and \x01 \x1F",
                               "中文 é 😀",
                               std::string("nul\0inside", 10),
                               "tab\tnewline\nreturn\r"};
  for (const std::string& text : texts) {
    std::string checked;
    std::string trusted;
    // Both functions append to the string they are given, so each starts with an empty one.
    append_quoted(checked, text);
    append_quoted_valid_utf8(trusted, text);
    EXPECT_EQ(trusted, checked) << text;
  }
}

// The trusted quoting finds its escapes a word at a time: two bytes that need a look, at every
// offset and distance, must come out as the checked quoting writes them.
TEST(WriteValue, KnownValidQuotingEscapesAtEveryOffset) {
  // The first five pieces need an escape and the other four must pass unchanged. Space is the
  // first byte above the control range, 0x7F the last one in ASCII, and the multi-byte characters
  // have the high bit set, so these are the likeliest false hits for arithmetic on whole words.
  const std::string pieces[] = {"\"", "\\",   std::string(1, '\0'), "\x1F",        "\n",
                                " ",  "\x7F", "\xC3\xA9",           "\xE4\xBD\xA0"};
  for (std::size_t at = 0; at < 20; ++at) {
    // Gaps from 0 to 9 place the second piece next to the first, elsewhere in the same word, or in
    // a following one, so a search that forgets a second hit in a word would show.
    for (std::size_t gap = 0; gap < 10; ++gap) {
      for (const std::string& first : pieces) {
        for (const std::string& second : pieces) {
          const std::string text =
              std::string(at, 'a') + first + std::string(gap, 'b') + second + "ccccc";
          std::string checked;
          std::string trusted;
          append_quoted(checked, text);
          append_quoted_valid_utf8(trusted, text);
          ASSERT_EQ(trusted, checked) << "offset " << at << " gap " << gap;
        }
      }
    }
  }
}

// A streamed writer hands over pieces whose concatenation is exactly the text built whole, for
// every piece size, pretty or compact.
TEST(WriterTokens, StreamedPiecesMakeTheSameText) {
  const auto value =
      parse_value(R"({"a":[1,-2,3.5,"x\u0001y",{"b":null,"c":[[],{}]}],"\u4f60":false,"long":")" +
                  std::string(300, 'z') + R"(","list":[[1,2],[3,[4,[5]]],{"k":"v"}]})");
  ASSERT_TRUE(value.ok());
  for (const auto layout : {Layout::kCompact, Layout::kPretty}) {
    Writer whole(layout);
    whole.value(*value);
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{100000}}) {
      std::string joined;
      std::size_t pieces = 0;
      Writer streamed(layout);
      // Must be set before the first token is written. The callback holds references to joined and
      // pieces, which are declared before the writer and so outlive it.
      streamed.stream_to(
          [&](std::string_view bytes) {
            EXPECT_FALSE(bytes.empty());
            joined += bytes;
            ++pieces;
          },
          piece);
      streamed.value(*value);
      // Hands over what is still buffered; without it the joined text could lack its end.
      streamed.finish();
      EXPECT_EQ(joined, whole.text()) << piece;
      EXPECT_TRUE(streamed.text().empty());
      // The text is a few hundred bytes long, so sizes 1, 7 and 64 are below half of it and must
      // give several pieces, while 100000 must give just one. This shows that the size is
      // respected and that output is neither held back nor split without need.
      EXPECT_EQ(pieces > 1, piece < whole.text().size() / 2) << piece;
    }
  }
}

TEST(MemberScan, ReplacesEveryTopLevelModelAndNothingNested) {
  struct Row {
    std::string text;
    std::optional<std::string> replaced;  // nothing: left as it is
  };
  const Row rows[] = {
      {R"({"model":"claude-sonnet","max_tokens":5})", R"({"model":"M","max_tokens":5})"},
      {R"( { "a" : [1,{"model":"x"}] , "model" : "old" } )",
       R"( { "a" : [1,{"model":"x"}] , "model" : "M" } )"},
      // Nested only, or named inside a string: not the request's model.
      {R"({"metadata":{"model":"x"},"text":"\"model\":\"y\""})", std::nullopt},
      {R"({"mod\u0065l":null})", R"({"mod\u0065l":"M"})"},
      {R"({"model":"a","model":"b"})", R"({"model":"M","model":"M"})"},
      {R"({"model":{"id":"x","tags":["}"]},"n":-1.5e3})", R"({"model":"M","n":-1.5e3})"},
      {R"({"s":"a\\","model":1})", R"({"s":"a\\","model":"M"})"},
      {"{}", std::nullopt},
      // Not one JSON object: the agent's bytes go as they are.
      {R"([{"model":"x"}])", std::nullopt},
      {R"({"model":"x"} trailing)", std::nullopt},
      {R"({"model":"x")", std::nullopt},
      {R"({"model":"x",})", std::nullopt},
      {R"({"a":[1,2},"model":"x"})", std::nullopt},
      {"{\"model\":\"a\x01\"}", std::nullopt},
      {"", std::nullopt},
      {"raw body bytes", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The replacement is raw JSON text, so it brings its own quotes. Comparing optionals tells
    // "nothing replaced" apart from text that came back.
    EXPECT_EQ(replace_top_level_member(row.text, "model", R"("M")"), row.replaced);
  }
}

TEST(MemberScan, SpansOfALongBodyPointAtTheValues) {
  // The megabyte of filler puts the match far into the text, so the offsets must hold well beyond
  // small sizes.
  const std::string body = R"({"messages":[{"role":"user","content":")" +
                           std::string(1 << 20, 'x') + R"("}],"model":"m1"})";
  const auto spans = top_level_member_values(body, "model");
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 1u);
  // A span runs from begin up to but not including end, and for a string it takes in the quotes,
  // so replacing it swaps the whole value.
  EXPECT_EQ(body.substr((*spans)[0].begin, (*spans)[0].end - (*spans)[0].begin), R"("m1")");
}

}  // namespace
}  // namespace quilltap::json
