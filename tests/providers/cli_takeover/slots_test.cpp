#include "providers/cli_takeover/slots.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace quilltap::providers::cli_takeover {
namespace {

CliFile slot_json_file(std::string_view text) {
  CliFile file;
  file.name = "settings.json";
  file.json = json::parse_value(text).value();
  file.bytes = std::string(text);
  return file;
}

CliFile slot_toml_file(std::string text) {
  CliFile file;
  file.name = "config.toml";
  file.is_toml = true;
  file.doc.emplace(toml::Document::parse(text).value());
  file.bytes = std::move(text);
  return file;
}

struct SlotCase {
  const char* name;
  bool toml;
  const char* text;
  Key key;
  bool present;
  bool keepable;
  const char* value;  // JSON text of the slot's value when present and keepable
};

void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class SlotCases : public ::testing::TestWithParam<SlotCase> {};

TEST_P(SlotCases, ReadsWhatTheKeyHolds) {
  const SlotCase& c = GetParam();
  const CliFile file = c.toml ? slot_toml_file(c.text) : slot_json_file(c.text);
  const Slot slot = slot_of(file, c.key);
  EXPECT_EQ(slot.present, c.present);
  EXPECT_EQ(slot.keepable, c.keepable);
  if (c.present && c.keepable) {
    EXPECT_EQ(slot.value, json::parse_value(c.value).value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Slots, SlotCases,
    ::testing::Values(
        SlotCase{"json_nested", false, R"({"env":{"A":"x"}})", {"env", "A"}, true, true, R"("x")"},
        SlotCase{
            "json_object", false, R"({"p":{"q":{"r":1}}})", {"p", "q"}, true, true, R"({"r":1})"},
        SlotCase{"json_absent", false, R"({"env":{}})", {"env", "A"}, false, true, ""},
        SlotCase{"json_through_a_string", false, R"({"env":"x"})", {"env", "A"}, false, true, ""},
        SlotCase{"toml_string",
                 true,
                 "model_provider = \"quilltap\"\n",
                 {"model_provider"},
                 true,
                 true,
                 R"("quilltap")"},
        SlotCase{"toml_table_of_strings",
                 true,
                 "[model_providers.q]\nname = \"N\"\nbase_url = \"u\"\n",
                 {"model_providers", "q"},
                 true,
                 true,
                 R"({"name":"N","base_url":"u"})"},
        SlotCase{"toml_table_with_a_number",
                 true,
                 "[model_providers.q]\nname = \"N\"\nport = 1\n",
                 {"model_providers", "q"},
                 true,
                 false,
                 ""},
        SlotCase{"toml_number", true, "model_provider = 3\n", {"model_provider"}, true, false, ""},
        SlotCase{"toml_absent", true, "", {"model_provider"}, false, true, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TakeoverSlots, PutChangesOnlyWhatDiffers) {
  CliFile file = slot_json_file(R"({"env":{"A":"x"},"other":1})");
  ASSERT_TRUE(put(file, {"env", "A"}, json::Value("x")));
  EXPECT_FALSE(file.changed);
  ASSERT_TRUE(put(file, {"env", "B"}, std::nullopt));
  EXPECT_FALSE(file.changed);
  ASSERT_TRUE(put(file, {"new", "deep"}, json::Value("y")));
  EXPECT_TRUE(file.changed);
  ASSERT_TRUE(put(file, {"env", "A"}, std::nullopt));
  EXPECT_EQ(rendered(file),
            "{\n  \"env\": {},\n  \"new\": {\n    \"deep\": \"y\"\n  },\n  \"other\": 1\n}");
}

TEST(TakeoverSlots, PutRefusesToGoThroughAValueThatIsNoObject) {
  CliFile file = slot_json_file(R"({"env":"x"})");
  const auto r = put(file, {"env", "A"}, json::Value("y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid");
  EXPECT_EQ(r.error().message, "not an object");
  EXPECT_FALSE(file.changed);
}

TEST(TakeoverSlots, TomlTableIsReplacedWholeWithItsOwnKeysFirst) {
  CliFile file = slot_toml_file(
      "model = \"m\"\n\n[model_providers.quilltap]\nextra = \"e\"\nbase_url = \"old\"\n");
  const Key key = {"model_providers", "quilltap"};
  ASSERT_TRUE(put(
      file, key,
      json::Value{{"wire_api", "responses"}, {"base_url", "u"}, {"name", "Q"}, {"zz", "last"}}));
  EXPECT_TRUE(file.changed);
  EXPECT_EQ(rendered(file),
            "model = \"m\"\n\n[model_providers.quilltap]\nname = \"Q\"\nbase_url = \"u\"\n"
            "wire_api = \"responses\"\nzz = \"last\"\n");
  // Removed again, the file ends as it did: no blank line left where the table was.
  ASSERT_TRUE(put(file, key, std::nullopt));
  ASSERT_TRUE(put(file, {"model_providers"}, std::nullopt));
  EXPECT_EQ(rendered(file), "model = \"m\"\n");
}

TEST(TakeoverSlots, CannotKeepNamesTheCodexValue) {
  EXPECT_EQ(cannot_keep({"model_providers", "quilltap"}).message,
            "codex config.toml [model_providers.quilltap] must hold only strings");
  EXPECT_EQ(cannot_keep({"model_provider"}).message,
            "codex config.toml model_provider must be a string");
}

}  // namespace
}  // namespace quilltap::providers::cli_takeover
