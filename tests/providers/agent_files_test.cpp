// The four editors of the agents' own files, each through its real save on a home folder of the
// test's own: a key holding the mask glyph is never stored, a linked file is written where the
// link points (also when nothing is there yet), a read-only file is left alone, a file given a
// key becomes owner-only, the temporary files of a write that died are cleared, and a save keeps
// every key its form does not carry.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_clock.hpp"
#include "json/value.hpp"
#include "log/log.hpp"
#include "providers/claude_config.hpp"
#include "providers/cli_takeover.hpp"
#include "providers/codex_provider_config.hpp"
#include "providers/editor_files.hpp"
#include "providers/model_provider_store.hpp"
#include "providers/opencode_config.hpp"
#include "providers/pi_config.hpp"

namespace quilltap::providers {
namespace {

namespace fs = std::filesystem;
using config_files::EditorFiles;
using testing::content;
using testing::EditorWorld;
#ifndef _WIN32
using testing::mode_of;
#endif
using testing_support::write_text;

const std::string kStoredKey = "sk-stored-secret-9876";
const std::string kOtherKey = "sk-other-secret-5555";
const std::string kMasked = model_provider_store::mask_api_key(kStoredKey);  // sk-••••••••9876

template <typename View>
Result<void> done(const Result<View>& result) {
  if (!result) {
    return result.error();
  }
  return {};
}

struct Editor {
  const char* name;
  // The file a save writes the provider and its key into.
  fs::path (*file)(const fs::path& home);
  // Saves provider `id` (Claude Code has one provider: no id) with the API key `key`.
  Result<void> (*save)(const EditorFiles& files, const std::string& id, const std::string& key);
  bool has_ids;
};

const Editor kEditors[] = {
    {"Claude Code", [](const fs::path& home) { return home / ".claude" / "settings.json"; },
     [](const EditorFiles& files, const std::string&, const std::string& key) {
       return done(claude_config::apply_claude_provider({"", "http://h", key, {}, {}}, files));
     },
     false},
    {"Codex", [](const fs::path& home) { return home / ".codex" / "config.toml"; },
     [](const EditorFiles& files, const std::string& id, const std::string& key) {
       return done(codex_provider_config::upsert_codex_provider(
           {id, "P", "http://h", "responses", key, "", false}, files));
     },
     true},
    {"OpenCode",
     [](const fs::path& home) { return home / ".config" / "opencode" / "opencode.json"; },
     [](const EditorFiles& files, const std::string& id, const std::string& key) {
       return done(opencode_config::upsert_opencode_provider(
           {id, "P", "", "http://h", key, {}, {{"m", ""}}}, files));
     },
     true},
    {"Pi", [](const fs::path& home) { return home / ".pi" / "agent" / "models.json"; },
     [](const EditorFiles& files, const std::string& id, const std::string& key) {
       return done(
           pi_config::upsert_pi_provider({id, "", "http://h", key, "", {{"m", ""}}, false}, files));
     },
     true},
};

// The file an editor writes for provider `id` with `key`, made by a real save in a fresh home.
std::string written_by(const Editor& editor, const std::string& id, const std::string& key) {
  EditorWorld fresh;
  EXPECT_TRUE(editor.save(fresh.files, id, key).ok());
  return content(editor.file(fresh.home())).value_or("(nothing written)");
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AgentFiles, AMaskedKeyKeepsTheStoredKeyOrFails) {
  struct Stored {
    std::string id;
    std::string key;
  };
  struct Case {
    const char* name;
    std::optional<Stored> stored;
    std::string given;
    std::optional<Stored> kept;  // nothing: the save fails and writes nothing
    bool needs_ids = false;
  };
  const std::vector<Case> cases = {
      {"the view's own mask", Stored{"p", kStoredKey}, kMasked, Stored{"p", kStoredKey}},
      {"the mask of a key the file no longer holds", Stored{"p", kOtherKey}, kMasked,
       Stored{"p", kOtherKey}},
      {"a typed key with one glyph in it", Stored{"p", kOtherKey}, "sk-new•key-0000",
       Stored{"p", kOtherKey}},
      {"a mask with no file", std::nullopt, kMasked, std::nullopt},
      {"a mask copied from another provider", Stored{"q", kStoredKey}, kMasked, std::nullopt, true},
      {"a real key replaces the stored one", Stored{"p", kOtherKey}, " " + kStoredKey + " ",
       Stored{"p", kStoredKey}},
  };
  for (const Editor& editor : kEditors) {
    for (const Case& c : cases) {
      if (c.needs_ids && !editor.has_ids) {
        continue;
      }
      SCOPED_TRACE(std::string(editor.name) + ": " + c.name);
      EditorWorld w;
      const fs::path file = editor.file(w.home());
      if (c.stored) {
        write_text(file, written_by(editor, c.stored->id, c.stored->key));
      }
      const auto before = content(file);
      const auto saved = editor.save(w.files, "p", c.given);
      if (c.kept) {
        ASSERT_TRUE(saved.ok()) << saved.error().message;
        EXPECT_EQ(content(file), written_by(editor, c.kept->id, c.kept->key));
      } else {
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().message, "the API key is shown masked; type the key again");
        EXPECT_EQ(content(file), before);
      }
      EXPECT_EQ(content(file).value_or("").find("•"), std::string::npos);
    }
  }
}

// A config path that is a link (a dotfiles checkout) is written at the link's end, a relative
// target taken from the link's folder, also when that file or its folders are not made yet.
TEST(AgentFiles, ALinkedFileIsWrittenWhereTheLinkPoints) {
#ifdef _WIN32
  GTEST_SKIP() << testing::kNoLinksOnWindows;
#endif
  struct Case {
    const char* name;
    bool target_exists;
    bool chained;  // the link points at a second link
  };
  const Case cases[] = {
      {"a relative link to a file not made yet", false, false},
      {"a relative link to an existing file", true, false},
      {"a link to a link to a file not made yet", false, true},
  };
  for (const Editor& editor : kEditors) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(editor.name) + ": " + c.name);
      EditorWorld w;
      const fs::path link = editor.file(w.home());
      const fs::path target = w.dir / "dotfiles" / "agent" / "conf" / link.filename();
      fs::create_directories(link.parent_path());
      if (c.target_exists) {
        write_text(target, written_by(editor, "p", kOtherKey));
#ifndef _WIN32
        fs::permissions(target, static_cast<fs::perms>(0640));
#endif
      }
      fs::path first = target;
      if (c.chained) {
        first = w.dir / "links" / link.filename();
        fs::create_directories(first.parent_path());
        fs::create_symlink(fs::relative(target, first.parent_path()), first);
      }
      const fs::path link_text = fs::relative(first, link.parent_path());
      fs::create_symlink(link_text, link);

      ASSERT_TRUE(editor.save(w.files, "p", "").ok());
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(fs::read_symlink(link), link_text);
      if (c.chained) {
        EXPECT_TRUE(fs::is_symlink(first));
      }
      EXPECT_EQ(content(target), written_by(editor, "p", ""));
      // Windows files and folders have no mode; there the target and the links are checked.
#ifndef _WIN32
      EXPECT_EQ(mode_of(target), c.target_exists ? 0640u : 0600u);
      if (!c.target_exists) {
        EXPECT_EQ(mode_of(w.dir / "dotfiles"), 0700u);
        EXPECT_EQ(mode_of(target.parent_path()), 0700u);
      }
#endif
      EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{link.filename().string()})
          << "the temporary file goes beside the target and away";
      EXPECT_EQ(names_in(link.parent_path()), std::vector<std::string>{link.filename().string()});
    }
  }
}

// The user's "leave this alone": a file without the owner-write bit is never replaced, also
// when the program runs as root. On Windows the same permissions make the file read-only.
TEST(AgentFiles, AReadOnlyFileIsNotReplaced) {
  for (const Editor& editor : kEditors) {
    SCOPED_TRACE(editor.name);
    EditorWorld w;
    const fs::path file = editor.file(w.home());
    const std::string before = written_by(editor, "p", kOtherKey);
    write_text(file, before);
    fs::permissions(file, static_cast<fs::perms>(0444));
    const auto saved = editor.save(w.files, "p", kStoredKey);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message, "write " + file.string() + " failed: Permission denied");
    EXPECT_EQ(content(file), before);
#ifdef _WIN32
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
    // The temporary folder can be removed only once its file may be written again.
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
#else
    EXPECT_EQ(mode_of(file), 0444u);
#endif
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{file.filename().string()});
  }
}

// A file that gets a real key loses its group and other access, and one info line says so
// without the key; a save that writes no key leaves the mode as the user set it.
TEST(AgentFiles, AFileGivenAKeyBecomesOwnerOnly) {
  struct Case {
    const char* name;
    unsigned mode;
    std::string key;
    unsigned want;
  };
  const Case cases[] = {
      {"world-readable, a key", 0644, kStoredKey, 0600},
      {"group-readable, the stored key kept through its mask", 0640, kMasked, 0600},
      {"world-readable, no key", 0644, "", 0644},
      {"owner-only already", 0600, kStoredKey, 0600},
  };
  for (const Editor& editor : kEditors) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(editor.name) + ": " + c.name);
      EditorWorld w;
      const fs::path file = editor.file(w.home());
      write_text(file, written_by(editor, "p", c.key.empty() ? "" : kStoredKey));
#ifndef _WIN32
      fs::permissions(file, static_cast<fs::perms>(c.mode));
#endif
      std::ostringstream out;
      auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
      log::init(log::Filter::parse("quilltap_lib::services::config_files=info"), sink);
      const auto saved = editor.save(w.files, "p", c.key);
      log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
      ASSERT_TRUE(saved.ok()) << saved.error().message;
      EXPECT_EQ(content(file), written_by(editor, "p", c.key.empty() ? "" : kStoredKey));
      const std::string logged = out.str();
      EXPECT_EQ(logged.find(kStoredKey), std::string::npos) << logged;
      // A Windows file has no mode to narrow: the new file's owner-only access list is made
      // before the rename, as Win32Paths.PrivateFolderAndOwnerOnlyFileAreTheUserAndSystemAlone
      // checks, and no mode is logged.
#ifdef _WIN32
      EXPECT_EQ(logged, "");
#else
      EXPECT_EQ(mode_of(file), c.want);
      if (c.want != c.mode) {
        EXPECT_NE(logged.find(file.string() + " holds an API key: access narrowed to its owner (" +
                              fmt::format("{:04o} -> {:04o})", c.mode, c.want)),
                  std::string::npos)
            << logged;
        EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
      } else {
        EXPECT_EQ(logged, "");
      }
#endif
    }
  }
}

// Takeover puts its placeholder into auth.json and the user's own key back when it ends: only
// the file that gets the real key back is narrowed; a read-only one is refused as by the editors.
TEST(AgentFiles, TakeoverNarrowsOnlyAFileGivenBackTheUsersKey) {
  namespace takeover = cli_takeover;
  EditorWorld w;
  config_files::ConfigLock claude_lock;
  config_files::ConfigLock pi_lock;
  fakes::FakeClock clock;
  const takeover::TakeoverFiles files{
      w.home(), w.dir / "data" / "takeover.json", "", w.ops, clock, claude_lock, w.lock, pi_lock};
  const fs::path auth = w.home() / ".codex" / "auth.json";
  const std::string user_auth = R"({"OPENAI_API_KEY": ")" + kStoredKey + R"("})";
  write_text(auth, user_auth);
#ifndef _WIN32
  fs::permissions(auth, static_cast<fs::perms>(0644));
#endif
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  log::init(log::Filter::parse("quilltap_lib::services::config_files=info"), sink);
  ASSERT_TRUE(takeover::enable_cli_takeover(files, takeover::TakeoverCli::kCodex, 15721).ok());
#ifndef _WIN32
  EXPECT_EQ(mode_of(auth), 0644u) << "the placeholder is no secret";
#endif
  EXPECT_EQ(content(auth).value_or("").find(kStoredKey), std::string::npos);
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(takeover::disable_cli_takeover(files, takeover::TakeoverCli::kCodex, 15721).ok());
  log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  EXPECT_NE(content(auth).value_or("").find(kStoredKey), std::string::npos);
  // Windows: no mode to narrow or log (the access list is made owner-only without a word).
#ifndef _WIN32
  EXPECT_EQ(mode_of(auth), 0600u);
  EXPECT_NE(out.str().find(auth.string() + " holds an API key: access narrowed to its owner "
                                           "(0644 -> 0600)"),
            std::string::npos)
      << out.str();
#endif
  EXPECT_EQ(out.str().find(kStoredKey), std::string::npos);

  const fs::path settings = w.home() / ".claude" / "settings.json";
  write_text(settings, "{}");
  fs::permissions(settings, static_cast<fs::perms>(0444));
  const auto refused = takeover::enable_cli_takeover(files, takeover::TakeoverCli::kClaudeCode, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "write " + settings.string() + ": Permission denied");
  EXPECT_EQ(content(settings), "{}");
#ifdef _WIN32
  fs::permissions(settings, fs::perms::owner_write, fs::perm_options::add);
#endif
}

// A write killed between creating its temporary file and renaming it leaves that file (with
// the key in it) beside the agent's file; the next write of the same file clears it.
TEST(AgentFiles, TheNextWriteClearsTheTemporaryFilesOfAWriteThatDied) {
  for (const Editor& editor : kEditors) {
    SCOPED_TRACE(editor.name);
    EditorWorld w;
    const fs::path file = editor.file(w.home());
    const std::string name = file.filename().string();
    const std::vector<std::string> foreign = {
        "." + name + ".tmp-0123456789",    // too short
        "." + name + ".tmp-0123456789AB",  // not lower-case hex
        ".other.json.tmp-0123456789ab",    // another file's
        name + ".tmp-0123456789ab",        // not hidden
    };
    for (const std::string& left : foreign) {
      write_text(file.parent_path() / left, "x");
    }
    write_text(file.parent_path() / ("." + name + ".tmp-0123456789ab"), kStoredKey);
    write_text(file.parent_path() / ("." + name + ".tmp-ffffffffffff"), kStoredKey);
    ASSERT_TRUE(editor.save(w.files, "p", kStoredKey).ok());
    std::vector<std::string> want = foreign;
    want.push_back(name);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(file.parent_path()), want);
  }
}

// A save replaces the fields its form carries and nothing else of the stored entry.
TEST(AgentFiles, ASaveKeepsTheKeysItsFormDoesNotCarry) {
  {
    SCOPED_TRACE("Pi");
    EditorWorld w;
    const fs::path file = w.home() / ".pi" / "agent" / "models.json";
    write_text(file, R"({"providers": {
  "p": {"api": "openai-completions", "apiKey": ")" +
                         kStoredKey + R"(", "baseUrl": "http://old",
        "compat": {"supportsDeveloperRole": false}, "name": "Old",
        "models": [{"id": "m1", "name": "Old m1", "contextWindow": 200000, "maxTokens": 8192},
                   {"id": "gone", "contextWindow": 1}, {"id": "m1", "reasoning": true}]},
  "other": {"baseUrl": "http://o", "x": 1}}})");
    const records::PiProviderEntry entry{"p",
                                         "",
                                         "http://new",
                                         kMasked,
                                         "openai-completions",
                                         {{"m1", "M1"}, {"m2", ""}, {"m1", ""}},
                                         false};
    ASSERT_TRUE(pi_config::upsert_pi_provider(entry, w.files).ok());
    EXPECT_EQ(content(file), R"({
  "providers": {
    "other": {
      "baseUrl": "http://o",
      "x": 1
    },
    "p": {
      "api": "openai-completions",
      "apiKey": "sk-stored-secret-9876",
      "baseUrl": "http://new",
      "compat": {
        "supportsDeveloperRole": false
      },
      "models": [
        {
          "contextWindow": 200000,
          "id": "m1",
          "maxTokens": 8192,
          "name": "M1"
        },
        {
          "id": "m2",
          "name": "m2"
        },
        {
          "id": "m1",
          "name": "m1",
          "reasoning": true
        }
      ]
    }
  }
}
)");
  }
  {
    SCOPED_TRACE("OpenCode");
    EditorWorld w;
    const fs::path file = w.home() / ".config" / "opencode" / "opencode.json";
    write_text(file, R"({"provider": {"p": {
  "name": "Old", "npm": "@ai-sdk/anthropic", "extra": true,
  "options": {"apiKey": ")" +
                         kStoredKey + R"(", "baseURL": "http://old", "timeout": 600000,
              "headers": {"X-Old": "1"}},
  "models": {"m1": {"name": "Old m1", "limit": {"context": 200000, "output": 8192}},
             "gone": {"name": "G"}}}}})");
    records::OpenCodeProviderEntry entry{
        "p", "New", "", "http://new/", kMasked, {{"X-New", "2"}}, {{"m1", "M1"}, {"m2", ""}}};
    ASSERT_TRUE(opencode_config::upsert_opencode_provider(entry, w.files).ok());
    EXPECT_EQ(content(file), R"({
  "provider": {
    "p": {
      "extra": true,
      "models": {
        "m1": {
          "limit": {
            "context": 200000,
            "output": 8192
          },
          "name": "M1"
        },
        "m2": {
          "name": "m2"
        }
      },
      "name": "New",
      "npm": "@ai-sdk/openai-compatible",
      "options": {
        "apiKey": "sk-stored-secret-9876",
        "baseURL": "http://new",
        "headers": {
          "X-New": "2"
        },
        "timeout": 600000
      }
    }
  }
}
)");
    // A save that takes the key and the headers away leaves the options' other keys.
    entry.api_key = "";
    entry.headers.clear();
    ASSERT_TRUE(opencode_config::upsert_opencode_provider(entry, w.files).ok());
    auto options = json::parse_value(*content(file));
    ASSERT_TRUE(options.ok());
    EXPECT_EQ((*options)["provider"]["p"]["options"],
              json::Value({{"baseURL", "http://new"}, {"timeout", 600000}}));
  }
}

}  // namespace
}  // namespace quilltap::providers
