/*
 * Pins the JSON forms of a conversation record: the indented file, the index, the compact text,
 * the summaries and the two value forms. One deliberately awkward conversation goes through every
 * writer and is compared with fixture files, and the file form is also parsed back. The reading
 * tests then use a table of accepted and refused texts, with the error message that each refused
 * text gives, and check which defaults short inputs leave in place.
 */
#include "records/conversation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::records {
namespace {

using testing_support::fixture;
using testing_support::read_text;

// Nulls, booleans, escapes (quote, backslash, tab, other controls), Chinese, a slash and DEL.
Conversation rich_conversation() {
  Conversation c;
  c.id = "conv_1a2b3c4d";
  c.agent_id = "claude-code";
  c.title = "修复 \"login\" 页面";
  c.title_source = "auto";
  c.created_at_ms = 1767605400900;
  // The largest unsigned 64-bit value, 2^64 - 1. It would not survive a detour through a signed
  // integer or a double, so it shows that times keep their full range.
  c.updated_at_ms = 18446744073709551615u;
  c.archived = true;
  c.is_pinned = false;
  c.model_override = "claude-sonnet-4";
  c.model_provider_override = std::nullopt;
  c.workdir_override = "C:\\Users\\lin\\src/app";
  c.approval_mode = "askAll";
  c.latest_command_id = std::nullopt;
  // The second entry has no value in its fourth field and a time of 0, so the fixtures cover both
  // a null inside a message and a zero that must still be written.
  c.messages = {
      TranscriptEntry{"msg_00000001", "user", "line1\nline2\ttab \x01\x1f\x7f /", "desktop",
                      "cmd_aaaaaaaa", 1767605401000},
      TranscriptEntry{"msg_00000002", "system", "上次执行被中断", std::nullopt, "cmd_aaaaaaaa", 0},
  };
  return c;
}

TEST(ConversationRecord, RichConversationInEveryForm) {
  const Conversation c = rich_conversation();
  EXPECT_EQ(write_conversation_file(c), read_text(fixture("conversations/rich-file.json")));
  EXPECT_EQ(write_conversation_index({conversation_summary(c)}),
            read_text(fixture("conversations/rich-index.json")));
  EXPECT_EQ(serialize_conversation_json(c), read_text(fixture("conversations/rich-compact.json")));
  std::string summaries;
  // The writer puts its text into a string supplied by the caller. Passing the same summary twice
  // shows how two entries are joined.
  write_conversation_summaries({conversation_summary(c), conversation_summary(c)}, summaries);
  EXPECT_EQ(summaries, read_text(fixture("conversations/rich-summaries.json")));
  EXPECT_EQ(json::write_compact(conversation_to_value(c)),
            read_text(fixture("conversations/rich-value.json")));
  EXPECT_EQ(json::write_compact(conversation_summary_value(conversation_summary(c))),
            read_text(fixture("conversations/rich-summary-value.json")));

  // The file reads back to the same conversation.
  auto back = parse_conversation(read_text(fixture("conversations/rich-file.json")));
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Comparing whole records shows that the file form loses nothing, including control characters,
  // empty optionals and the largest time.
  EXPECT_EQ(*back, c);
}

TEST(ConversationRecord, EmptyConversationFileAndSummary) {
  Conversation c;
  c.id = "conv_00000000";
  c.agent_id = "pi";
  const std::string file = write_conversation_file(c);
  // An empty message list stays on one line as `[]`, and the file ends at the closing brace with
  // no newline after it.
  EXPECT_NE(file.find("\n  \"messages\": []\n}"), std::string::npos) << file;
  EXPECT_EQ(file.back(), '}');
  // A summary carries the number of messages in place of the messages themselves; the rich
  // conversation has two.
  EXPECT_EQ(conversation_summary(rich_conversation()).message_count, 2u);
  // The closing quote in the search text ties the match to a key or value that ends in "messages",
  // so a key for the count that merely starts with "message" does not trip it.
  EXPECT_EQ(
      json::write_compact(conversation_summary_value(conversation_summary(c))).find("messages\""),
      std::string::npos);
}

struct ReadCase {
  std::string name;
  std::string text;
  std::string error;  // the message before its position; empty: reads
};

TEST(ConversationRecord, ReadingTable) {
  // Holds id, agentId and both times without the braces, so a row can add its own keys before
  // closing the object.
  const std::string base = R"("id":"conv_1","agentId":"pi","createdAtMs":1,"updatedAtMs":2)";
  const std::string msg = R"({"id":"m","role":"user","text":"t","createdAtMs":3})";
  // Optional fields differ on null: `title` takes it, while `messages` and `archived` may be left
  // out but not be null. Unknown keys are skipped even when repeated, but a known key may appear
  // only once. Times must be written as whole numbers, so `1.0` and `1e3` are refused although
  // their values are whole. In the array form six positions are enough, because the sixth is the
  // last required field. A message needs all six of its positions, since its required time comes
  // last.
  const std::vector<ReadCase> cases = {
      {"only required", "{" + base + "}", ""},
      {"messages null", "{" + base + R"(,"messages":null})",
       "invalid type: null, expected a sequence"},
      {"archived null", "{" + base + R"(,"archived":null})",
       "invalid type: null, expected a boolean"},
      {"title null", "{" + base + R"(,"title":null})", ""},
      {"unknown key skipped", "{" + base + R"(,"pinned":true,"pinned":[1,{"a":null}]})", ""},
      {"repeated key", "{" + base + R"(,"title":"a","title":"a"})", "duplicate field `title`"},
      {"missing agentId", R"({"id":"c","createdAtMs":1,"updatedAtMs":2})",
       "missing field `agentId`"},
      {"negative time", R"({"id":"c","agentId":"a","createdAtMs":-1,"updatedAtMs":2})",
       "invalid value: integer `-1`, expected u64"},
      {"fractional time", R"({"id":"c","agentId":"a","createdAtMs":1.0,"updatedAtMs":2})",
       "invalid type: floating point `1.0`, expected u64"},
      {"exponent time", R"({"id":"c","agentId":"a","createdAtMs":1e3,"updatedAtMs":2})",
       "invalid type: floating point `1000.0`, expected u64"},
      {"largest time",
       R"({"id":"c","agentId":"a","createdAtMs":18446744073709551615,"updatedAtMs":0})", ""},
      {"time as string", R"({"id":"c","agentId":"a","createdAtMs":"1","updatedAtMs":2})",
       "invalid type: string \"1\", expected u64"},
      {"message without createdAtMs",
       "{" + base + R"(,"messages":[{"id":"m","role":"user","text":"t"}]})",
       "missing field `createdAtMs`"},
      {"any role and mode",
       "{" + base +
           R"(,"approvalMode":"ASKALL","messages":[{"id":"m","role":"robot","text":"t","createdAtMs":3}]})",
       ""},
      {"trailing whitespace", "{" + base + "} \t\r\n", ""},
      {"trailing value", "{" + base + "} x", "trailing characters"},
      {"not an object", "\"conv\"", "invalid type: string \"conv\", expected struct Conversation"},
      {"six positions", R"(["c","a","t",null,1,2])", ""},
      {"five positions", R"(["c","a","t",null,1])",
       "invalid length 5, expected struct Conversation with 14 elements"},
      {"fourteen positions",
       R"(["c","a",null,null,1,2,false,false,null,null,null,null,null,[["m","user","t",null,null,3]]])",
       ""},
      {"fifteen positions", R"(["c","a",null,null,1,2,false,false,null,null,null,null,null,[],1])",
       "trailing characters"},
      {"message of five positions", "{" + base + R"(,"messages":[["m","user","t",null,null]]})",
       "invalid length 5, expected struct TranscriptEntry with 6 elements"},
      {"message as " + msg, "{" + base + ",\"messages\":[" + msg + "]}", ""},
  };
  for (const auto& c : cases) {
    auto read = parse_conversation(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << c.name << ": " << (read.ok() ? "" : read.error().message);
    } else {
      ASSERT_FALSE(read.ok()) << c.name;
      // The position's counting is the reader's; the message before it is the contract.
      const std::string& message = read.error().message;
      // If the message had no position, `find` would return npos and `substr` would keep the whole
      // text; the check after this one then reports the absence.
      EXPECT_EQ(message.substr(0, message.find(" at line ")), c.error) << c.name;
      EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
    }
  }
}

TEST(ConversationRecord, DefaultsOfShortForms) {
  // `pinned` is not the name of a known field, so it is skipped and must not set `is_pinned`,
  // which stays at its default in the expected record.
  auto only = parse_conversation(
      R"({"id":"c","agentId":"a","createdAtMs":1,"updatedAtMs":2,"pinned":true})");
  ASSERT_TRUE(only.ok());
  Conversation expected;
  expected.id = "c";
  expected.agent_id = "a";
  expected.created_at_ms = 1;
  expected.updated_at_ms = 2;
  EXPECT_EQ(*only, expected);

  // The positions are id, agentId, title, title source and the two times. The null title source
  // equals its default, so the title is the only difference from the record above.
  auto six = parse_conversation(R"(["c","a","t",null,1,2])");
  ASSERT_TRUE(six.ok());
  expected.title = "t";
  EXPECT_EQ(*six, expected);
}

}  // namespace
}  // namespace quilltap::records
