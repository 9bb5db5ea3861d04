/*
 * Checks how OpenCode providers are listed, saved and deleted in opencode.json, by comparing
 * returned views and the exact text left on disk. The table tests seed a file in a fresh
 * EditorWorld, call one function and read the file back, so one case cannot affect the next.
 * Reading is lenient and gives an empty list for text it cannot parse, while saving and deleting
 * refuse such a file and report why. The views that a save returns must equal a new read of the
 * same file.
 */
#include "providers/opencode_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "providers/editor_files.hpp"

namespace quilltap::providers::opencode_config {
namespace {

using records::OpenCodeModelEntry;
using records::OpenCodeProviderEntry;
using testing::content;
using testing::EditorWorld;
using testing_support::write_text;

// The home candidate, which is preferred over the APPDATA one and is also the answer when neither
// file exists. The table tests can therefore seed this path and expect the functions to pick it.
std::filesystem::path config_of(const EditorWorld& w) {
  return w.home() / ".config" / "opencode" / "opencode.json";
}

TEST(OpenCodeConfig, LocationIsTheFirstExistingCandidate) {
  EditorWorld w;
  const auto appdata = w.dir.path() / "appdata";
  // The same places are asked three times while files appear: with neither file the home path is
  // returned, with only the APPDATA file that one is, and once both exist the home path wins
  // again.
  const config_files::AgentConfigPlace both{w.home(), appdata};
  EXPECT_EQ(opencode_config_location(both), config_of(w));
  write_text(appdata / "opencode" / "opencode.json", "{}");
  EXPECT_EQ(opencode_config_location(both), appdata / "opencode" / "opencode.json");
  write_text(config_of(w), "{}");
  EXPECT_EQ(opencode_config_location(both), config_of(w));
  // Without a home folder the APPDATA path is used, and with neither folder known the result is a
  // bare relative file name.
  EXPECT_EQ(opencode_config_location({std::nullopt, appdata}),
            appdata / "opencode" / "opencode.json");
  EXPECT_EQ(opencode_config_location({}), std::filesystem::path("opencode.json"));

  // Only the APPDATA file exists: save and delete use it.
  EditorWorld only;
  const auto second = only.dir.path() / "appdata" / "opencode" / "opencode.json";
  write_text(second, "{\"provider\": {\"a\": {}}}");
  const config_files::EditorFiles files{
      {only.home(), only.dir.path() / "appdata"}, only.lock, only.ops};
  // The entry is filled by position: id, name, npm package, base URL, API key, headers, models.
  // Blank npm, key and model name are accepted here.
  auto saved = upsert_opencode_provider({"b", "B", "", "http://h", "", {}, {{"m", ""}}}, files);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->config_file, second.string());
  // The seeded "a" must survive next to the new "b". A save that started from an empty home file
  // would report one provider.
  EXPECT_EQ(saved->providers.size(), 2u);
  ASSERT_TRUE(remove_opencode_provider("a", files).ok());
  // A file created at the home path would come first in the lookup from then on and hide the
  // APPDATA file that holds the real providers.
  EXPECT_FALSE(std::filesystem::exists(config_of(only)));
  EXPECT_EQ(read_opencode_providers(second).providers.size(), 1u);
}

TEST(OpenCodeConfig, ViewOfEachKindOfFile) {
  struct Case {
    // Printed by SCOPED_TRACE, so a failed expectation names its row.
    const char* name;
    std::optional<std::string> file;
    bool exists;
    std::vector<OpenCodeProviderEntry> providers;
  };
  // The reader reports no error: comments, a byte-order mark or bad UTF-8 give exists = true with
  // no providers. In the last row the value 5 still lists "z", with its id as name and the default
  // npm package, and model "m1" without a name shows its id. The key sk-1234567890abcd is shown
  // with only its first three and last four characters.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, {}},
      {"comments", "{ /* c */ \"provider\": {\"a\": {}} }", true, {}},
      {"byte-order mark", testing::kBom + "{\"provider\": {\"a\": {}}}", true, {}},
      {"invalid UTF-8", testing::kInvalidUtf8, true, {}},
      {"provider not an object", "{\"provider\": [1]}", true, {}},
      {"entries of any value, sorted, models sorted",
       R"({"provider": {"z": 5, "a": {"name": "A", "npm": "@ai-sdk/anthropic", "options": {"baseURL": "http://a", "apiKey": "sk-1234567890abcd", "headers": {"X": 1}}, "models": {"m2": {"name": "M2"}, "m1": {}}}}})",
       true,
       {{"a",
         "A",
         "@ai-sdk/anthropic",
         "http://a",
         "sk-••••••••abcd",
         {{"X", json::Value(1)}},
         {{"m1", "m1"}, {"m2", "M2"}}},
        {"z", "z", "@ai-sdk/openai-compatible", "", "", {}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorWorld w;
    if (c.file) {
      write_text(config_of(w), *c.file);
    }
    const auto view = read_opencode_providers(config_of(w));
    EXPECT_EQ(view.config_file, config_of(w).string());
    EXPECT_EQ(view.exists, c.exists);
    EXPECT_EQ(view.providers, c.providers);
    // The package choices do not depend on the file, so they are expected even when it is missing
    // or cannot be parsed.
    EXPECT_EQ(view.npm_packages, records::opencode_npm_packages());
  }
}

TEST(OpenCodeConfig, SaveRebuildsTheProviderObject) {
  struct Case {
    const char* name;
    // No value means that the file is not created, which is a different case from a file holding
    // only white space.
    std::optional<std::string> before;
    OpenCodeProviderEntry entry;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"missing file starts with the schema",
       std::nullopt,
       {" my-p ", " P ", " ", " http://h/v1// ", " k ", {}, {{" m ", " "}, {" ", "x"}}},
       "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"provider\": {\n    \"my-p\": "
       "{\n      \"models\": {\n        \"m\": {\n          \"name\": \"m\"\n        }\n      },\n"
       "      \"name\": \" P \",\n      \"npm\": \"@ai-sdk/openai-compatible\",\n      "
       "\"options\": {\n        \"apiKey\": \"k\",\n        \"baseURL\": \"http://h/v1\"\n      "
       "}\n    }\n  }\n}\n"},
      {"blank file starts with the schema",
       " \n",
       {"p", "P", "x", "http://", "", {}, {{"m", "M"}}},
       "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"provider\": {\n    \"p\": {\n"
       "      \"models\": {\n        \"m\": {\n          \"name\": \"M\"\n        }\n      },\n"
       "      \"name\": \"P\",\n      \"npm\": \"x\",\n      \"options\": {\n        \"baseURL\": "
       "\"http:\"\n      }\n    }\n  }\n}\n"},
      {"keys the form does not carry stay, masked key kept, other providers and keys stay",
       R"({"theme": "x", "provider": {"p": {"extra": 1, "options": {"apiKey": "sk-1234567890abcd", "timeout": 5}}, "q": {"name": "Q"}}})",
       {"p",
        "P",
        "",
        "http://h",
        "sk-••••••••abcd",
        {{"H", json::Value("v")}},
        {{"a", ""}, {"a", "A2"}}},
       "{\n  \"provider\": {\n    \"p\": {\n      \"extra\": 1,\n      \"models\": {\n        "
       "\"a\": {\n          \"name\": \"A2\"\n        }\n      },\n      \"name\": \"P\",\n      "
       "\"npm\": \"@ai-sdk/openai-compatible\",\n      \"options\": {\n        \"apiKey\": "
       "\"sk-1234567890abcd\",\n        \"baseURL\": \"http://h\",\n        \"headers\": {\n"
       "          \"H\": \"v\"\n        },\n        \"timeout\": 5\n      }\n    },\n    \"q\": "
       "{\n      \"name\": \"Q\"\n    }\n  },\n  \"theme\": \"x\"\n}\n"},
      {"provider that is not an object replaced",
       R"({"provider": "x"})",
       {"p", "P", "", "http://h", "", {}, {{"m", ""}}},
       "{\n  \"provider\": {\n    \"p\": {\n      \"models\": {\n        \"m\": {\n          "
       "\"name\": \"m\"\n        }\n      },\n      \"name\": \"P\",\n      \"npm\": "
       "\"@ai-sdk/openai-compatible\",\n      \"options\": {\n        \"baseURL\": \"http://h\"\n"
       "      }\n    }\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorWorld w;
    if (c.before) {
      write_text(config_of(w), *c.before);
    }
    auto view = upsert_opencode_provider(c.entry, w.files);
    ASSERT_TRUE(view.ok()) << view.error().message;
    EXPECT_EQ(content(config_of(w)), c.after);
    // The caller can show the returned view without reading again, so it must hold what a read
    // would give, such as the masked key and the sorted models.
    EXPECT_EQ(view.value(), read_opencode_providers(config_of(w)));
  }
}

TEST(OpenCodeConfig, SaveRefusalsLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    OpenCodeProviderEntry entry;
    std::string error;
  };
  // A valid entry that each bad-entry row changes in one field, so the expected message can come
  // only from that field. The bad-file rows use it unchanged, which leaves the file as the only
  // cause.
  const OpenCodeProviderEntry ok{"p", "P", "", "http://h", "", {}, {{"m", ""}}};
  const auto with = [&](auto change) {
    // The change is made to a copy, so the rows do not build on one another.
    OpenCodeProviderEntry e = ok;
    change(e);
    return e;
  };
  const std::vector<Case> cases = {
      {"bad key", "{}", with([](auto& e) { e.id = "P_1"; }),
       "invalid provider key 'P_1': use lowercase letters, digits and single dashes (e.g. "
       "my-deepseek)"},
      {"no name", "{}", with([](auto& e) { e.name = "  "; }), "provider name must not be empty"},
      {"no URL", "{}", with([](auto& e) { e.base_url = " "; }), "baseURL must not be empty"},
      {"bad scheme", "{}", with([](auto& e) { e.base_url = "Http://h"; }),
       "baseURL must start with http:// or https://"},
      {"no models", "{}", with([](auto& e) { e.models.clear(); }),
       "at least one model is required"},
      {"blank models", "{}", with([](auto& e) {
         e.models = {{" ", "x"}};
       }),
       "at least one model is required"},
      {"byte-order mark", testing::kBom + "{}", ok, " is not valid JSON: "},
      {"comments", "{ // c\n}", ok, " is not valid JSON: "},
      {"root array", "[]", ok, " root must be a JSON object (found array)"},
      {"invalid UTF-8", testing::kInvalidUtf8, ok, "read "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorWorld w;
    if (c.before) {
      write_text(config_of(w), *c.before);
    }
    auto view = upsert_opencode_provider(c.entry, w.files);
    ASSERT_FALSE(view.ok());
    // A substring is enough because the file errors carry more text around the expected part, such
    // as the parser's own message.
    EXPECT_NE(view.error().message.find(c.error), std::string::npos) << view.error().message;
    EXPECT_EQ(content(config_of(w)), c.before);
  }
}

TEST(OpenCodeConfig, DeleteRemovesOnlyAnEntryThatIsThere) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string id;
    std::optional<std::string> after;
  };
  // Ids are trimmed, so " p " removes "p". The key rule for saving is not applied, otherwise an
  // entry such as "P_x" that was written by hand could not be removed. The unknown id row keeps
  // its one-line form, which shows that the file was not rewritten: a write would have indented
  // it.
  const std::vector<Case> cases = {
      {"missing file not created", std::nullopt, "p", std::nullopt},
      {"last provider leaves an empty object", R"({"provider": {"p": 1}, "a": 1})", " p ",
       "{\n  \"a\": 1,\n  \"provider\": {}\n}\n"},
      {"unknown id writes nothing", R"({"provider": {"p": 1}})", "q", R"({"provider": {"p": 1}})"},
      {"id outside the key rule is still removed", R"({"provider": {"P_x": 1}})", "P_x",
       "{\n  \"provider\": {}\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorWorld w;
    if (c.before) {
      write_text(config_of(w), *c.before);
    }
    auto view = remove_opencode_provider(c.id, w.files);
    ASSERT_TRUE(view.ok()) << view.error().message;
    EXPECT_EQ(content(config_of(w)), c.after);
  }
  EditorWorld w;
  auto blank = remove_opencode_provider("  ", w.files);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message, "provider id must not be empty");
  write_text(config_of(w), testing::kBom + "{}");
  auto bom = remove_opencode_provider("p", w.files);
  ASSERT_FALSE(bom.ok());
  EXPECT_NE(bom.error().message.find("is not valid JSON"), std::string::npos);

  // An exception leaves the lock unusable for good, so this has to come after the other checks on
  // this world.
  EXPECT_THROW(w.lock.with([]() -> Result<void> { throw std::logic_error("fault"); }),
               std::logic_error);
  auto poisoned = remove_opencode_provider("p", w.files);
  ASSERT_FALSE(poisoned.ok());
  // The file still starts with a byte-order mark, so getting the lock error instead of the JSON
  // error shows that the lock is checked before the file is parsed.
  EXPECT_EQ(poisoned.error().message, "config lock poisoned");
}

}  // namespace
}  // namespace quilltap::providers::opencode_config
