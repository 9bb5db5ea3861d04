/*
 * Runs the translation of completions into Anthropic responses over the cases in a JSON file, each
 * expecting either an error message or a translated value.
 */
#include "proxy/answer_translation.hpp"

#include <gtest/gtest.h>

#include "proxy/translation_cases.hpp"

namespace quilltap::proxy {
namespace {

using json::Value;
using testing_cases::load_cases;
using testing_cases::name_of;

// ---- Answer translation -----------------------------------------------------------------------

TEST(AnswerTranslation, CaseFile) {
  const Value cases = load_cases("response_cases.json");
  // With no cases the loop would check nothing and still pass.
  ASSERT_FALSE(cases.empty());
  for (const Value& item : cases) {
    SCOPED_TRACE(name_of(item));
    auto result = openai_to_anthropic_response(item["completion"]);
    if (item.contains("error")) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, item["error"].get<std::string>());
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message;
    // Compact text is compared, so a failure prints both documents.
    EXPECT_EQ(json::write_compact(result.value()), json::write_compact(item["expected"]));
  }
}

}  // namespace
}  // namespace quilltap::proxy
