/*
 * Checks the one-pass chunk reader in two ways: field by field on a full chunk and a few odd ones,
 * then against the value path over a table of payloads. The first test passes one ChunkFields
 * through all its calls, so it also shows that nothing is left over from the chunk before.
 */
#include "proxy/chunk_fields.hpp"

#include <gtest/gtest.h>

#include "fuzz/chunk_fields_check.hpp"

namespace quilltap::proxy {
namespace {

// What the one-pass reader takes from a chunk, for the shapes providers send and the odd ones a
// lookup in the value treats in its own way.
TEST(ReadChunk, FieldsOfTheUsualShapes) {
  // The second choice has content of its own, which must not replace or extend the "hi\n" of the
  // first.
  const std::string payload =
      R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"content":"hi\n","reasoning_content":"r",)"
      R"("tool_calls":[{"index":2,"id":"t","function":{"name":"f","arguments":"{\"a\":1}"}}]},)"
      R"("finish_reason":"stop"},{"delta":{"content":"second choice"}}],"usage":{"prompt_tokens":3}})";
  ChunkFields chunk;
  ASSERT_EQ(read_chunk(payload, true, chunk), ChunkRead::kRead);
  EXPECT_EQ(chunk.id.value, "c1");
  EXPECT_EQ(chunk.model.value, "m");
  EXPECT_TRUE(chunk.has_choice);
  // The delta has reasoning_content but no reasoning key, and the two are tracked apart.
  EXPECT_FALSE(chunk.has_reasoning);
  EXPECT_EQ(chunk.content.value, "hi\n");
  EXPECT_EQ(chunk.reasoning_content.value, "r");
  ASSERT_EQ(chunk.call_count, 1u);
  // The index is the number given in the chunk, not the position: the first stored call has index
  // 2.
  EXPECT_EQ(chunk.calls[0].index, 2u);
  EXPECT_EQ(chunk.calls[0].id.value, "t");
  EXPECT_EQ(chunk.calls[0].name.value, "f");
  EXPECT_EQ(chunk.calls[0].arguments.value, "{\"a\":1}");
  ASSERT_TRUE(chunk.finish_reason);
  EXPECT_EQ(*chunk.finish_reason, "stop");
  ASSERT_TRUE(chunk.usage);
  EXPECT_EQ(json::write_compact(*chunk.usage), R"({"prompt_tokens":3})");

  // Without want_names the id and model are only checked; a reused chunk starts cleared.
  ASSERT_EQ(read_chunk(R"({"id":"c2","model":"m2","choices":[]})", false, chunk), ChunkRead::kRead);
  EXPECT_FALSE(chunk.id.has);
  EXPECT_FALSE(chunk.model.has);
  // An empty choices array counts as having no choice.
  EXPECT_FALSE(chunk.has_choice);
  EXPECT_EQ(chunk.call_count, 0u);
  EXPECT_FALSE(chunk.usage);

  // Choices given as an object is well-formed JSON and is reported as kUnusual, apart from
  // kInvalid. A top-level array, a cut-off text and text after the closing brace are kInvalid,
  // while an empty object reads normally.
  const std::pair<const char*, ChunkRead> results[] = {
      {R"({"choices":{"0":{"delta":{"content":"x"}}}})", ChunkRead::kUnusual},
      {R"([1,2])", ChunkRead::kInvalid},
      {R"({"choices":[)", ChunkRead::kInvalid},
      {R"({"a":1} x)", ChunkRead::kInvalid},
      {R"({})", ChunkRead::kRead},
  };
  for (const auto& [text, result] : results) {
    EXPECT_EQ(read_chunk(text, true, chunk), result) << text;
  }
}

// The one-pass reader and the value path agree on every field the translation uses.
TEST(ReadChunk, AgreesWithTheValuePath) {
  // The payloads cover repeated keys, nulls, values of the wrong type, negative, fractional and
  // textual indexes, escapes and outer white space, where two readers could most easily differ.
  const char* const payloads[] = {
      R"({"id":"a","model":"b","choices":[{"delta":{"content":"x"}}]})",
      R"({"choices":[{"delta":{"content":"x","content":"y"}}]})",
      R"({"choices":[{"delta":{"content":"x"}}],"choices":[{"delta":{}}]})",
      R"({"choices":[{"delta":{"content":1}}]})",
      R"({"choices":[{"delta":{"content":null,"reasoning":null}}]})",
      R"({"choices":[{"delta":{"reasoning":"a","reasoning_content":"b"}}]})",
      R"({"choices":[{"delta":"text"}]})",
      R"({"choices":[7]})",
      R"({"choices":[]})",
      R"({"choices":null,"usage":null,"error":null})",
      R"({"error":{"message":"boom"}})",
      R"({"error":"plain"})",
      R"({"choices":[{"finish_reason":null},{"finish_reason":"stop"}]})",
      R"({"choices":[{"delta":{"tool_calls":[1,{"index":-1},{"index":1.5},{"index":"2"}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"name":"a"},"function":{}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":{"0":{"index":1}}}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"id":"x","id":5}]}}]})",
      R"({"choices":[{"delta":{"content":"\u00e9\ud83d\ude00\n\"q\""}}]})",
      R"({"id":"\u0041","model":["not text"]})",
      R"( {"usage":{"prompt_tokens":1}} )",
      R"({"usage":[1]})",
  };
  for (const char* payload : payloads) {
    // Both settings run, because the id and model are handled differently when names are not
    // wanted.
    for (const bool want_names : {true, false}) {
      EXPECT_EQ(fuzz_support::check_chunk_readers(payload, want_names), "") << payload;
    }
  }
}

}  // namespace
}  // namespace quilltap::proxy
