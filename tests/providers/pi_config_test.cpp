/*
 * Checks the Pi providers, which are spread over two files: models.json lists the providers and
 * settings.json names the default provider and model. Saving and deleting edit models.json and
 * touch settings.json only when its defaults would otherwise go stale, while selecting writes
 * settings.json alone. The tests seed one or both files in an EditorWorld, make a call and compare
 * both texts, where a missing file counts as a result of its own. The last test makes file steps
 * fail and then poisons the lock, to show that the target stays whole and that later calls are
 * refused.
 */
#include "providers/pi_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "providers/editor_files.hpp"

namespace quilltap::providers::pi_config {
namespace {

using records::PiModelEntry;
using records::PiProviderEntry;
using testing::content;
using testing::EditorWorld;
using testing_support::write_text;

std::filesystem::path models_of(const EditorWorld& w) {
  return w.home() / ".pi" / "agent" / "models.json";
}
// Sits in the same folder as models.json, which is how the settings path is derived from the
// models path.
std::filesystem::path settings_of(const EditorWorld& w) {
  return w.home() / ".pi" / "agent" / "settings.json";
}

// The smallest entry that can be saved, filled by position: id, name, base URL, API key, api,
// models, and whether it is the default. Tests that need a bad entry change a copy.
const PiProviderEntry kEntry{"p", "", "http://h", "", "", {{"m", ""}}, false};

TEST(PiConfig, Locations) {
  EXPECT_EQ(pi_models_location({std::filesystem::path("/h"), std::nullopt}),
            std::filesystem::path("/h/.pi/agent/models.json"));
  // With no home folder known, the path stays relative to the working directory.
  EXPECT_EQ(pi_models_location({}), std::filesystem::path(".pi/agent/models.json"));
  EXPECT_EQ(pi_settings_location("/h/.pi/agent/models.json"),
            std::filesystem::path("/h/.pi/agent/settings.json"));
  // A models path without a parent folder gives nothing to derive from, so the full relative
  // default is returned instead of a bare "settings.json".
  EXPECT_EQ(pi_settings_location("models.json"), std::filesystem::path(".pi/agent/settings.json"));
}

TEST(PiConfig, ViewOfEachKindOfFile) {
  struct Case {
    const char* name;
    std::optional<std::string> models;
    std::optional<std::string> settings;
    bool exists;
    std::string default_provider;
    std::string default_model;
    std::vector<PiProviderEntry> providers;
  };
  // Both files are read leniently and each failure gives blanks: in the byte-order mark row both
  // files name "a", yet neither the provider nor the default appears. In the last row the models 3
  // and "x" are skipped because they have no string id, while both "m1" entries stay. The short
  // key "abc" is masked completely, and "z" with the value 5 is listed with a blank name and the
  // default api.
  const std::vector<Case> cases = {
      {"nothing there", std::nullopt, std::nullopt, false, "", "", {}},
      {"byte-order marks",
       testing::kBom + R"({"providers": {"a": {}}})",
       testing::kBom + R"({"defaultProvider": "a"})",
       true,
       "",
       "",
       {}},
      {"invalid UTF-8 and non-object roots", testing::kInvalidUtf8, "[1]", true, "", "", {}},
      {"providers a string",
       R"({"providers": "x"})",
       R"({"defaultProvider": 1})",
       true,
       "",
       "",
       {}},
      {"entries of any value, sorted, models sorted with duplicates",
       R"({"providers": {"z": 5, "a": {"name": "A", "baseUrl": "http://a", "apiKey": "abc", "api": "openai-responses", "models": [{"id": "m2"}, {"id": 3}, "x", {"id": "m1", "name": "M1"}, {"id": "m1"}]}}})",
       R"({"defaultProvider": "a", "defaultModel": "m1", "other": true})",
       true,
       "a",
       "m1",
       {{"a",
         "A",
         "http://a",
         "••••••••",
         "openai-responses",
         {{"m1", "M1"}, {"m1", "m1"}, {"m2", "m2"}},
         true},
        {"z", "", "", "", "anthropic-messages", {}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorWorld w;
    if (c.models) {
      write_text(models_of(w), *c.models);
    }
    if (c.settings) {
      write_text(settings_of(w), *c.settings);
    }
    const auto view = read_pi_providers(models_of(w), settings_of(w));
    EXPECT_EQ(view.config_file, models_of(w).string());
    EXPECT_EQ(view.settings_file, settings_of(w).string());
    EXPECT_EQ(view.exists, c.exists);
    EXPECT_EQ(view.default_provider, c.default_provider);
    EXPECT_EQ(view.default_model, c.default_model);
    EXPECT_EQ(view.providers, c.providers);
    // The list of apis is expected in each case, including the one with no files.
    EXPECT_EQ(view.apis, records::pi_apis());
  }
}

TEST(PiConfig, SaveWritesTheProviderAndMovesAStaleDefaultModel) {
  struct Case {
    const char* name;
    std::optional<std::string> models;
    std::optional<std::string> settings;
    PiProviderEntry entry;
    std::string models_after;
    // No value means that settings.json must not exist after the save, so a save that creates it
    // needlessly fails the case.
    std::optional<std::string> settings_after;
  };
  // In the first row the entry's default flag is true and still no settings.json appears, because
  // saving does not select. Models keep the order they were given in, with the repeated "m2" kept
  // and the blank id dropped. In the second row "old" is no longer listed, so the default becomes
  // the first model left, "new"; the blank name and key are left out and the unknown keys "x" and
  // "k" stay. In the third row "m" is still listed, so the compact settings text stays as it was.
  const std::vector<Case> cases = {
      {"nothing there: models.json only",
       std::nullopt,
       std::nullopt,
       {" my-pi ",
        " N ",
        " http://h ",
        " k ",
        "",
        {{" m2 ", ""}, {"m1", " One "}, {" ", "x"}, {"m2", "again"}},
        true},
       "{\n  \"providers\": {\n    \"my-pi\": {\n      \"api\": \"anthropic-messages\",\n      "
       "\"apiKey\": \"k\",\n      \"baseUrl\": \"http://h\",\n      \"models\": [\n        {\n"
       "          \"id\": \"m2\",\n          \"name\": \"m2\"\n        },\n        {\n          "
       "\"id\": \"m1\",\n          \"name\": \"One\"\n        },\n        {\n          \"id\": "
       "\"m2\",\n          \"name\": \"again\"\n        }\n      ],\n      \"name\": \"N\"\n    "
       "}\n  }\n}\n",
       std::nullopt},
      {"default provider whose model went away",
       R"({"providers": {"p": {"x": 1}}, "k": 1})",
       R"({"defaultProvider": "p", "defaultModel": "old", "theme": "dark"})",
       {"p", "", "http://h", "", " openai-responses ", {{" ", ""}, {" new ", ""}}, false},
       "{\n  \"k\": 1,\n  \"providers\": {\n    \"p\": {\n      \"api\": \"openai-responses\",\n"
       "      \"baseUrl\": \"http://h\",\n      \"models\": [\n        {\n          \"id\": "
       "\"new\",\n          \"name\": \"new\"\n        }\n      ],\n      \"x\": 1\n    }\n  "
       "}\n}\n",
       "{\n  \"defaultModel\": \"new\",\n  \"defaultProvider\": \"p\",\n  \"theme\": "
       "\"dark\"\n}\n"},
      {"default provider whose model stays: settings untouched",
       R"({"providers": {"p": {"apiKey": "sk-1234567890abcd"}}})",
       R"({"defaultProvider":"p","defaultModel":"m"})",
       {"p", "", "http://h", "sk-••••••••abcd", "", {{"m", ""}}, false},
       "{\n  \"providers\": {\n    \"p\": {\n      \"api\": \"anthropic-messages\",\n      "
       "\"apiKey\": \"sk-1234567890abcd\",\n      \"baseUrl\": \"http://h\",\n      \"models\": "
       "[\n        {\n          \"id\": \"m\",\n          \"name\": \"m\"\n        }\n      ]\n"
       "    }\n  }\n}\n",
       R"({"defaultProvider":"p","defaultModel":"m"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorWorld w;
    if (c.models) {
      write_text(models_of(w), *c.models);
    }
    if (c.settings) {
      write_text(settings_of(w), *c.settings);
    }
    auto view = upsert_pi_provider(c.entry, w.files);
    ASSERT_TRUE(view.ok()) << view.error().message;
    EXPECT_EQ(content(models_of(w)), c.models_after);
    EXPECT_EQ(content(settings_of(w)), c.settings_after);
    // Built from both files, so this also checks that a moved default model is already in the
    // returned view.
    EXPECT_EQ(view.value(), read_pi_providers(models_of(w), settings_of(w)));
    // The new text goes through this temporary file next to the target, and a successful save must
    // not leave it behind.
    EXPECT_FALSE(std::filesystem::exists(models_of(w).parent_path() / "models.json.quilltap-tmp"));
  }
}

TEST(PiConfig, SaveRefusalsLeaveBothFilesAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> models;
    PiProviderEntry entry;
    std::string error;
  };
  // Works on a copy, so kEntry stays valid for the later tests.
  const auto with = [](auto change) {
    PiProviderEntry e = kEntry;
    change(e);
    return e;
  };
  // Starts with the quote that closes the id, since the id is put in front of it below.
  const std::string key_rule =
      "': use lowercase letters, digits and single dashes (e.g. my-deepseek)";
  std::vector<Case> cases;
  // One id for each way to break the rule: capitals, a dash at either end, a double dash, an
  // underscore and a blank. The id is trimmed before it is quoted, so " " is reported as ''.
  for (const std::string id : {"My-Pi", "-pi", "pi-", "pi--x", "pi_x", " "}) {
    // The lambda refers to the loop's id, which is fine because the helper runs it at once and
    // stores only the changed entry.
    cases.push_back({"bad key", std::nullopt, with([&](auto& e) { e.id = id; }),
                     "invalid provider key '" + config_files::trimmed(id) + key_rule});
  }
  cases.push_back({"no URL", std::nullopt, with([](auto& e) { e.base_url = " "; }),
                   "baseUrl must not be empty"});
  cases.push_back({"bad scheme", std::nullopt, with([](auto& e) { e.base_url = "ws://h"; }),
                   "baseUrl must start with http:// or https://"});
  cases.push_back({"api in capitals", std::nullopt,
                   with([](auto& e) { e.api = "OpenAI-Responses"; }),
                   "invalid api 'OpenAI-Responses': expected one of anthropic-messages, "
                   "openai-completions, openai-responses"});
  cases.push_back({"no models", std::nullopt, with([](auto& e) {
                     e.models = {{" ", "n"}};
                   }),
                   "at least one model is required"});
  // The reader shows this file as having no providers. Saving must refuse it, as replacing the
  // string would lose what the user had there.
  cases.push_back({"providers a string", R"({"providers": "x"})", kEntry,
                   " 'providers' must be an object (found string)"});
  cases.push_back({"byte-order mark", testing::kBom + "{}", kEntry, " is not valid JSON: "});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorWorld w;
    if (c.models) {
      write_text(models_of(w), *c.models);
    }
    // Present in each case and naming "p", the id of most entries here, so a save that adjusts the
    // defaults before it has checked everything would change this text.
    write_text(settings_of(w), R"({"defaultProvider": "p"})");
    auto view = upsert_pi_provider(c.entry, w.files);
    ASSERT_FALSE(view.ok());
    EXPECT_NE(view.error().message.find(c.error), std::string::npos) << view.error().message;
    // When no models.json was seeded, this also requires that the refused save did not create one.
    EXPECT_EQ(content(models_of(w)), c.models);
    EXPECT_EQ(content(settings_of(w)), R"({"defaultProvider": "p"})");
  }
}

TEST(PiConfig, DeleteRemovesTheProviderAndDefaultsNamingIt) {
  struct Case {
    const char* name;
    std::optional<std::string> models;
    std::optional<std::string> settings;
    std::string id;
    std::optional<std::string> models_after;
    std::optional<std::string> settings_after;
  };
  // The two files are handled separately. An id that models.json does not have leaves that file's
  // text alone, but defaults that name the id are still removed, so settings.json can shrink to
  // "{}". Removing the default provider takes the default model with it, since that model belonged
  // to the provider, and other keys such as "x" stay. Files that are missing are not created.
  const std::vector<Case> cases = {
      {"default provider", R"({"providers": {"p": {}, "q": {}}})",
       R"({"defaultProvider": "p", "defaultModel": "m", "x": 1})", " p ",
       "{\n  \"providers\": {\n    \"q\": {}\n  }\n}\n", "{\n  \"x\": 1\n}\n"},
      {"unknown id that is the default", R"({"providers": {"q": {}}})",
       R"({"defaultProvider": "p", "defaultModel": "m"})", "p", R"({"providers": {"q": {}}})",
       "{}\n"},
      {"unknown id", R"({"providers": {"q": {}}})", R"({"defaultProvider": "q"})", "p",
       R"({"providers": {"q": {}}})", R"({"defaultProvider": "q"})"},
      {"providers a string writes no models.json", R"({"providers": "x"})", std::nullopt, "p",
       R"({"providers": "x"})", std::nullopt},
      {"no models.json", std::nullopt, R"({"defaultProvider": "p"})", "p", std::nullopt, "{}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorWorld w;
    if (c.models) {
      write_text(models_of(w), *c.models);
    }
    if (c.settings) {
      write_text(settings_of(w), *c.settings);
    }
    auto view = remove_pi_provider(c.id, w.files);
    ASSERT_TRUE(view.ok()) << view.error().message;
    EXPECT_EQ(content(models_of(w)), c.models_after);
    EXPECT_EQ(content(settings_of(w)), c.settings_after);
    // Compared with the trimmed id, because the first row passes " p " while the settings hold
    // "p".
    EXPECT_NE(view->default_provider, config_files::trimmed(c.id));
  }
}

TEST(PiConfig, SelectSetsTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> models;
    std::optional<std::string> settings;
    std::optional<std::string> model;
    std::string error;  // empty: succeeds
    std::optional<std::string> settings_after;
  };
  // The first model has a number as id and cannot be selected, so the first usable one is " m1 ",
  // whose spaces are part of the stored id. Provider "e" has an empty list and "s" is not an
  // object, which gives the two ways to have no models.
  const std::string models =
      R"({"providers": {"p": {"models": [{"id": 1}, {"id": " m1 "}, {"id": "m2"}]}, "e": {"models": []}, "s": "x"}})";
  // A model taken from the list is stored exactly as it is there, spaces included, so that it
  // still matches its entry. A model given by the caller is trimmed and need not be listed: "
  // other " becomes "other". A settings file with only white space counts as empty, but one that
  // cannot be parsed or has an array as root is refused and stays as it was.
  const std::vector<Case> cases = {
      {"first listed model, as stored", models, std::nullopt, std::nullopt, "",
       "{\n  \"defaultModel\": \" m1 \",\n  \"defaultProvider\": \"p\"\n}\n"},
      {"blank model is the first", models, R"({"a": [1]})", " ", "",
       "{\n  \"a\": [\n    1\n  ],\n  \"defaultModel\": \" m1 \",\n  \"defaultProvider\": "
       "\"p\"\n}\n"},
      {"unlisted model stored trimmed", models, "  ", " other ", "",
       "{\n  \"defaultModel\": \"other\",\n  \"defaultProvider\": \"p\"\n}\n"},
      {"settings not JSON", models, testing::kBom + "{}", std::nullopt,
       " is not valid JSON: ", testing::kBom + "{}"},
      {"settings root array", models, "[]", std::nullopt,
       " root must be a JSON object (found array)", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorWorld w;
    write_text(models_of(w), *c.models);
    if (c.settings) {
      write_text(settings_of(w), *c.settings);
    }
    // The id is passed with spaces and must be stored as "p", otherwise the default would not
    // match the key in models.json.
    auto view = select_pi_provider(" p ", c.model, w.files);
    if (c.error.empty()) {
      ASSERT_TRUE(view.ok()) << view.error().message;
      EXPECT_EQ(view->default_provider, "p");
    } else {
      ASSERT_FALSE(view.ok());
      EXPECT_NE(view.error().message.find(c.error), std::string::npos) << view.error().message;
    }
    EXPECT_EQ(content(settings_of(w)), c.settings_after);
    // Selecting reads models.json to find the model but must not rewrite it.
    EXPECT_EQ(content(models_of(w)), models);
  }
  EditorWorld w;
  write_text(models_of(w), models);
  // These messages are compared in full, so a provider that exists without usable models is told
  // apart from one that does not exist.
  for (const auto& [id, error] : std::vector<std::pair<std::string, std::string>>{
           {"e", "provider 'e' has no models to select"},
           {"s", "provider 's' has no models to select"},
           {"zz", "provider 'zz' not found in models.json"},
           {" ", "provider id must not be empty"}}) {
    auto view = select_pi_provider(id, std::nullopt, w.files);
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error().message, error);
  }
  // None of the refused selections may create settings.json.
  EXPECT_FALSE(content(settings_of(w)));
}

TEST(PiConfig, FailedWritesNameTheirStepAndLeaveTheTarget) {
  using Step = fakes::FailingFileOps::Step;
  EditorWorld w;
  write_text(models_of(w), R"({"providers": {}})");
  // Windows files have no mode to keep; there the steps, the target and the lock are checked.
#ifndef _WIN32
  std::filesystem::permissions(models_of(w), static_cast<std::filesystem::perms>(0644));
#endif
  // Lies in the target's own folder, so that the final rename stays within one file system and can
  // replace the target in a single step.
  const auto temp = models_of(w).parent_path() / "models.json.quilltap-tmp";
  // A rename failure comes after the new text has been written to the temporary file, so the old
  // target must still be in place.
  w.ops.fail = Step::rename;
  auto renamed = upsert_pi_provider(kEntry, w.files);
  ASSERT_FALSE(renamed.ok());
  // Searching backwards from position 0 matches only at the start, so this tests a prefix; the
  // system's own error text that follows may differ between platforms.
  EXPECT_EQ(renamed.error().message.rfind("replace " + models_of(w).string() + " failed: ", 0), 0u)
      << renamed.error().message;
  w.ops.fail = Step::write;
  auto written = upsert_pi_provider(kEntry, w.files);
  ASSERT_FALSE(written.ok());
  // A failed write names the temporary file and a failed replace names the target, so the message
  // tells which step went wrong.
  EXPECT_EQ(written.error().message.rfind("write " + temp.string() + " failed: ", 0), 0u)
      << written.error().message;
  EXPECT_EQ(content(models_of(w)), R"({"providers": {}})");
  // Checked after both failures, so neither the refused write nor the refused rename may leave the
  // temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(temp));

  // A stale temporary file from an earlier crash does not block the next write.
  write_text(temp, "stale");
  // The chosen failure stays in force until it is cleared; without this the next save would fail
  // at the write step again.
  w.ops.fail.reset();
  ASSERT_TRUE(upsert_pi_provider(kEntry, w.files).ok());
#ifndef _WIN32
  // Replacing by rename would give the target the temporary file's mode, so the mode set above has
  // to be carried over.
  EXPECT_EQ(testing::mode_of(models_of(w)), 0644u);
#endif
  EXPECT_FALSE(std::filesystem::exists(temp));
  // There is no settings.json yet in this world, so this selection creates it and lets the mode of
  // a new file be checked.
  ASSERT_TRUE(select_pi_provider("p", std::nullopt, w.files).ok());
#ifndef _WIN32
  // A new file has no earlier mode to keep and is readable and writable by its owner only.
  EXPECT_EQ(testing::mode_of(settings_of(w)), 0600u);
#endif

  // Must stay last, as the poisoned lock refuses the calls that follow in this world.
  EXPECT_THROW(w.lock.with([]() -> Result<void> { throw std::runtime_error("fault"); }),
               std::runtime_error);
  // All three calls run before the loop body starts. They share one lock, so a fault in one
  // operation must block each of the others.
  for (auto result : {upsert_pi_provider(kEntry, w.files), remove_pi_provider("p", w.files),
                      select_pi_provider("p", std::nullopt, w.files)}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "config lock poisoned");
  }
}

}  // namespace
}  // namespace quilltap::providers::pi_config
