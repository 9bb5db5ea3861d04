/*
 * Pins the JSON form of the provider store and of a single provider record. Whole stores are
 * compared byte for byte with golden files and read back, while tables of small inputs fix which
 * texts are accepted, which defaults they get and the exact error otherwise. A record can also be
 * built from an already parsed JSON value, and that route differs from reading text on duplicate
 * keys, surplus elements and error positions. The tables collect accepted records in order, so the
 * checks after each loop depend on the order of the cases.
 */
#include "records/model_provider.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quilltap::records {
namespace {

using testing_support::fixture;
using testing_support::read_text;

// Sets all twelve fields, with values that are hard to carry through JSON: non-ASCII UTF-8, a
// newline, quotes, a negative time and the largest 64-bit unsigned number.
ModelProviderConfig full_provider() {
  ModelProviderConfig p;
  p.id = "prov_1";
  p.agent_id = "claude-code";
  p.name = "DeepSeek (\xe6\xb7\xb1\xe5\xba\xa6\xe6\xb1\x82\xe7\xb4\xa2)";
  p.base_url = "https://api.deepseek.com/anthropic";
  p.api_key = "sk-test";
  p.api_format = ApiFormat::kOpenaiChat;
  p.auth_style = AuthStyle::kXApiKey;
  p.is_full_url = true;
  p.model = "deepseek-chat";
  p.notes = "line one\nline \"two\"";
  p.created_at_ms = -1;
  p.sort_index = 18446744073709551615u;
  return p;
}

TEST(ModelProviderStore, GoldenFilesAndRoundTrip) {
  model_provider_store::Stored full;
  // The default record beside the full one pins how unset fields are written.
  full.providers = {full_provider(), ModelProviderConfig{}};
  full.current_id = "prov_1";
  // No provider in the list has the id prov_2, and the round trip must keep the entry as it is:
  // reading does not check that ids refer to something.
  full.current_by_agent = {{"codex", "prov_2"}, {"claude-code", "prov_1"}};
  full.proxy_enabled = true;
  // Port 0 must survive the round trip and not turn into the default 15721.
  full.proxy_port = 0;
  full.failover_enabled = true;
  const std::pair<model_provider_store::Stored, std::string> goldens[] = {
      {full, "model_provider_store.json"},
      {model_provider_store::Stored{}, "model_provider_store_empty.json"},
  };
  for (const auto& [stored, file] : goldens) {
    SCOPED_TRACE(file);
    const std::string golden = read_text(fixture("records/" + file));
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(write_model_provider_store(stored), golden);
    // Reads the golden text, not the text just written, so both directions are tied to the same
    // file.
    const auto back = read_model_provider_store(golden);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, stored);
  }
}

TEST(ModelProviderStore, ReadingTheFile) {
  // An empty error means the input must be read; syntax picks which of the two error codes goes
  // with a refusal.
  struct Case {
    const char* name;
    std::string input;
    std::string error;
    bool syntax = false;
  };
  // Columns count from 1 and point at where reading stopped. In {"proxyPort":65536} the number
  // fills columns 14 to 18, so the error names 18. The store has six fields, so in array form the
  // seventh element, at column 27, is already trailing text.
  const Case cases[] = {
      {"empty object", "{}", ""},
      {"empty array", "[]", ""},
      {"explicit port 0 stays 0", R"({"proxyPort":0})", ""},
      {"currentId null", R"({"currentId":null})", ""},
      {"later agent entry wins", R"({"currentByAgent":{"codex":"a","codex":"b"}})", ""},
      {"port over", R"({"proxyPort":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 18"},
      {"port negative", R"({"proxyPort":-1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 15"},
      {"port float", R"({"proxyPort":15721.0})",
       "invalid type: floating point `15721.0`, expected u16 at line 1 column 20"},
      {"providers null", R"({"providers":null})",
       "invalid type: null, expected a sequence at line 1 column 17"},
      {"one bad provider fails the file", R"({"providers":[{"id":"a"},{"name":null}]})",
       "invalid type: null, expected a string at line 1 column 37"},
      {"id twice", R"({"providers":[{"id":"a","id":"b"}]})",
       "duplicate field `id` at line 1 column 29"},
      {"seven elements", "[[],null,{},false,1,false,0]", "trailing characters at line 1 column 27",
       true},
  };
  std::vector<model_provider_store::Stored> read;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_model_provider_store(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      read.push_back(*got);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(got.error().code, c.syntax ? json::kSyntaxError : json::kDataError);
    }
  }
  // Stops before the indexing below if the count is off. A new accepted case shifts these indexes
  // unless it goes after the existing ones.
  ASSERT_EQ(read.size(), 5u);
  EXPECT_EQ(read[0], model_provider_store::Stored{});
  // A missing port takes the default 15721, whereas the explicit 0 in read[2] stays 0.
  EXPECT_EQ(read[0].proxy_port, 15721);
  EXPECT_EQ(read[1].proxy_port, 15721);
  EXPECT_EQ(read[2].proxy_port, 0);
  EXPECT_FALSE(read[3].current_id.has_value());
  // Keys repeated inside a map overwrite each other, while a repeated record field such as id is
  // an error.
  EXPECT_EQ(read[4].current_by_agent.at("codex"), "b");
}

TEST(ModelProviderConfigRecord, ReadingFromText) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
    bool syntax = false;
  };
  // Unknown keys are ignored, so baseURL leaves base_url empty. An enum may be its text or an
  // object with that text as the one key and null as its value; the text itself must match in
  // case, so "Anthropic" is refused.
  const Case cases[] = {
      {"empty object", "{}", ""},
      {"baseURL is another key", R"({"baseURL":"https://x"})", ""},
      {"model null", R"({"model":null})", ""},
      {"createdAtMs negative", R"({"createdAtMs":-1})", ""},
      {"two texts", R"(["a","claude-code"])", ""},
      {"enum object", R"({"apiFormat":{"openai_chat":null}})", ""},
      {"name null", R"({"name":null})",
       "invalid type: null, expected a string at line 1 column 12"},
      {"sortIndex negative", R"({"sortIndex":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 15"},
      {"createdAtMs float", R"({"createdAtMs":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 18"},
      {"Anthropic", R"({"apiFormat":"Anthropic"})",
       "unknown variant `Anthropic`, expected one of `anthropic`, `openai_chat`, "
       "`openai_responses` at line 1 column 24"},
      {"authStyle unknown", R"({"authStyle":"basic"})",
       "unknown variant `basic`, expected one of `auto`, `bearer`, `x-api-key` at line 1 column "
       "20"},
      {"thirteen elements", R"(["","","","","","anthropic","auto",false,null,null,0,0,1])",
       "trailing characters at line 1 column 56", true},
      {"not a record", "5",
       "invalid type: integer `5`, expected struct ModelProviderConfig at line 1 column 1"},
  };
  std::vector<ModelProviderConfig> read;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_model_provider_config(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      read.push_back(*got);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(got.error().code, c.syntax ? json::kSyntaxError : json::kDataError);
    }
  }
  ASSERT_EQ(read.size(), 6u);
  EXPECT_EQ(read[0], ModelProviderConfig{});
  EXPECT_EQ(read[0].api_format, ApiFormat::kAnthropic);
  EXPECT_EQ(read[0].auth_style, AuthStyle::kAuto);
  EXPECT_EQ(read[1].base_url, "");
  EXPECT_FALSE(read[2].model.has_value());
  EXPECT_EQ(read[3].created_at_ms, -1);
  EXPECT_EQ(read[4].id, "a");
  EXPECT_EQ(read[4].agent_id, "claude-code");
  EXPECT_EQ(read[4].name, "");
  EXPECT_EQ(read[5].api_format, ApiFormat::kOpenaiChat);
}

// These errors carry no line or column, because the source text is gone once the value has been
// parsed.
TEST(ModelProviderConfigRecord, ReadingFromAValue) {
  struct Case {
    const char* name;
    std::string args_text;
    std::string error;
  };
  const Case cases[] = {
      {"id twice keeps the last", R"({"id":"a","id":"b"})", ""},
      {"integer from the page", R"({"createdAtMs":5,"sortIndex":2})", ""},
      {"string", R"("p")", "invalid type: string \"p\", expected struct ModelProviderConfig"},
      {"thirteen elements", R"(["","","","","","anthropic","auto",false,null,null,0,0,1])",
       "invalid length 13, expected fewer elements in array"},
      {"enum with two keys", R"({"authStyle":{"auto":null,"bearer":null}})",
       "invalid value: map, expected map with a single key"},
      {"enum number", R"({"apiFormat":1})", "invalid type: integer `1`, expected string or map"},
  };
  std::vector<ModelProviderConfig> read;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing to a value merges the repeated id and keeps the last, so the duplicate field error
    // of the text reader cannot arise here.
    const auto value = json::parse_value(c.args_text);
    ASSERT_TRUE(value.ok());
    const auto got = model_provider_config_from_value(*value);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      read.push_back(*got);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
      // Thirteen elements are a data error on this route, but a syntax error when the same array
      // is read from text.
      EXPECT_EQ(got.error().code, json::kDataError);
    }
  }
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].id, "b");
  EXPECT_EQ(read[1].created_at_ms, 5);
  EXPECT_EQ(read[1].sort_index, 2u);
}

TEST(ModelProviderConfigRecord, CloneIsAnEqualIndependentCopy) {
  const ModelProviderConfig original = full_provider();
  ModelProviderConfig copy = clone_model_provider_config(original);
  EXPECT_EQ(copy, original);
  // Changes one optional and one plain string in the copy; storage shared with the original would
  // show up in the two checks below.
  copy.notes->append("!");
  copy.name.clear();
  EXPECT_EQ(original.notes, "line one\nline \"two\"");
  EXPECT_NE(original.name, "");
}

}  // namespace
}  // namespace quilltap::records
