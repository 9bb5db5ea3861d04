/*
 * Checks how query strings and JSON bodies become request records. The query parsers keep values
 * as optional text and fail on a repeated key; parse_flag, parse_limit and include_archived_flag
 * then give that text its meaning, so a malformed number reads as no limit instead of failing the
 * parse. Bodies go through json::read_text, which takes an object or an array in field order and
 * tells syntax errors from data errors.
 */
#include "records/lan_requests.hpp"

#include <gtest/gtest.h>

#include "http/query.hpp"

namespace quilltap::records {
namespace {

TEST(LanQueries, FolderQueryAndHandlerReadings) {
  auto none = parse_folder_query(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->path || none->limit || none->cursor || none->hidden);

  // Percent escapes and plus signs are decoded before the value is read: "+20" arrives as " 20"
  // and is trimmed, while "%2B20" arrives as "+20", whose sign is accepted. Both give 20. One past
  // UINT64_MAX gives no limit; it neither wraps nor clamps.
  struct Case {
    const char* query;
    bool hidden;
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {"hidden=%20yes%20", true, std::nullopt},
      {"hidden=Yes", false, std::nullopt},
      {"hidden=TRUE", true, std::nullopt},
      {"hidden=True&limit=%2B20", true, 20},
      {"limit=+20", false, 20},
      {"limit=%2D1", false, std::nullopt},
      {"limit=abc", false, std::nullopt},
      {"limit=", false, std::nullopt},
      {"limit=1%202", false, std::nullopt},
      {"limit=18446744073709551615", false, UINT64_MAX},
      {"limit=18446744073709551616", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = parse_folder_query(c.query);
    ASSERT_TRUE(q.ok()) << c.query;
    EXPECT_EQ(parse_flag(q->hidden), c.hidden) << c.query;
    EXPECT_EQ(parse_limit(q->limit), c.limit) << c.query;
  }
  auto twice = parse_folder_query("path=a&path=b");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message, "Failed to deserialize query string: duplicate field `path`");
}

TEST(LanQueries, IncludeArchivedIsExact) {
  // Unlike the hidden flag, this one is neither trimmed nor case-folded: "+true" decodes to "
  // true" and counts as false.
  struct Case {
    std::optional<std::string_view> query;
    bool expected;
  } cases[] = {{"includeArchived=true", true},  {"includeArchived=1", true},
               {"includeArchived=yes", true},   {"includeArchived=True", false},
               {"includeArchived=TRUE", false}, {"includeArchived=+true", false},
               {"includeArchived", false},      {std::nullopt, false}};
  for (const auto& c : cases) {
    auto q = parse_list_conversations_query(c.query);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(include_archived_flag(q->include_archived), c.expected) << c.query.value_or("-");
  }
  // The value 1 is accepted above, so the failure here comes from the repeated key alone.
  EXPECT_FALSE(parse_list_conversations_query("includeArchived=1&includeArchived=1").ok());
}

TEST(LanBodies, ArrayFormsAndDefaults) {
  auto pair = json::read_text<PairBody>("{}");
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->code, "");
  EXPECT_FALSE(pair->device_name);
  EXPECT_TRUE(json::read_text<PairBody>("[]").ok());
  EXPECT_FALSE(json::read_text<PairBody>(R"({"code":null})").ok());

  // Array elements fill the fields in order, and the missing third one leaves the optional
  // provider_id unset.
  auto model = json::read_text<SetModelBody>(R"(["codex","deepseek-chat"])");
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(model->agent_id, "codex");
  EXPECT_EQ(model->model_id, "deepseek-chat");
  EXPECT_FALSE(model->provider_id);

  auto workdir = json::read_text<SetWorkdirBody>(R"({"agentId":"codex","path":null})");
  ASSERT_TRUE(workdir.ok());
  EXPECT_FALSE(workdir->path);

  auto patch = json::read_text<PatchConversationBody>(R"({"archived":null,"pinned":true})");
  ASSERT_TRUE(patch.ok());
  EXPECT_FALSE(patch->archived);
  EXPECT_EQ(patch->pinned, true);
  EXPECT_TRUE(json::read_text<CreateConversationBody>("[]").ok());
  EXPECT_TRUE(json::read_text<PatchConversationBody>("[]").ok());

  // ApprovalModeBody has one required field. An empty array lacks it, which is a data error; a
  // second element is left over once the record is complete, which is a syntax error.
  struct Case {
    const char* text;
    const char* code;  // json::kSyntaxError (400) or json::kDataError (422)
  } refusals[] = {
      {R"({"mode":"safe","mode":"auto"})", "json_data"},
      {R"({})", "json_data"},
      {R"({"mode":null})", "json_data"},
      {R"([])", "json_data"},
      {R"(["a","b"])", "json_syntax"},
  };
  for (const auto& c : refusals) {
    auto r = json::read_text<ApprovalModeBody>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().code, c.code) << c.text << ": " << r.error().message;
  }
  // The mode stays plain text at this stage, so reading the body does not check its spelling or
  // case.
  auto mode = json::read_text<ApprovalModeBody>(R"({"mode":"SAFE"})");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode->mode, "SAFE");
  auto text = json::read_text<MessageBody>(R"("hello")");
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().message.find("struct MessageBody"), std::string::npos);
}

}  // namespace
}  // namespace quilltap::records
