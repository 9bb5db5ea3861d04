/*
 * Checks how provider entries for four agents are read from JSON arguments and how the provider
 * views are written back as JSON. One table pins which shapes are accepted and the exact error
 * text for the others. A second test looks at the values and defaults that a successful read
 * produces. The last compares the full text of each view, so key order, omitted keys and the fixed
 * option rows are all part of what is checked.
 */
#include "records/agent_providers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quilltap::records {
namespace {

using json::Value;

// Builds the argument value as the desktop shell hands it over (from literal text).
Value arg(const char* text) { return Value::parse(text); }

// `read` is a closure that runs only when the loop calls it, and it drops the entry it read. This
// lets four readers with different result types share one table.
struct ArgCase {
  std::string name;
  std::function<Result<void>()> read;
  std::string error;  // empty: reads
};

// Wraps a typed reader so that only success or the error is left. The closure keeps the `text`
// pointer and does not copy the characters, so the text has to outlive it; string literals do.
template <typename T>
std::function<Result<void>()> reader(Result<T> (*read)(const Value&), const char* text) {
  return [read, text]() -> Result<void> {
    auto r = read(arg(text));
    if (!r.ok()) {
      // The error is passed on as it is, since the table compares its message word for word.
      return r.error();
    }
    return {};
  };
}

TEST(ProviderEntries, ArgumentTable) {
  // Short names for the four read functions, which keep the table rows readable.
  const auto claude = read_claude_provider_entry;
  const auto codex = read_codex_provider_entry;
  const auto opencode = read_opencode_provider_entry;
  const auto pi = read_pi_provider_entry;
  // Entries can be given as objects or as arrays read by position. A short array is accepted when
  // the positions left out have defaults, so `["id","name"]` reads for codex, while opencode needs
  // both id and name and refuses `["a"]`. One element too many is an error that gives the full
  // length: seven positions are known for codex, and eight elements give "invalid length 8". Null
  // is refused for a text field, although the same field may be left out.
  const std::vector<ArgCase> cases = {
      {"claude empty object", reader(claude, "{}"), ""},
      {"claude baseUrl is undeclared", reader(claude, R"({"baseUrl":"http://x"})"), ""},
      {"claude not a record", reader(claude, "5"),
       "invalid type: integer `5`, expected struct ClaudeProviderEntry"},
      {"claude null text", reader(claude, R"({"apiKey":null})"),
       "invalid type: null, expected a string"},
      {"tier without tier", reader(claude, R"({"tiers":[{"model":"m"}]})"), "missing field `tier`"},
      {"tier as short array", reader(claude, R"({"tiers":[["opus"]]})"), ""},
      {"tier as empty array", reader(claude, R"({"tiers":[[]]})"),
       "invalid length 0, expected struct ClaudeTierEntry with 3 elements"},
      {"tier not a record", reader(claude, R"({"tiers":["opus"]})"),
       "invalid type: string \"opus\", expected struct ClaudeTierEntry"},
      {"empty tiers list", reader(claude, R"({"tiers":[]})"), ""},
      {"claude long array", reader(claude, R"(["","","",[],[],1])"),
       "invalid length 6, expected fewer elements in array"},
      {"codex empty object", reader(codex, "{}"), ""},
      {"codex model null", reader(codex, R"({"model":null})"),
       "invalid type: null, expected a string"},
      {"codex active as text", reader(codex, R"({"active":"true"})"),
       "invalid type: string \"true\", expected a boolean"},
      {"codex array", reader(codex, R"(["id","name"])"), ""},
      {"codex long array", reader(codex, R"(["","","","","","",false,1])"),
       "invalid length 8, expected fewer elements in array"},
      {"opencode id and name", reader(opencode, R"({"id":"a","name":"A"})"), ""},
      {"opencode neither id nor name", reader(opencode, "{}"), "missing field `id`"},
      {"opencode without name", reader(opencode, R"({"id":"a"})"), "missing field `name`"},
      {"opencode headers null", reader(opencode, R"({"id":"a","name":"A","headers":null})"),
       "invalid type: null, expected a map"},
      {"opencode headers any values",
       reader(opencode, R"({"id":"a","name":"A","headers":{"X":1,"Y":[null]}})"), ""},
      {"opencode models not a list", reader(opencode, R"({"id":"a","name":"A","models":{}})"),
       "invalid type: map, expected a sequence"},
      {"opencode model not a record", reader(opencode, R"({"id":"a","name":"A","models":[1]})"),
       "invalid type: integer `1`, expected struct OpenCodeModelEntry"},
      {"opencode model without id",
       reader(opencode, R"({"id":"a","name":"A","models":[{"name":"n"}]})"), "missing field `id`"},
      {"opencode model empty array", reader(opencode, R"({"id":"a","name":"A","models":[[]]})"),
       "invalid length 0, expected struct OpenCodeModelEntry with 2 elements"},
      {"opencode two texts", reader(opencode, R"(["a","A"])"), ""},
      {"opencode one text", reader(opencode, R"(["a"])"),
       "invalid length 1, expected struct OpenCodeProviderEntry with 7 elements"},
      {"opencode not a record", reader(opencode, "true"),
       "invalid type: boolean `true`, expected struct OpenCodeProviderEntry"},
      {"pi empty object", reader(pi, "{}"), ""},
      {"pi empty array", reader(pi, "[]"), ""},
      {"pi isDefault as text", reader(pi, R"({"isDefault":"true"})"),
       "invalid type: string \"true\", expected a boolean"},
      {"pi model not a record", reader(pi, R"({"models":["m"]})"),
       "invalid type: string \"m\", expected struct PiModelEntry"},
      {"pi model empty array", reader(pi, R"({"models":[[]]})"),
       "invalid length 0, expected struct PiModelEntry with 2 elements"},
      {"pi long array", reader(pi, R"(["","","","","",[],false,1])"),
       "invalid length 8, expected fewer elements in array"},
      {"pi not a record", reader(pi, R"("x")"),
       "invalid type: string \"x\", expected struct PiProviderEntry"},
  };
  for (const auto& c : cases) {
    auto r = c.read();
    if (c.error.empty()) {
      // A row that should read is checked with EXPECT, so the rows after it still run. `error()`
      // is touched only when the read has failed.
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message);
    } else {
      // This has to be fatal, because the next line takes the error out of the result.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

TEST(ProviderEntries, ReadValuesAndDefaults) {
  // `baseUrl` is not a key this reader knows, so it is skipped and `base_url` stays empty. The
  // tier array holds one element, which fills the first field and leaves the other two empty.
  auto claude = read_claude_provider_entry(arg(R"({"baseUrl":"x","tiers":[["opus"]]})"));
  ASSERT_TRUE(claude.ok());
  EXPECT_EQ(claude->base_url, "");
  ASSERT_EQ(claude->tiers.size(), 1u);
  EXPECT_EQ(claude->tiers[0], (ClaudeTierEntry{"opus", "", ""}));

  auto pi = read_pi_provider_entry(arg("{}"));
  ASSERT_TRUE(pi.ok());
  // An empty object must read as exactly the default entry.
  EXPECT_EQ(*pi, PiProviderEntry{});

  // The two positions fill id and name in that order, and the remaining fields keep their
  // defaults.
  auto opencode = read_opencode_provider_entry(arg(R"(["a","A"])"));
  ASSERT_TRUE(opencode.ok());
  EXPECT_EQ(opencode->id, "a");
  EXPECT_EQ(opencode->name, "A");
  EXPECT_TRUE(opencode->headers.empty());
  EXPECT_TRUE(opencode->models.empty());
}

TEST(ProviderEntries, ViewsAreWrittenCompactWithTheirFixedRows) {
  // No provider is configured here, yet the object is still written in full, with empty texts and
  // empty `tiers` and `otherKeys` lists. Leaving out an empty field would change this text.
  ClaudeProviderView claude{"/h/.claude/settings.json", false, false, {}};
  EXPECT_EQ(write_claude_provider_view(claude),
            R"({"configFile":"/h/.claude/settings.json","exists":false,"configured":false,)"
            R"("provider":{"name":"","baseURL":"","apiKey":"","tiers":[],"otherKeys":[]}})");

  // The option rows come from `codex_wire_apis`, so the expected text also pins their values,
  // labels and order. The opencode and pi views below do the same with their own lists.
  CodexProviderView codex{
      "c.toml", true, "", {{"ds", "DS", "https://x", "chat", "k", "", false}}, codex_wire_apis()};
  EXPECT_EQ(write_codex_provider_view(codex),
            R"({"configFile":"c.toml","exists":true,"activeId":"","providers":[{"id":"ds",)"
            R"("name":"DS","baseURL":"https://x","wireApi":"chat","apiKey":"k","model":"",)"
            R"("active":false}],"wireApis":[{"value":"responses","label":"Responses"},)"
            R"({"value":"chat","label":"Chat Completions"}]})");

  // The headers are given with X-B first and come out sorted, X-A before X-B. The nested object
  // under X-A must pass through unchanged, since a header may hold any JSON value.
  auto with_headers = read_opencode_provider_entry(arg(
      R"({"id":"b","name":"B","headers":{"X-B":"2","X-A":{"k":[1]}},"models":[{"id":"m1"},{"id":"m2","name":"M2"}]})"));
  ASSERT_TRUE(with_headers.ok());
  // Shows which empty fields are left out: no `headers` key when the map is empty and no `name`
  // key on a model without a name. Empty `npm`, `baseURL` and `apiKey` are still written.
  OpenCodeProviderEntry bare{"a", "A", "", "", "", {}, {{"m", ""}}};
  // The providers are written in the order they have here, and `with_headers` goes from the reader
  // into the writer unchanged.
  OpenCodeProviderView opencode{"o.json", true, {bare, *with_headers}, opencode_npm_packages()};
  EXPECT_EQ(
      write_opencode_provider_view(opencode),
      R"({"configFile":"o.json","exists":true,"providers":[)"
      R"({"id":"a","name":"A","npm":"","baseURL":"","apiKey":"","models":[{"id":"m"}]},)"
      R"({"id":"b","name":"B","npm":"","baseURL":"","apiKey":"","headers":{"X-A":{"k":[1]},"X-B":"2"},)"
      R"("models":[{"id":"m1"},{"id":"m2","name":"M2"}]}],"npmPackages":[)"
      R"({"value":"@ai-sdk/openai-compatible","label":"OpenAI 兼容"},)"
      R"({"value":"@ai-sdk/openai","label":"OpenAI Responses"},)"
      R"({"value":"@ai-sdk/anthropic","label":"Anthropic"},)"
      R"({"value":"@ai-sdk/google","label":"Google"},)"
      R"({"value":"@ai-sdk/amazon-bedrock","label":"Amazon Bedrock"}]})");

  // Unlike the opencode view, this one writes a model's empty name as `"name":""`. The two formats
  // differ on purpose in the expected texts, so a shared model writer would break one of them.
  PiProviderView pi{"m.json", false,
                    "s.json", "",
                    "",       {{"p", "P", "u", "k", "openai-completions", {{"m", ""}}, false}},
                    pi_apis()};
  EXPECT_EQ(write_pi_provider_view(pi),
            R"({"configFile":"m.json","exists":false,"settingsFile":"s.json","defaultProvider":"",)"
            R"("defaultModel":"","providers":[{"id":"p","name":"P","baseURL":"u","apiKey":"k",)"
            R"("api":"openai-completions","models":[{"id":"m","name":""}],"isDefault":false}],)"
            R"("apis":[{"value":"anthropic-messages","label":"Anthropic Messages"},)"
            R"({"value":"openai-completions","label":"OpenAI Completions"},)"
            R"({"value":"openai-responses","label":"OpenAI Responses"}]})");
}

}  // namespace
}  // namespace quilltap::records
