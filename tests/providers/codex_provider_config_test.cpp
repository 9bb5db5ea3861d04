/*
 * Checks how provider tables in a Codex config.toml are listed, saved, activated and deleted. A
 * case gets its own EditorWorld, has its starting text written under that world's home, runs an
 * operation through w.files and then compares the whole file and the returned view. Successful
 * saves and deletes must return the same view that a fresh list_codex_providers reads from disk,
 * so the two cannot drift apart. Refused operations must leave the text as it was. The expected
 * texts are exact, so a change in quoting, spacing or key placement in the writer fails here.
 */
#include "providers/codex_provider_config.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <toml++/toml.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "providers/editor_files.hpp"

namespace quilltap::providers::codex_provider_config {
namespace {

using records::CodexProviderEntry;
using records::CodexProviderView;
using testing::content;
using testing::EditorWorld;
using testing_support::write_text;

// Built from home() by hand and not taken from the code under test, so an operation that wrote
// somewhere else would show up as a missing or unchanged file.
std::filesystem::path config_of(const EditorWorld& w) {
  return w.home() / ".codex" / "config.toml";
}

// A config.toml as users write them: comments, alignment, other tables, literal strings.
const std::string kUserConfig =
    "# my codex config\n"
    "model = 'gpt-5'   # the default\n"
    "model_provider = \"ds\"\n"
    "\n"
    "[model_providers.ds] # DeepSeek\n"
    "name     = \"DeepSeek\"\n"
    "base_url = 'https://api.deepseek.com'\n"
    "experimental_bearer_token = \"sk-1234567890abcd\"\n"
    "retries  = 0x10\n"
    "\n"
    "# keep this one\n"
    "[profiles.fast]\n"
    "model = \"o4\"\n";

// Listing has no error result: a missing file and an unparsable one both give an empty view and
// differ just in the exists flag.
TEST(CodexProviderConfig, ViewOfEachKindOfFile) {
  struct Case {
    const char* name;
    // With nullopt the file is not written at all.
    std::optional<std::string> file;
    // Tells whether the file is on disk, not whether it parses: the broken texts below still
    // expect true.
    bool exists;
    std::string active;
    std::vector<CodexProviderEntry> providers;
  };
  // The mixed case shows the fallbacks. A name that is not a string gives way to the id (name = 3
  // lists as "a-1"), an absent wire_api lists as "responses" while an explicit "" stays empty, and
  // `bad = "x"` is skipped. A table without a token shows the top-level one, so "top-secret-token"
  // appears as "top", eight glyphs and "oken". The model is filled in for the active provider
  // alone.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, "", {}},
      {"not TOML", "model = \n", true, "", {}},
      {"invalid UTF-8", "model = \"\xFF\"\n", true, "", {}},
      {"user config",
       kUserConfig,
       true,
       "ds",
       {{"ds", "DeepSeek", "https://api.deepseek.com", "responses", "sk-••••••••abcd", "gpt-5",
         true}}},
      {"every kind of provider table, sorted, top-level token as fallback",
       "experimental_bearer_token = \"top-secret-token\"\nmodel = \"m\"\nmodel_provider = 5\n"
       "[model_providers]\nzed.name = \"Z\"\nb = { wire_api = \"\", base_url = \"u\" }\nbad = "
       "\"x\"\n"
       "[model_providers.\"a-1\"]\nname = 3\nwire_api = \"chat\"\n",
       true,
       "",
       {{"a-1", "a-1", "", "chat", "top••••••••oken", "", false},
        {"b", "b", "u", "", "top••••••••oken", "", false},
        {"zed", "Z", "", "responses", "top••••••••oken", "", false}}},
      {"inline model_providers",
       "model_provider = \"x\"\nmodel_providers = { x = { name = \"X\" } }\n",
       true,
       "x",
       {{"x", "X", "", "responses", "", "", true}}},
      {"array of tables is not a provider table",
       "[[model_providers]]\nname = \"a\"\n",
       true,
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that a file from the previous case cannot be found by the next
    // one.
    EditorWorld w;
    if (c.file) {
      write_text(config_of(w), *c.file);
    }
    const CodexProviderView view = list_codex_providers(config_of(w));
    // The path is reported even when there is no file.
    EXPECT_EQ(view.config_file, config_of(w).string());
    EXPECT_EQ(view.exists, c.exists);
    EXPECT_EQ(view.active_id, c.active);
    EXPECT_EQ(view.providers, c.providers);
    EXPECT_EQ(view.wire_apis, records::codex_wire_apis());
  }
}

// One save: the text before it, the entry given, and the complete text expected afterwards.
struct Golden {
  const char* name;
  // nullopt means no file, while the "" of the last case means an empty file that exists.
  std::optional<std::string> before;
  // Written positionally as id, name, base URL, wire API, token, model and active. The active flag
  // is false in these cases, yet the saved provider must become the active one.
  CodexProviderEntry entry;
  std::string after;
};

// The exact text after a save: only the edited lines differ, comments stay byte for byte.
TEST(CodexProviderConfig, SaveEditsOnlyItsOwnLines) {
  // Keys already in the table are rewritten where they stand and missing ones go to its end, so
  // wire_api lands after `retries`. A blank wire_api is written as "responses", a blank token
  // deletes its line and a blank model leaves the model line alone. A new section goes after the
  // last provider: kimi follows ds and stays above the comment that belongs to [profiles.fast].
  const std::vector<Golden> cases = {
      {"missing file",
       std::nullopt,
       {" my-x ", " X ", " http://h/v1 ", "", " k ", "", false},
       "model_provider = \"my-x\"\n\n[model_providers.my-x]\nname = \"X\"\nbase_url = "
       "\"http://h/v1\"\nwire_api = \"responses\"\nexperimental_bearer_token = \"k\"\n"},
      {"existing provider updated in place, masked token kept",
       kUserConfig,
       {"ds", "DS", "https://x", "chat", "sk-••••••••abcd", "", false},
       "# my codex config\nmodel = 'gpt-5'   # the default\nmodel_provider = \"ds\"\n\n"
       "[model_providers.ds] # DeepSeek\nname     = \"DS\"\nbase_url = \"https://x\"\n"
       "experimental_bearer_token = \"sk-1234567890abcd\"\nretries  = 0x10\nwire_api = \"chat\"\n\n"
       "# keep this one\n[profiles.fast]\nmodel = \"o4\"\n"},
      {"blank token removed, model set, new provider made active",
       kUserConfig,
       {"ds", "DeepSeek", "https://api.deepseek.com", "responses", " ", "deepseek-chat", false},
       "# my codex config\nmodel = \"deepseek-chat\"   # the default\nmodel_provider = \"ds\"\n\n"
       "[model_providers.ds] # DeepSeek\nname     = \"DeepSeek\"\n"
       "base_url = \"https://api.deepseek.com\"\nretries  = 0x10\nwire_api = \"responses\"\n\n"
       "# keep this one\n[profiles.fast]\nmodel = \"o4\"\n"},
      {"second provider after the first, before other tables",
       kUserConfig,
       {"kimi", "Kimi", "https://k", "", "new-key", "", false},
       "# my codex config\nmodel = 'gpt-5'   # the default\nmodel_provider = \"kimi\"\n\n"
       "[model_providers.ds] # DeepSeek\nname     = \"DeepSeek\"\n"
       "base_url = 'https://api.deepseek.com'\nexperimental_bearer_token = \"sk-1234567890abcd\"\n"
       "retries  = 0x10\n\n[model_providers.kimi]\nname = \"Kimi\"\nbase_url = \"https://k\"\n"
       "wire_api = \"responses\"\nexperimental_bearer_token = \"new-key\"\n\n"
       "# keep this one\n[profiles.fast]\nmodel = \"o4\"\n"},
      {"masked top-level token is not copied into the table",
       "experimental_bearer_token = \"top-secret-token\"\n",
       {"p", "P", "http://h", "chat", "top••••••••oken", "", false},
       "experimental_bearer_token = \"top-secret-token\"\nmodel_provider = \"p\"\n\n"
       "[model_providers.p]\nname = \"P\"\nbase_url = \"http://h\"\nwire_api = \"chat\"\n"},
      {"model_providers string replaced by a table",
       "model_providers = \"oops\"\n[t]\nk = 1\n",
       {"p", "P", "http://h", "", "", "", false},
       "model_provider = \"p\"\n[t]\nk = 1\n\n[model_providers.p]\nname = \"P\"\n"
       "base_url = \"http://h\"\nwire_api = \"responses\"\n"},
      {"inline provider re-emitted as a section",
       "model_providers = { p = { name = \"Old\", query_params = { a = \"1\" } } }\n",
       {"p", "New", "http://h", "", "", "", false},
       "model_provider = \"p\"\n\n[model_providers]\n\n[model_providers.p]\nname = \"New\"\n"
       "query_params = { a = \"1\" }\nbase_url = \"http://h\"\nwire_api = \"responses\"\n"},
      {"user text that looks like TOML stays one string",
       "",
       {"p", "a\"\n[evil]\nx = \"", "http://h\"#", "", "k\n", "", false},
       "model_provider = \"p\"\n\n[model_providers.p]\nname = \"a\\\"\\n[evil]\\nx = \\\"\"\n"
       "base_url = \"http://h\\\"#\"\nwire_api = \"responses\"\nexperimental_bearer_token = "
       "\"k\"\n"},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    EditorWorld w;
    if (c.before) {
      write_text(config_of(w), *c.before);
    }
    auto view = upsert_codex_provider(c.entry, w.files);
    // An ASSERT leaves the whole test function, so a failed save also ends the remaining cases;
    // view.value() below needs a successful result.
    ASSERT_TRUE(view.ok()) << view.error().message;
    EXPECT_EQ(content(config_of(w)), c.after);
    EXPECT_EQ(view.value(), list_codex_providers(config_of(w)));
    // Ids are trimmed before use: " my-x " must come back as "my-x".
    EXPECT_EQ(view->active_id, config_files::trimmed(c.entry.id));
    // The oracle: the strict parser reads the written file.
    EXPECT_NO_THROW(::toml::parse(c.after));
  }
}

// The warning is logged when a value that is not a table is replaced, and only then.
TEST(CodexProviderConfig, WarnsOnlyWhenAValueIsReplaced) {
  // The temporary vector lives until the loop ends, so the references bound here stay valid. An
  // absent model_providers and an existing table are both normal and must stay quiet.
  for (const auto& [before, warned] :
       std::vector<std::pair<std::string, bool>>{{"[[model_providers]]\nname = \"a\"\n", true},
                                                 {"model_providers = [1]\n", true},
                                                 {"", false},
                                                 {"[model_providers]\n", false}}) {
    SCOPED_TRACE(before);
    EditorWorld w;
    write_text(config_of(w), before);
    // The sink keeps a reference to this stream and does not copy it, so the logger must stop
    // using the sink before this iteration ends.
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    log::init(log::Filter::parse("quilltap_lib::services::codex_provider_config=warn"), sink);
    auto view = upsert_codex_provider({"p", "P", "http://h", "", "", "", false}, w.files);
    // Logging goes back to stderr before the first ASSERT, because an early return would otherwise
    // leave the logger writing to a destroyed stream.
    log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    ASSERT_TRUE(view.ok()) << view.error().message;
    // The replaced value leaves nothing behind: the `name = "a"` row of the array does not count
    // as a provider.
    EXPECT_EQ(view->providers.size(), 1u);
    // The Chinese text says that model_providers in config.toml is not a table and has been reset
    // to an empty one. The search includes the logger target in front of it, so a rename of either
    // breaks the match.
    EXPECT_EQ(out.str().find("quilltap_lib::services::codex_provider_config] config.toml 的 "
                             "model_providers 不是表，已重置为空表") != std::string::npos,
              warned)
        << out.str();
  }
}

// Each case must fail with its own message and leave the file as it was, including not creating
// one.
TEST(CodexProviderConfig, SaveRefusalsLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    CodexProviderEntry entry;
    std::string error;  // "{}" stands for the config path
  };
  // A valid entry that the cases start from. Changing one field at a time ties the error to that
  // field.
  const CodexProviderEntry ok{"p", "P", "http://h", "", "", "", false};
  // Works on a copy, so a change made for one case does not reach the next.
  const auto with = [&](auto change) {
    CodexProviderEntry e = ok;
    change(e);
    return e;
  };
  const std::string key_text =
      "': use lowercase letters, digits and single dashes (e.g. my-deepseek)";
  std::vector<Case> cases;
  // The id is padded with spaces while the expected message holds it without them, which shows
  // that trimming comes before the check. The empty id arrives as two spaces and is reported as
  // ''.
  for (const std::string id : {"my--deepseek", "-x", "x-", "My-Provider", "a_b", "", "a.b"}) {
    cases.push_back({"bad key", "a = 1\n", with([&](auto& e) { e.id = " " + id + " "; }),
                     "invalid provider key '" + id + key_text});
  }
  // These pass the lowercase key rule, so they need a refusal of their own.
  for (const std::string id : {"openai", "ollama", "lmstudio"}) {
    cases.push_back({"built-in", "a = 1\n", with([&](auto& e) { e.id = id; }),
                     "cannot override Codex built-in provider `" + id +
                         "` (Codex 0.148+ rejects the whole config); pick a custom id"});
  }
  // The key rule is applied before the comparison with built-in names, so the capitals are what
  // gets reported.
  cases.push_back({"capital built-in", std::nullopt, with([](auto& e) { e.id = "OpenAI"; }),
                   "invalid provider key 'OpenAI" + key_text});
  cases.push_back({"no name", std::nullopt, with([](auto& e) { e.name = " "; }),
                   "provider name must not be empty (Codex rejects unnamed provider tables)"});
  cases.push_back({"no URL", std::nullopt, with([](auto& e) { e.base_url = ""; }),
                   "base_url must not be empty"});
  cases.push_back({"capital scheme", std::nullopt, with([](auto& e) { e.base_url = "HTTPS://h"; }),
                   "base_url must start with http:// or https://"});
  // Spaces are trimmed but case counts: " Responses " is reported as 'Responses' and does not
  // match "responses".
  cases.push_back({"wire API", std::nullopt, with([](auto& e) { e.wire_api = " Responses "; }),
                   "invalid wire_api 'Responses': expected one of chat, responses"});
  // A single entry that is not a table stops the save, whereas a model_providers that is not a
  // table is replaced with a warning.
  cases.push_back({"entry is not a table", "[model_providers]\np = \"x\"\n", ok,
                   "[model_providers.p] is not a table"});
  // The expected text stops at the colon because the parser's own detail follows it.
  cases.push_back({"not TOML", "# c\nmodel = = 1\n", ok, "{} is not valid TOML: "});
  // Bytes that are not UTF-8 are reported as a failed read, before TOML syntax comes into
  // question.
  cases.push_back({"invalid UTF-8", "a = '\xC0\xAF'\n", ok, "read {} failed: "});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorWorld w;
    if (c.before) {
      write_text(config_of(w), *c.before);
    }
    auto view = upsert_codex_provider(c.entry, w.files);
    ASSERT_FALSE(view.ok());
    std::string want = c.error;
    // The path depends on the temporary folder, so it is filled in once the world exists.
    if (auto at = want.find("{}"); at != std::string::npos) {
      want.replace(at, 2, config_of(w).string());
    }
    // Compares just the beginning, as long as the expected text, so that trailing parser detail
    // does not matter.
    EXPECT_EQ(view.error().message.substr(0, want.size()), want) << view.error().message;
    // Both sides are optional: a case that started without a file must still have none.
    EXPECT_EQ(content(config_of(w)), c.before);
  }
}

// Deleting an unknown id or deleting from a missing file counts as success, so every case expects
// ok and the differences lie in the text left behind.
TEST(CodexProviderConfig, DeleteRemovesTheEntryAndWhatNamesIt) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string id;
    // nullopt expects that the file still does not exist.
    std::optional<std::string> after;
  };
  // Deleting ds also drops model_provider and model because model_provider names it; with
  // `model_provider = "o"` and x deleted, that line stays. An id that is active but has no table,
  // "gone", is cleared the same way. Sub-tables such as [model_providers.x.http_headers] go with
  // their provider, and the user's own comment lines survive even when the header above them is
  // removed.
  const std::vector<Case> cases = {
      {"missing file not created", std::nullopt, "x", std::nullopt},
      {"active provider with its model and the top-level token",
       kUserConfig + "[model_providers.b]\nname = \"B\"\n", " ds ",
       "# my codex config\n\n# keep this one\n[profiles.fast]\nmodel = \"o4\"\n"
       "[model_providers.b]\nname = \"B\"\n"},
      {"last provider removes model_providers",
       "experimental_bearer_token = \"t\"\nmodel_provider = \"o\"\n[model_providers]\n# c\n"
       "x = { name = \"X\" }\n",
       "x", "model_provider = \"o\"\n# c\n"},
      {"last provider of a model_providers only implied by its sections",
       "model_provider = \"x\"\nmodel = \"m\"\n# mine\n\n[model_providers.x]\nname = \"X\"\n\n"
       "[model_providers.x.http_headers]\nA = \"1\"\n",
       "x", "# mine\n\n"},
      {"unknown id leaves the file byte for byte", kUserConfig, "nope", kUserConfig},
      {"active id without a table", "model_provider = \"gone\" # c\nmodel = \"m\"\n[t]\nk = 1\n",
       "gone", "[t]\nk = 1\n"},
      {"entry of any value with its sub-tables",
       "[model_providers]\nq = 1\n[model_providers.p]\nname = "
       "\"P\"\n[model_providers.p.http_headers]\n"
       "A = \"1\"\n",
       "q",
       "[model_providers]\n[model_providers.p]\nname = \"P\"\n[model_providers.p.http_headers]\nA "
       "= \"1\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorWorld w;
    if (c.before) {
      write_text(config_of(w), *c.before);
    }
    auto view = remove_codex_provider(c.id, w.files);
    ASSERT_TRUE(view.ok()) << view.error().message;
    EXPECT_EQ(content(config_of(w)), c.after);
    EXPECT_EQ(view.value(), list_codex_providers(config_of(w)));
    for (const CodexProviderEntry& p : view->providers) {
      EXPECT_NE(p.id, config_files::trimmed(c.id));
    }
  }
}

// Activation asks just that a key of that name exists under model_providers, whatever its value.
TEST(CodexProviderConfig, ActivateNeedsTheEntryOnly) {
  EditorWorld w;
  auto missing = select_codex_provider("x", w.files);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "provider 'x' not found in config.toml");
  // A refused activation must not create the file.
  EXPECT_FALSE(content(config_of(w)));

  // `odd` holds a number, so it can be activated although the listing will not show it.
  write_text(config_of(w), "model = \"m\" # c\n[model_providers]\nodd = 1\nb = { name = \"B\" }\n");
  auto odd = select_codex_provider(" odd ", w.files);
  ASSERT_TRUE(odd.ok()) << odd.error().message;
  EXPECT_EQ(odd->active_id, "odd");
  // The new line goes above the [model_providers] header; below it, TOML would read the key as
  // part of that table.
  EXPECT_EQ(content(config_of(w)),
            "model = \"m\" # c\nmodel_provider = \"odd\"\n[model_providers]\n"
            "odd = 1\nb = { name = \"B\" }\n");
  auto b = select_codex_provider("b", w.files);
  ASSERT_TRUE(b.ok());
  // `odd` is left out of the list, so b is the single entry and index 0 is valid.
  ASSERT_EQ(b->providers.size(), 1u);
  EXPECT_TRUE(b->providers[0].active);
  EXPECT_EQ(b->providers[0].model, "m");
  auto none = select_codex_provider("zz", w.files);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "provider 'zz' not found in config.toml");
}

TEST(CodexProviderConfig, BlankIdsAndUnusableFilesAreRefused) {
  EditorWorld w;
  // Both calls run before the loop body starts, since the list is built first. A blank id is
  // refused ahead of any look at the file, which does not exist yet.
  for (auto result : {remove_codex_provider(" ", w.files), select_codex_provider("", w.files)}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "provider id must not be empty");
  }
  // TOML forbids defining the same table twice, so this is a syntax error although each line is
  // well formed.
  write_text(config_of(w), "[t]\n[t]\n");
  for (auto result : {remove_codex_provider("t", w.files), select_codex_provider("t", w.files)}) {
    ASSERT_FALSE(result.ok());
    // rfind with position 0 can match at the start and nowhere else, so this is a prefix test.
    EXPECT_EQ(result.error().message.rfind(config_of(w).string() + " is not valid TOML: ", 0), 0u)
        << result.error().message;
  }
  EXPECT_EQ(content(config_of(w)), "[t]\n[t]\n");
}

TEST(CodexProviderConfig, WritesKeepTheModeAndSurviveFailures) {
  EditorWorld w;
  write_text(config_of(w), kUserConfig);
  // Windows files have no mode to keep; there the failure and the lock are what is checked.
#ifndef _WIN32
  std::filesystem::permissions(config_of(w), static_cast<std::filesystem::perms>(0640));
#endif
  // Lets the write reach its rename step and fail there; the user's file must then still hold its
  // old text in full.
  w.ops.fail = fakes::FailingFileOps::Step::rename;
  auto failed = select_codex_provider("ds", w.files);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.rfind("write " + config_of(w).string() + " failed: ", 0), 0u);
  EXPECT_EQ(content(config_of(w)), kUserConfig);
  // The step would fail again in the next save if it stayed set.
  w.ops.fail.reset();
  ASSERT_TRUE(upsert_codex_provider({"n", "N", "http://h", "", "", "", false}, w.files).ok());
#ifndef _WIN32
  // The save must carry the 0640 set above over to the new content and not fall back to a default
  // mode.
  EXPECT_EQ(testing::mode_of(config_of(w)), 0640u);
#endif

  // An exception that escapes the locked section poisons the lock. This comes last because the
  // next save through the same lock is refused.
  EXPECT_THROW(w.lock.with([]() -> Result<void> { throw std::runtime_error("fault"); }),
               std::runtime_error);
  auto poisoned = upsert_codex_provider({"n", "N", "http://h", "", "", "", false}, w.files);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error().message, "config lock poisoned");
}

}  // namespace
}  // namespace quilltap::providers::codex_provider_config
