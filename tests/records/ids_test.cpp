/*
 * Checks the shape of newly made identifiers, the rule for which conversation ids may name a file,
 * and that repeated UUIDs differ.
 */
#include "records/ids.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quilltap::records {
namespace {

TEST(Ids, ShapesOfEveryIdentifier) {
  // In a version 4 UUID the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(new_uuid_v4(), uuid));
  struct Case {
    std::string id;
    const char* pattern;
  };
  const Case cases[] = {
      {new_conversation_id(), "conv_[0-9a-f]{8}"},
      {new_message_id(), "msg_[0-9a-f]{8}"},
      {new_command_id(), "cmd_[0-9a-f]{8}"},
      {new_device_id(), "qt_win_[0-9a-f]{8}"},
      {new_approval_id(),
       "apv_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"},
  };
  for (const auto& c : cases) {
    // `regex_match` must cover the whole id, so extra characters at either end fail.
    EXPECT_TRUE(std::regex_match(c.id, std::regex(c.pattern))) << c.id;
  }
}

TEST(Ids, ConversationIdsThatMayNameAFile) {
  EXPECT_TRUE(is_conversation_id(new_conversation_id()));
  struct Case {
    const char* id;
    bool valid;
  };
  // Accepted ids are `conv_` plus 1 to 32 lowercase hex digits; the row with 33 is refused.
  const Case cases[] = {
      {"conv_0123abcd", true},
      {"conv_f", true},
      {"conv_0123456789abcdef0123456789abcdef", true},
      {"conv_0123456789abcdef0123456789abcdef0", false},
      {"conv_", false},
      {"../models", false},
      {"conv_../models", false},
      {"conv_ab/cd", false},
      {"conv_ABCD", false},
      {"conv_abcg", false},
      {"conv_ab.json", false},
      {"conv_ab\ncd", false},
      {" conv_ab", false},
      {"msg_0123abcd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_conversation_id(c.id), c.valid) << c.id;
  }
  // The explicit length keeps the zero byte inside the view. Without it the text would end at
  // `conv_ab`, which is a valid id.
  EXPECT_FALSE(is_conversation_id(std::string_view("conv_ab\0cd", 10)));
}

TEST(Ids, AreDrawnFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    seen.insert(new_uuid_v4());
  }
  // The set drops duplicates, so a single repeat would lower the count.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace quilltap::records
