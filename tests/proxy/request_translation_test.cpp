/*
 * Checks the translation of Anthropic requests into the OpenAI chat form, together with the small
 * helpers around it. Most tests loop over JSON case files read through `load_cases`, so a new case
 * is a new entry in a file and needs no code here. Results are compared as compact JSON text, not
 * as parsed values. The last test keeps its own table in the code, since it covers an in-place
 * edit of an Anthropic request and not a translation.
 */
#include "proxy/request_translation.hpp"

#include <gtest/gtest.h>

#include "proxy/answer_translation.hpp"
#include "proxy/translation_cases.hpp"

namespace quilltap::proxy {
namespace {

using json::Value;
using testing_cases::load_cases;
using testing_cases::name_of;

// ---- Request translation ----------------------------------------------------------------------

TEST(RequestTranslation, CaseFile) {
  // `load_cases` hands back an empty array when the file does not parse, and the loop below would
  // then run zero times. The assertion keeps such a run from passing.
  const Value cases = load_cases("request_cases.json");
  ASSERT_FALSE(cases.empty());
  for (const Value& item : cases) {
    SCOPED_TRACE(name_of(item));
    // A case that leaves out `echo_reasoning` runs with the option off.
    const bool echo = item.value("echo_reasoning", false);
    auto result = anthropic_to_openai_request(item["body"], echo);
    // An error case pins the exact message and has no translated body, so the loop moves on before
    // the comparison with `expected`.
    if (item.contains("error")) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, item["error"].get<std::string>());
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message;
    // The serialized text is what the provider sees: compare it byte for byte.
    EXPECT_EQ(json::write_compact(result.value()), json::write_compact(item["expected"]));
  }
}

// ---- Helpers ----------------------------------------------------------------------------------

TEST(TranslationHelpers, CaseFile) {
  const Value cases = load_cases("helper_cases.json");
  // Here the file is one object with an array of cases per helper. This also stops the test after
  // a failed load, because the fallback value is an array and not an object.
  ASSERT_TRUE(cases.is_object());
  for (const Value& item : cases["normalize_tool_schema"]) {
    SCOPED_TRACE("normalize_tool_schema " + json::write_compact(item["schema"]));
    EXPECT_EQ(
        json::write_compact(normalize_tool_schema(item["schema"], item["top_level"].get<bool>())),
        json::write_compact(item["expected"]));
  }
  for (const Value& item : cases["strip_billing_header"]) {
    const std::string text = item["text"].get<std::string>();
    SCOPED_TRACE("strip_billing_header " + text);
    EXPECT_EQ(strip_billing_header(text), item["expected"].get<std::string>());
  }
  for (const Value& item : cases["needs_reasoning_content"]) {
    const std::string text = item["text"].get<std::string>();
    SCOPED_TRACE("needs_reasoning_content " + text);
    EXPECT_EQ(needs_reasoning_content(text), item["expected"].get<bool>());
  }
  for (const Value& item : cases["is_reasoning_model"]) {
    const std::string model = item["model"].get<std::string>();
    SCOPED_TRACE("is_reasoning_model " + model);
    EXPECT_EQ(is_reasoning_model(model), item["expected"].get<bool>());
  }
  for (const Value& item : cases["convert_usage"]) {
    SCOPED_TRACE("convert_usage " + json::write_compact(item["usage"]));
    // Both sides go through the same writer, so a difference in the written form of a number
    // counts as a mismatch too.
    EXPECT_EQ(json::write_compact(convert_usage(item["usage"])),
              json::write_compact(item["expected"]));
  }
  for (const Value& item : cases["is_count_tokens_path"]) {
    const std::string path = item["path"].get<std::string>();
    SCOPED_TRACE("is_count_tokens_path " + path);
    EXPECT_EQ(is_count_tokens_path(path), item["expected"].get<bool>());
  }
}

TEST(TranslationHelpers, CountTokensErrorIsAnAnthropicError) {
  EXPECT_EQ(json::write_compact(count_tokens_unsupported_error()),
            R"({"error":{"message":"count_tokens is not supported by openai_chat providers",)"
            R"("type":"not_found_error"},"type":"error"})");
}

TEST(AnthropicCleanUp, UnsignedThinkingIsFoundAndDropped) {
  // This check works on raw text, before any parsing. Whitespace and line breaks around the colon
  // must not hide an empty signature, the word inside a text value must not count as the key, and
  // text that ends right after the key must give false.
  EXPECT_TRUE(may_hold_unsigned_thinking(R"({"signature":""})"));
  EXPECT_TRUE(may_hold_unsigned_thinking("{\"signature\" :\n \"\"}"));
  EXPECT_FALSE(may_hold_unsigned_thinking(R"({"signature":"abc"})"));
  EXPECT_FALSE(may_hold_unsigned_thinking(R"({"text":"signature: \"\""})"));
  EXPECT_FALSE(may_hold_unsigned_thinking(R"({"signature")"));

  struct Row {
    // The `after` texts have their object keys in sorted order, since they are compared with the
    // writer's output and not with the request as typed.
    std::string name, request, after;  // after: "" when nothing changes
  };
  // The rows show when the top-level `thinking` setting goes too. In the second row both thinking
  // blocks are dropped and the last assistant turn then begins with text, so the setting is
  // removed. In the third the last turn still begins with a signed block, and in the fourth with a
  // redacted one, so it stays.
  const Row rows[] = {
      {"signed blocks stay",
       R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}]}]})",
       ""},
      {"missing or empty signature goes, thinking with it",
       R"({"thinking":{"type":"enabled"},"messages":[{"role":"user","content":"a"},{"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"thinking","thinking":"u","signature":""},{"type":"text","text":"x"}]}]})",
       R"({"messages":[{"content":"a","role":"user"},{"content":[{"text":"x","type":"text"}],"role":"assistant"}]})"},
      {"an earlier turn only: thinking stays on",
       R"({"thinking":{"type":"enabled"},"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":""},{"type":"text","text":"x"}]},{"role":"user","content":"b"},{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}]}]})",
       R"({"messages":[{"content":[{"text":"x","type":"text"}],"role":"assistant"},{"content":"b","role":"user"},{"content":[{"signature":"s","thinking":"t","type":"thinking"}],"role":"assistant"}],"thinking":{"type":"enabled"}})"},
      {"redacted thinking keeps the turn opened",
       R"({"thinking":{"type":"enabled"},"messages":[{"role":"assistant","content":[{"type":"redacted_thinking","data":"d"},{"type":"thinking","thinking":"t","signature":""}]}]})",
       R"({"messages":[{"content":[{"data":"d","type":"redacted_thinking"}],"role":"assistant"}],"thinking":{"type":"enabled"}})"},
      {"no messages", R"({"signature":""})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = json::parse_value(row.request);
    ASSERT_TRUE(request.ok());
    // The return value reports whether the request was changed, which must agree with the row
    // having an `after` text.
    EXPECT_EQ(drop_unsigned_thinking(*request), !row.after.empty());
    // The call edits the request in place, so an unchanged row is compared with a fresh parse of
    // its own text; comparing with `*request` itself would prove nothing.
    EXPECT_EQ(json::write_compact(*request),
              row.after.empty() ? json::write_compact(*json::parse_value(row.request)) : row.after);
  }
}

}  // namespace
}  // namespace quilltap::proxy
