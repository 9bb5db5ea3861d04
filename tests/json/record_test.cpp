/*
 * Checks how C++ structs are read from JSON text, read from an already parsed Value, and written
 * back. Each sample struct declares a name and a tuple of fields, and the reader and writer work
 * from that declaration, so field order decides both array positions and output order. Two table
 * helpers run the failure cases: one feeds text and expects positions, the other parses first and
 * expects the same kinds of fault without them. Faults carry a path to the offending member and a
 * flag that separates bad syntax from bad data.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace quilltap::json {
namespace {

enum class Mode { kSafe, kAskAll, kAuto };
// The parameter serves only to select the overload for this enumeration. Texts stand in enumerator
// order, so index 1, kAskAll, reads and writes as "askAll"; reordering one list without the other
// would swap meanings.
constexpr std::array<std::string_view, 3> json_enum_texts(Mode) {
  return {"safe", "askAll", "auto"};
}

// Used both as an element of Sample::tiers and as a root, so enumeration faults can be seen at the
// paths "tier" and "tiers[1].tier".
struct Tier {
  Mode tier = Mode::kSafe;
  std::optional<std::string> note;
  bool operator==(const Tier&) const = default;

  static constexpr std::string_view kJsonName = "Tier";
  static constexpr auto json_fields() {
    // A missing kRequired key is an error, while a missing kDefault key leaves the member as its
    // initializer set it.
    return std::tuple{field("tier", &Tier::tier, kRequired), field("note", &Tier::note, kDefault)};
  }
};

// Holds one member of each supported kind. The name comes first and is the only required field,
// which is why the one-element array ["a"] is a complete Sample.
struct Sample {
  std::string name;
  // A default other than zero shows that an absent key leaves the initializer alone: zero could
  // also come from a reader that clears the member.
  std::uint16_t port = 7;
  std::optional<std::string> model;
  bool on = false;
  std::vector<Tier> tiers;
  std::map<std::string, std::string> labels;
  std::set<std::string> codes;
  std::int64_t at = 0;
  std::size_t index = 0;
  std::uint64_t count = 0;
  // Takes JSON of any shape, which lets the depth test nest arrays inside a record.
  Value any;
  bool operator==(const Sample&) const = default;

  static constexpr std::string_view kJsonName = "Sample";
  static constexpr auto json_fields() {
    // The index field names its codec because std::size_t and std::uint64_t can be the same type,
    // so the type alone could not choose between "expected usize" and "expected u64" in messages.
    // These eleven entries also set the limit for the array form.
    return std::tuple{
        field("name", &Sample::name, kRequired),
        field("port", &Sample::port, kDefault),
        field("model", &Sample::model, kDefault),
        field("on", &Sample::on, kDefault),
        field("tiers", &Sample::tiers, kDefault),
        field("labels", &Sample::labels, kDefault),
        field("codes", &Sample::codes, kDefault),
        field("at", &Sample::at, kDefault),
        field<UsizeCodec>("index", &Sample::index, kDefault),
        field("count", &Sample::count, kDefault),
        field("any", &Sample::any, kDefault),
    };
  }
};

// Both fields are required, so the array form must have exactly two elements; one gives "invalid
// length 1".
struct Pair {
  std::string first;
  std::string second;
  bool operator==(const Pair&) const = default;

  static constexpr std::string_view kJsonName = "Pair";
  static constexpr auto json_fields() {
    return std::tuple{field("first", &Pair::first, kRequired),
                      field("second", &Pair::second, kRequired)};
  }
};

// Having a single field brings out the singular wording "with 1 element" in the length message.
struct Single {
  std::string mode;
  static constexpr std::string_view kJsonName = "Single";
  static constexpr auto json_fields() {
    return std::tuple{field("mode", &Single::mode, kRequired)};
  }
};

// Shows the two ways to write an absent optional: hint is left out altogether, while
// Sample::model, which lacks kOmitWhenAbsent, is written as null.
struct Sparse {
  std::string id;
  std::optional<std::string> hint;
  static constexpr std::string_view kJsonName = "Sparse";
  static constexpr auto json_fields() {
    return std::tuple{field("id", &Sparse::id, kRequired),
                      field("hint", &Sparse::hint, kDefault, kOmitWhenAbsent)};
  }
};

struct TextCase {
  const char* name;
  std::string input;
  // Empty: the read succeeds. Otherwise the whole message (position included).
  std::string error;
  // True for malformed JSON, false for well-formed JSON that does not fit the struct; it decides
  // which error code is expected.
  bool syntax = false;
  // Where the fault lies, such as "tiers[1].tier". It stays empty for faults of the root record
  // itself, a missing key among them.
  std::string path = {};
};

template <class T>
void check_text_cases(const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object and error for each case keep values from one read out of the next.
    T out{};
    ReadError error;
    const bool ok = read_text(c.input, out, error);
    // Success rows check acceptance alone; the values that were read are checked in
    // ReadsEveryKind.
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << error.text();
      continue;
    }
    // A fatal failure returns from this helper, not from the calling test: the remaining rows are
    // dropped, but later helper calls in the same test still run.
    ASSERT_FALSE(ok);
    EXPECT_EQ(error.text(), c.error);
    EXPECT_EQ(error.syntax, c.syntax);
    EXPECT_EQ(error.path, c.path);
    EXPECT_EQ(error.to_error().code, c.syntax ? kSyntaxError : kDataError);
  }
}

// A missing key is known only at the closing brace: {"port":1} has ten characters, hence column
// 10. A duplicate is reported once the colon after the repeated key is read, before its value, and
// an earlier null counts as a first appearance. Undeclared keys may repeat, but their values must
// still be well-formed.
TEST(RecordText, ObjectFormPresenceAndKeys) {
  check_text_cases<Sample>({
      {"only the required key", R"({"name":"a"})", ""},
      {"undeclared keys skipped and may repeat", R"({"x":[1,{"y":null}],"name":"a","x":2})", ""},
      {"optional null is absent", R"({"name":"a","model":null})", ""},
      {"missing required", R"({"port":1})", "missing field `name` at line 1 column 10"},
      {"case matters", R"({"Name":"a"})", "missing field `name` at line 1 column 12"},
      {"duplicate declared key", R"({"name":"a","name":"a"})",
       "duplicate field `name` at line 1 column 19"},
      {"duplicate after null", R"({"model":null,"model":"m","name":"a"})",
       "duplicate field `model` at line 1 column 22", false},
      {"null for a defaulted text", R"({"name":null})",
       "invalid type: null, expected a string at line 1 column 12", false, "name"},
      {"null for a defaulted map", R"({"name":"a","labels":null})",
       "invalid type: null, expected a map at line 1 column 25", false, "labels"},
      {"null inside a map", R"({"name":"a","labels":{"k":null}})",
       "invalid type: null, expected a string at line 1 column 30", false, "labels.k"},
      {"undeclared value must be well-formed", R"({"x":[1,],"name":"a"})",
       "trailing comma at line 1 column 9", true},
      {"not an object", R"("a")",
       "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
      {"a number", "12", "invalid type: integer `12`, expected struct Sample at line 1 column 2"},
      {"null record", "null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"trailing text", R"({"name":"a"} x)", "trailing characters at line 1 column 14", true},
      {"trailing whitespace", "{\"name\":\"a\"}\r\n \t\n", ""},
      {"boolean for a string", R"({"name":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 12", false, "name"},
      {"map for a sequence", R"({"name":"a","codes":{}})",
       "invalid type: map, expected a sequence at line 1 column 21", false, "codes"},
      {"number in a set", R"({"name":"a","codes":["x",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 26", false, "codes[1]"},
      {"nested path", R"({"name":"a","tiers":[{"tier":"safe"},{"tier":"bad"}]})",
       "unknown variant `bad`, expected one of `safe`, `askAll`, `auto` at line 1 column 50", false,
       "tiers[1].tier"},
      {"nested missing field", R"({"name":"a","tiers":[{}]})",
       "missing field `tier` at line 1 column 23", false, "tiers[0]"},
      {"nested array form", R"({"name":"a","tiers":[["auto","n"],["safe"]]})", ""},
  });
}

// Data and syntax are checked in one pass, so the first fault in the text wins. In {"name":5,"x":[
// the 5 at column 9 is reported although the document is also cut short; with the faults the other
// way round, the syntax error comes first.
TEST(RecordText, DocumentOrderDecidesTheFailure) {
  check_text_cases<Sample>({
      {"early data fault before a later syntax fault", R"({"name":5,"x":[)",
       "invalid type: integer `5`, expected a string at line 1 column 9", false, "name"},
      {"early syntax fault before a later data fault", R"({"x":[,"name":5})",
       "expected value at line 1 column 7", true},
      {"missing key before trailing garbage", R"({} x)", "missing field `name` at line 1 column 2"},
      {"truncated after a good key", R"({"name":"a",)",
       "EOF while parsing an object at line 1 column 12", true},
  });
}

TEST(RecordText, ArrayForm) {
  // Too few elements are a data fault at the closing bracket, but an extra one is a syntax fault
  // where it starts: in ["a","b","c"] the third string opens at column 10. The Value reader
  // instead reports a wrong length for the same input.
  check_text_cases<Pair>({
      {"full", R"(["a","b"])", ""},
      {"short", R"(["a"])",
       "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
      {"empty", "[]", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {"long is a syntax fault", R"(["a","b","c"])", "trailing characters at line 1 column 10",
       true},
      {"element of the wrong kind", R"(["a",1])",
       "invalid type: integer `1`, expected a string at line 1 column 6", false, "[1]"},
  });
  check_text_cases<Single>({
      {"one element", R"(["x"])", ""},
      {"none", "[]", "invalid length 0, expected struct Single with 1 element at line 1 column 2"},
  });
  // Sample has eleven fields, so the twelfth value, at column 38, is the first that has no place
  // to go.
  check_text_cases<Sample>({
      {"all later keys defaulted", R"(["a"])", ""},
      {"twelve is too many", R"(["a",1,null,true,[],{},[],0,0,0,null,1])",
       "trailing characters at line 1 column 38", true},
  });
}

// A variant may be given as its text or as an object whose one key is that text and whose value is
// null. In text, any other kind of value, an empty object or a second key is a syntax fault,
// whereas an unknown name or a value other than null is a data fault.
TEST(RecordText, EnumerationForms) {
  check_text_cases<Tier>({
      {"text", R"({"tier":"askAll"})", ""},
      {"one-key object", R"({"tier":{"askAll":null}})", ""},
      {"object with spaces", R"({"tier": { "auto" : null } })", ""},
      {"case matters", R"({"tier":"askall"})",
       "unknown variant `askall`, expected one of `safe`, `askAll`, `auto` at line 1 column 16",
       false, "tier"},
      {"unknown in object", R"({"tier":{"Auto":null}})",
       "unknown variant `Auto`, expected one of `safe`, `askAll`, `auto` at line 1 column 15",
       false, "tier"},
      {"object value not null", R"({"tier":{"askAll":1}})",
       "invalid type: integer `1`, expected null at line 1 column 19", false, "tier"},
      {"empty object", R"({"tier":{}})", "expected value at line 1 column 10", true, "tier"},
      {"second key", R"({"tier":{"safe":null,"auto":null}})", "expected value at line 1 column 21",
       true, "tier"},
      {"non-string key", R"({"tier":{1:null}})", "key must be a string at line 1 column 10", true,
       "tier"},
      {"number", R"({"tier":1})", "expected value at line 1 column 9", true, "tier"},
      {"null", R"({"tier":null})", "expected value at line 1 column 9", true, "tier"},
      {"array", R"({"tier":["safe"]})", "expected value at line 1 column 9", true, "tier"},
  });
}

// A number outside the range is an "invalid value", and a number of the wrong kind is an "invalid
// type". Whole floats such as 1.0 and 1e3 are still of the wrong kind. 2^64 does not fit any
// integer kind and is read as a float, so it fails by type, while 2^63 for an i64 is still an
// integer and fails by range.
TEST(RecordText, IntegerKinds) {
  check_text_cases<Sample>({
      {"u16 top", R"({"name":"a","port":65535})", ""},
      {"u16 over", R"({"name":"a","port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 24", false, "port"},
      {"u16 negative", R"({"name":"a","port":-1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 21", false, "port"},
      {"float for an integer", R"({"name":"a","port":1.0})",
       "invalid type: floating point `1.0`, expected u16 at line 1 column 22", false, "port"},
      {"exponent is float", R"({"name":"a","count":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 23", false, "count"},
      {"digits in a string", R"({"name":"a","count":"5"})",
       "invalid type: string \"5\", expected u64 at line 1 column 23", false, "count"},
      {"u64 top", R"({"name":"a","count":18446744073709551615})", ""},
      {"beyond u64 is float", R"({"name":"a","count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 40",
       false, "count"},
      {"i64 range", R"({"name":"a","at":-9223372036854775808})", ""},
      {"i64 over", R"({"name":"a","at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36", false,
       "at"},
      {"usize negative", R"({"name":"a","index":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 22", false, "index"},
      {"null integer", R"({"name":"a","count":null})",
       "invalid type: null, expected u64 at line 1 column 24", false, "count"},
  });
}

// The record's own object takes one level. With 126 nested arrays in it the depth is 127, which is
// allowed; 127 arrays make 128 and are refused. Plain values have the same limit.
TEST(RecordText, DepthCountsTheRecordItself) {
  const auto doc = [](int any_levels) {
    return R"({"name":"a","any":)" + std::string(static_cast<std::size_t>(any_levels), '[') +
           std::string(static_cast<std::size_t>(any_levels), ']') + "}";
  };
  Sample out;
  ReadError error;
  EXPECT_TRUE(read_text(doc(126), out, error)) << error.text();
  ASSERT_FALSE(read_text(doc(127), out, error));
  // The message member has no position, unlike text(), which the tables compare.
  EXPECT_EQ(error.message, "recursion limit exceeded");
  EXPECT_TRUE(error.syntax);
  EXPECT_EQ(error.path, "any");
}

TEST(RecordText, ReadsEveryKind) {
  // Keys come out of declaration order on purpose. Labels repeat "a" and the last value wins,
  // although a repeated declared key would be an error; codes y, x, y collapse into a set of two;
  // and the escape in the name is decoded into two UTF-8 bytes.
  const auto got = read_text<Sample>(
      R"({"any":{"k":[1,"x"]},"name":"n\u00e9","port":0,"model":"m","on":true,)"
      R"("tiers":[{"tier":"auto","note":null}],"labels":{"a":"1","a":"2","b":"3"},)"
      R"("codes":["y","x","y"],"at":-5,"index":3,"count":9})");
  ASSERT_TRUE(got.ok()) << got.error().message;
  Sample want;
  want.name = "n\xc3\xa9";
  want.port = 0;
  want.model = "m";
  want.on = true;
  want.tiers = {Tier{Mode::kAuto, std::nullopt}};
  want.labels = {{"a", "2"}, {"b", "3"}};
  want.codes = {"x", "y"};
  want.at = -5;
  want.index = 3;
  want.count = 9;
  want.any = Value::parse(R"({"k":[1,"x"]})");
  EXPECT_EQ(*got, want);
  // An empty string satisfies a required field, since what counts is that the key is present.
  const auto defaults = read_text<Sample>(R"({"name":""})");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->port, 7);
  EXPECT_TRUE(defaults->any.is_null());
}

// Has no syntax flag, because the input is parsed before the record reader sees it.
struct ValueCase {
  const char* name;
  const char* input;
  std::string error;
  std::string path = {};
};

template <class T>
void check_value_cases(const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = parse_value(c.input);
    // Input that does not parse would be a mistake in the table, so it ends the helper before the
    // record reader is tried.
    ASSERT_TRUE(value.ok()) << value.error().message;
    T out{};
    ReadError error;
    const bool ok = read_value(*value, out, error);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << error.text();
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_EQ(error.text(), c.error);
    // Holds for each refused row: a Value has no text behind it, so its faults are data faults
    // without a position.
    EXPECT_FALSE(error.syntax);
    EXPECT_FALSE(error.position.has_value());
    EXPECT_EQ(error.path, c.path);
  }
}

TEST(RecordValue, MessagesWithoutPositions) {
  // Parsing has already merged repeated keys, so {"name":1,"name":"a"} succeeds here, though
  // reading it as text reports a duplicate. For arrays, the elements are read before the length is
  // judged: the bad "x" at index 1 is reported even though twelve elements are also too many.
  check_value_cases<Sample>({
      {"minimal", R"({"name":"a"})", ""},
      {"repeated key keeps the last", R"({"name":1,"name":"a"})", ""},
      {"missing", R"({"port":2})", "missing field `name`"},
      {"wrong type", R"({"name":"a","on":"yes"})",
       "invalid type: string \"yes\", expected a boolean", "on"},
      {"not a record", "true", "invalid type: boolean `true`, expected struct Sample"},
      {"float", R"({"name":"a","port":2.5})", "invalid type: floating point `2.5`, expected u16",
       "port"},
      {"out of range", R"({"name":"a","port":70000})",
       "invalid value: integer `70000`, expected u16", "port"},
      {"short array defaults", R"(["a"])", ""},
      {"long array", R"(["a",1,null,true,[],{},[],0,0,0,null,1])",
       "invalid length 12, expected fewer elements in array"},
      {"element fault before length", R"(["a","x",null,true,[],{},[],0,0,0,null,1])",
       "invalid type: string \"x\", expected u16", "[1]"},
      {"nested path", R"({"name":"a","tiers":[{"tier":"safe"},{"tier":"Auto"}]})",
       "unknown variant `Auto`, expected one of `safe`, `askAll`, `auto`", "tiers[1].tier"},
      {"map value", R"({"name":"a","labels":{"k":2}})",
       "invalid type: integer `2`, expected a string", "labels.k"},
  });
  check_value_cases<Pair>({
      {"short", R"(["a"])", "invalid length 1, expected struct Pair with 2 elements"},
      {"long", R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
  });
  // The wrong shapes that are syntax faults in text get data messages here, such as "expected
  // string or map".
  check_value_cases<Tier>({
      {"text", R"({"tier":"auto"})", ""},
      {"object", R"({"tier":{"askAll":null}})", ""},
      {"empty object", R"({"tier":{}})", "invalid value: map, expected map with a single key",
       "tier"},
      {"two keys", R"({"tier":{"safe":null,"auto":null}})",
       "invalid value: map, expected map with a single key", "tier"},
      {"value not null", R"({"tier":{"auto":1}})", "invalid type: integer `1`, expected null",
       "tier"},
      {"unknown", R"({"tier":{"x":null}})",
       "unknown variant `x`, expected one of `safe`, `askAll`, `auto`", "tier"},
      {"number", R"({"tier":1})", "invalid type: integer `1`, expected string or map", "tier"},
      {"null", R"({"tier":null})", "invalid type: null, expected string or map", "tier"},
  });
}

TEST(RecordValue, IntegersFromValuesAndFloats) {
  // Built from C++ integers, so signed and unsigned numbers are stored without passing through the
  // parser. Fields must take either form when the number fits: the signed 1 goes into the u16
  // port.
  Value v = {{"name", "a"}, {"at", -3}, {"count", 4u}, {"port", 1}};
  const auto got = read_value<Sample>(v);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->at, -3);
  EXPECT_EQ(got->count, 4u);
  EXPECT_EQ(got->port, 1);
  v["count"] = -1;
  const auto negative = read_value<Sample>(v);
  ASSERT_FALSE(negative.ok());
  // The offending member is not named in the message; the path is a separate part of ReadError.
  EXPECT_EQ(negative.error().message, "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(negative.error().code, kDataError);
}

TEST(RecordWrite, DeclarationOrderCompactPrettyAndValue) {
  Sample s;
  s.name = "tab\there/\xe4\xbd\xa0";
  // The unsorted initializers for codes and labels come out sorted because std::set and std::map
  // order them, not because the writer does.
  s.codes = {"b", "a"};
  s.labels = {{"z", "1"}, {"a", "2"}};
  s.tiers = {Tier{Mode::kAskAll, "n"}};
  s.at = -1;
  // Members appear in declaration order, from name to any. The tab is escaped, while the slash and
  // the multi-byte character stay as they are.
  EXPECT_EQ(write_compact(s),
            "{\"name\":\"tab\\there/\xe4\xbd\xa0\",\"port\":7,\"model\":null,\"on\":false,"
            "\"tiers\":[{\"tier\":\"askAll\",\"note\":\"n\"}],\"labels\":{\"a\":\"2\",\"z\":\"1\"},"
            "\"codes\":[\"a\",\"b\"],\"at\":-1,\"index\":0,\"count\":0,\"any\":null}");
  EXPECT_EQ(write_pretty(Pair{"a", "b"}), "{\n  \"first\": \"a\",\n  \"second\": \"b\"\n}");
  // Going through a Value loses the declaration order: object keys come out sorted, at the nested
  // level too, where note now precedes tier.
  EXPECT_EQ(
      write_compact(to_value(s)),
      "{\"any\":null,\"at\":-1,\"codes\":[\"a\",\"b\"],\"count\":0,\"index\":0,"
      "\"labels\":{\"a\":\"2\",\"z\":\"1\"},\"model\":null,\"name\":\"tab\\there/\xe4\xbd\xa0\","
      "\"on\":false,\"port\":7,\"tiers\":[{\"note\":\"n\",\"tier\":\"askAll\"}]}");
  EXPECT_EQ(write_compact(Sparse{"x", std::nullopt}), R"({"id":"x"})");
  EXPECT_EQ(write_compact(Sparse{"x", "h"}), R"({"id":"x","hint":"h"})");
  EXPECT_EQ(write_compact(to_value(Sparse{"x", std::nullopt})), R"({"id":"x"})");
  // Closes the loop through the pretty form, so layout whitespace and the null for model must read
  // back to an equal record.
  const auto back = read_text<Sample>(write_pretty(s));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, s);
}

TEST(RecordWrite, ListsOfRecordsAtTheRoot) {
  // One element uses the array form and the other the object form with its keys reversed; both are
  // written back as objects in declaration order. The wrong root kind is noticed at the opening
  // brace, column 1.
  const auto list = read_text<std::vector<Pair>>(R"([["a","b"],{"second":"d","first":"c"}])");
  ASSERT_TRUE(list.ok()) << list.error().message;
  EXPECT_EQ(write_compact(*list), R"([{"first":"a","second":"b"},{"first":"c","second":"d"}])");
  const auto not_list = read_text<std::vector<Pair>>("{}");
  ASSERT_FALSE(not_list.ok());
  EXPECT_EQ(not_list.error().message, "invalid type: map, expected a sequence at line 1 column 1");
}

}  // namespace
}  // namespace quilltap::json
