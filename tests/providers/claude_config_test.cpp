/*
 * Exercises reading, saving and clearing the Claude Code provider in .claude/settings.json under a
 * home folder made for each case. A case writes the starting text, calls the real function with
 * the world's files, and compares both the returned view and the exact bytes left on disk. Reading
 * tolerates files it cannot use, while saving and clearing refuse them and leave them untouched.
 * The later tests cover file mode, links, failing file steps and a poisoned lock, where the rule
 * is that a refused change leaves the previous file in place.
 */
#include "providers/claude_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "providers/editor_files.hpp"

namespace quilltap::providers::claude_config {
namespace {

using records::ClaudeProviderEntry;
using records::ClaudeProviderView;
using records::ClaudeTierEntry;
using testing::content;
using testing::EditorWorld;
using testing_support::write_text;

std::filesystem::path settings_of(const EditorWorld& w) {
  return w.home() / ".claude" / "settings.json";
}

TEST(ClaudeConfig, ViewOfEachKindOfFile) {
  struct Case {
    const char* name;
    // No value means the file is never created; an empty view with exists set to true is a
    // different outcome, used for files that are there but unusable.
    std::optional<std::string> file;
    bool exists;
    // The last list holds the root keys other than env, sorted: a file with b before a is expected
    // to give a, b.
    ClaudeProviderEntry provider;
  };
  // Opus stands before sonnet here and its name is the number 3, so the view must reorder the
  // tiers and give opus a blank name. The empty haiku model must not produce a tier.
  const std::string full =
      R"({"zeta": 1, "env": {"ANTHROPIC_BASE_URL": "https://api.x", "ANTHROPIC_AUTH_TOKEN": )"
      R"("sk-1234567890abcd", "ANTHROPIC_DEFAULT_OPUS_MODEL": "o", "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME": )"
      R"(3, "ANTHROPIC_DEFAULT_SONNET_MODEL": "s", "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME": "Sonnet", )"
      R"("ANTHROPIC_DEFAULT_HAIKU_MODEL": ""}, "alpha": {}})";
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, {}},
      {"blank", " \n\t", true, {}},
      {"byte-order mark",
       testing::kBom + R"({"env": {"ANTHROPIC_BASE_URL": "https://x"}})",
       true,
       {}},
      {"invalid UTF-8", testing::kInvalidUtf8, true, {}},
      {"root array", "[1]", true, {}},
      {"root string", "\"x\"", true, {}},
      {"env string", R"({"env": "x", "b": 1, "a": 2})", true, {"", "", "", {}, {"a", "b"}}},
      {"short token masked",
       R"({"env": {"ANTHROPIC_BASE_URL": "http://h", "ANTHROPIC_AUTH_TOKEN": "abc"}})",
       true,
       {"", "http://h", "••••••••", {}, {}}},
      {"tiers in table order, names only when strings",
       full,
       true,
       {"",
        "https://api.x",
        "sk-••••••••abcd",
        {{"sonnet", "s", "Sonnet"}, {"opus", "o", ""}},
        {"alpha", "zeta"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorWorld w;
    if (c.file) {
      write_text(settings_of(w), *c.file);
    }
    // Reading returns a plain view and not a Result, so a broken file can only show up as an empty
    // provider.
    const ClaudeProviderView view = read_claude_provider(settings_of(w));
    EXPECT_EQ(view.config_file, settings_of(w).string());
    EXPECT_EQ(view.exists, c.exists);
    // Configured depends on the base URL alone: the row with a string env has other root keys and
    // still counts as not configured.
    EXPECT_EQ(view.configured, !c.provider.base_url.empty());
    EXPECT_EQ(view.provider, c.provider);
  }
}

TEST(ClaudeConfig, SaveWritesProviderKeysAndDropsLegacyOnes) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    ClaudeProviderEntry entry;
    std::string after;
  };
  // The expected texts fix the format too: two-space indent, keys in byte order and a closing
  // newline. In the tiers row, " Sonnet " first sets s1 with name S, then the later sonnet entry
  // sets s2 and its blank name removes the name key. OPUS with a blank model removes both stored
  // opus keys, fable and the blank tier are ignored, and haiku stays because no entry mentions it.
  const std::vector<Case> cases = {
      {"missing file created with env only",
       std::nullopt,
       {"ignored", " https://x/ ", " tok ", {}, {"ignored"}},
       "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"tok\",\n    \"ANTHROPIC_BASE_URL\": "
       "\"https://x/\"\n  }\n}\n"},
      {"legacy keys dropped from root and env, other keys kept in byte order",
       R"({"z": [1, {"b": 1, "a": 2}], "apiFormat": "x", "api_format": 1, "env": {"openrouterCompatMode": true, "openrouter_compat_mode": 1, "KEEP": "1"}, "openrouterCompatMode": 0})",
       {"", "http://", "", {}, {}},
       "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"http://\",\n    \"KEEP\": \"1\"\n  },\n"
       "  \"z\": [\n    1,\n    {\n      \"a\": 2,\n      \"b\": 1\n    }\n  ]\n}\n"},
      {"env that is not an object replaced",
       R"({"env": 5})",
       {"", "http://h", "", {}, {}},
       "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"http://h\"\n  }\n}\n"},
      {"blank key removes the token",
       R"({"env": {"ANTHROPIC_AUTH_TOKEN": "old"}})",
       {"", "http://h", "  ", {}, {}},
       "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"http://h\"\n  }\n}\n"},
      {"masked key keeps the stored token",
       R"({"env": {"ANTHROPIC_AUTH_TOKEN": "sk-1234567890abcd"}})",
       {"", "http://h", "sk-••••••••abcd", {}, {}},
       "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"sk-1234567890abcd\",\n    "
       "\"ANTHROPIC_BASE_URL\": \"http://h\"\n  }\n}\n"},
      {"tiers: trimmed and lowered, blanks remove, unknown ignored, later wins",
       R"({"env": {"ANTHROPIC_DEFAULT_HAIKU_MODEL": "h", "ANTHROPIC_DEFAULT_OPUS_MODEL": "o", "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME": "O"}})",
       {"",
        "http://h",
        "",
        {{" Sonnet ", " s1 ", " S "},
         {"OPUS", "", ""},
         {"fable", "f", "F"},
         {"", "e", "E"},
         {"sonnet", "s2", ""}},
        {}},
       "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"http://h\",\n    "
       "\"ANTHROPIC_DEFAULT_HAIKU_MODEL\": \"h\",\n    \"ANTHROPIC_DEFAULT_SONNET_MODEL\": "
       "\"s2\"\n  }\n}\n"},
      {"text with control characters stays one JSON string",
       "{}",
       {"", "http://h\"\n", "a\"b\\", {}, {}},
       "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"a\\\"b\\\\\",\n    "
       "\"ANTHROPIC_BASE_URL\": \"http://h\\\"\"\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorWorld w;
    if (c.before) {
      write_text(settings_of(w), *c.before);
    }
    auto view = apply_claude_provider(c.entry, w.files);
    ASSERT_TRUE(view.ok()) << view.error().message;
    EXPECT_EQ(content(settings_of(w)), c.after);
    // The view a save returns must equal a fresh read of the file, so it carries the key masked,
    // not as it was typed.
    EXPECT_EQ(view.value(), read_claude_provider(settings_of(w)));
    EXPECT_TRUE(view->exists);
    EXPECT_TRUE(view->configured);
  }
}

TEST(ClaudeConfig, SaveRefusalsLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string base_url;
    std::string error;  // "{}" stands for the settings path
  };
  const std::vector<Case> cases = {
      {"blank base URL", "{}", "  ", "ANTHROPIC_BASE_URL must not be empty"},
      {"capital scheme", "{}", "HTTP://x", "base url must start with http:// or https://"},
      {"other scheme", std::nullopt, "ftp://x", "base url must start with http:// or https://"},
      {"byte-order mark", testing::kBom + "{}", "http://x", "{} is not valid JSON: "},
      {"comments", "{ // c\n}", "http://x", "{} is not valid JSON: "},
      {"invalid UTF-8", testing::kInvalidUtf8, "http://x", "read {} failed: "},
      {"root number", "12", "http://x", "{} root must be a JSON object (found number)"},
      {"root null", "null", "http://x", "{} root must be a JSON object (found null)"},
      {"root bool", "true", "http://x", "{} root must be a JSON object (found bool)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorWorld w;
    if (c.before) {
      write_text(settings_of(w), *c.before);
    }
    // The key is a plain "k" in every row, so a refusal can only come from the base URL or the
    // stored file.
    auto view = apply_claude_provider({"", c.base_url, "k", {}, {}}, w.files);
    ASSERT_FALSE(view.ok());
    std::string want = c.error;
    // Rows about the base URL have no placeholder and are compared as they stand.
    if (auto at = want.find("{}"); at != std::string::npos) {
      want.replace(at, 2, settings_of(w).string());
    }
    // Only the beginning is compared, because some rows end at a colon that is followed by a
    // detail the table does not fix.
    EXPECT_EQ(view.error().message.substr(0, want.size()), want) << view.error().message;
    EXPECT_EQ(content(settings_of(w)), c.before);
    // This can fail only for the row without a file: a refused save must not leave an empty
    // .claude folder behind.
    EXPECT_FALSE(std::filesystem::exists(w.home() / ".claude") && !c.before);
  }
}

TEST(ClaudeConfig, ClearRemovesProviderKeysOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  // An env left empty by the clearing is removed whole, but one that still holds OTHER stays. The
  // legacy keys go as well, from the root and from env.
  const std::vector<Case> cases = {
      {"missing file stays missing", std::nullopt, std::nullopt},
      {"env of provider keys only removed",
       R"({"apiFormat": 1, "env": {"ANTHROPIC_BASE_URL": "u", "ANTHROPIC_AUTH_TOKEN": "t", "ANTHROPIC_DEFAULT_SONNET_MODEL": "s", "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME": "S", "ANTHROPIC_DEFAULT_OPUS_MODEL": "o", "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME": "O", "ANTHROPIC_DEFAULT_HAIKU_MODEL": "h", "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME": "H", "api_format": 2}, "x": 1})",
       "{\n  \"x\": 1\n}\n"},
      {"other env keys stay", R"({"env": {"ANTHROPIC_BASE_URL": "u", "OTHER": "1"}})",
       "{\n  \"env\": {\n    \"OTHER\": \"1\"\n  }\n}\n"},
      {"env that is not an object untouched, file rewritten",
       R"({"env":"x","openrouter_compat_mode":1})", "{\n  \"env\": \"x\"\n}\n"},
      {"nothing to clear still rewrites", "{\"b\":1,\"a\":2}", "{\n  \"a\": 2,\n  \"b\": 1\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorWorld w;
    if (c.before) {
      write_text(settings_of(w), *c.before);
    }
    // Clearing a missing file succeeds without creating it or its folder, while an existing file
    // is written out again even when it held no provider key.
    auto view = clear_claude_provider(w.files);
    ASSERT_TRUE(view.ok()) << view.error().message;
    EXPECT_EQ(content(settings_of(w)), c.after);
    EXPECT_FALSE(view->configured);
    EXPECT_FALSE(std::filesystem::exists(w.home() / ".claude") && !c.before);
  }
  // Clearing parses as strictly as saving does: the byte-order mark makes it fail and the bytes
  // stay as they were.
  EditorWorld w;
  write_text(settings_of(w), testing::kBom + "{}");
  auto view = clear_claude_provider(w.files);
  ASSERT_FALSE(view.ok());
  EXPECT_NE(view.error().message.find("is not valid JSON"), std::string::npos);
  EXPECT_EQ(content(settings_of(w)), testing::kBom + "{}");
}

// A file we create is owner-only; one that exists keeps its mode.
TEST(ClaudeConfig, NewFileIsOwnerOnlyAndAnExistingOneKeepsItsMode) {
#ifdef _WIN32
  GTEST_SKIP() << testing::kNoModesOnWindows;
#else
  EditorWorld w;
  ASSERT_TRUE(apply_claude_provider({"", "http://h", "", {}, {}}, w.files).ok());
  EXPECT_EQ(testing::mode_of(settings_of(w)), 0600u);
  std::filesystem::permissions(settings_of(w), static_cast<std::filesystem::perms>(0644));
  // The key is blank on purpose: a save that stores a real key narrows the file to its owner,
  // which would hide whether the mode is kept.
  ASSERT_TRUE(apply_claude_provider({"", "http://h2", "", {}, {}}, w.files).ok());
  EXPECT_EQ(testing::mode_of(settings_of(w)), 0644u);
  ASSERT_TRUE(clear_claude_provider(w.files).ok());
  EXPECT_EQ(testing::mode_of(settings_of(w)), 0644u);
#endif
}

// A linked settings file is replaced where it lives; the link stays.
TEST(ClaudeConfig, LinkedSettingsFileIsWrittenThroughTheLink) {
#ifdef _WIN32
  GTEST_SKIP() << testing::kNoLinksOnWindows;
#endif
  EditorWorld w;
  const auto real = w.dir.path() / "dotfiles" / "claude.json";
  write_text(real, "{}");
  std::filesystem::create_directories(settings_of(w).parent_path());
  std::filesystem::create_symlink(real, settings_of(w));
  ASSERT_TRUE(apply_claude_provider({"", "http://h", "", {}, {}}, w.files).ok());
  // Renaming a new file onto the link's own path would turn the link into a regular file and leave
  // the real one stale.
  EXPECT_TRUE(std::filesystem::is_symlink(settings_of(w)));
  EXPECT_NE(testing_support::read_text(real).find("http://h"), std::string::npos);
}

TEST(ClaudeConfig, FailedWritesLeaveThePreviousFile) {
  using Step = fakes::FailingFileOps::Step;
  // Each round makes one step of the write fail in a fresh world, so the old content must survive
  // a failure at creation, writing, syncing or renaming alike.
  for (const Step step : {Step::create, Step::write, Step::sync, Step::rename}) {
    EditorWorld w;
    write_text(settings_of(w), "{\"a\": 1}");
    w.ops.fail = step;
    auto view = apply_claude_provider({"", "http://h", "", {}, {}}, w.files);
    ASSERT_FALSE(view.ok());
    // rfind with position 0 is a prefix test; the reason after the colon is left open.
    EXPECT_EQ(view.error().message.rfind("write " + settings_of(w).string() + " failed: ", 0), 0u)
        << view.error().message;
    EXPECT_EQ(content(settings_of(w)), "{\"a\": 1}");
    // The settings file must be the folder's only entry, which shows that a failed write removes
    // its temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(settings_of(w).parent_path()),
                            std::filesystem::directory_iterator()),
              1);
  }
  EditorWorld w;
#ifdef _WIN32
  // A home folder where no folder can be made: a file stands in its place.
  const std::filesystem::path home = w.dir.path() / "home-file";
  write_text(home, "x");
#else
  // A home folder where no folder can be made (procfs refuses mkdir, even to root).
  const std::filesystem::path home = "/proc/quilltap-no-such-home";
#endif
  // Only the lock and the file operations come from the world; the home is replaced, so the
  // failure arises while creating .claude, before any file is written.
  const config_files::EditorFiles files{{home, std::nullopt}, w.lock, w.ops};
  auto view = apply_claude_provider({"", "http://h", "", {}, {}}, files);
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().message.rfind("create " + (home / ".claude").string() + " failed: ", 0),
            0u)
      << view.error().message;
}

TEST(ClaudeConfig, PoisonedLockRefusesEveryLaterChange) {
  EditorWorld w;
  write_text(settings_of(w), "{}");
  // The exception must pass through the lock to the caller and also leave the lock poisoned for
  // good.
  EXPECT_THROW(w.lock.with([]() -> Result<void> { throw std::runtime_error("fault"); }),
               std::runtime_error);
  // Both calls have run by the time the loop starts, so the second shows that the first refusal
  // did not reset the lock.
  for (auto result : {apply_claude_provider({"", "http://h", "", {}, {}}, w.files),
                      clear_claude_provider(w.files)}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "config lock poisoned");
  }
  EXPECT_EQ(content(settings_of(w)), "{}");
}

TEST(ClaudeConfig, LocationUnderTheHomeFolder) {
  EXPECT_EQ(claude_settings_location({std::filesystem::path("/h"), std::nullopt}),
            std::filesystem::path("/h/.claude/settings.json"));
  // With no home given, the path is relative and not an error.
  EXPECT_EQ(claude_settings_location({}), std::filesystem::path(".claude/settings.json"));
}

}  // namespace
}  // namespace quilltap::providers::claude_config
