/*
 * Exercises the conversation store against real files in a temporary folder, with a fake clock and
 * file operations that can be told to fail. Most cases follow one path: put files in place or
 * create a conversation, call the store, then compare three views that have to agree: the returned
 * value, the conversation the store holds in memory, and the text on disk. Expected file texts
 * come from the records functions, so these tests pin when and where something is written rather
 * than the JSON layout. Opening a second store on the same folder stands for the next program
 * start, where loading, repair and clean-up happen.
 */
#include "conversations/conversation_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fakes/failing_file_ops.hpp"
#include "fakes/fake_clock.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/save_error.hpp"

namespace quilltap::conversations::conversation_store {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing_support::fixture;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// Start time of the fake clock, in milliseconds. It is larger than 32 bits can hold, so a
// timestamp narrowed on its way through memory or JSON would no longer compare equal.
constexpr std::int64_t kStart = 1'767'605'400'900;

// Keeps the order of the list, so a comparison with ElementsAre checks sorting as well as
// membership.
std::vector<std::string> summary_ids(const std::vector<ConversationSummary>& list) {
  std::vector<std::string> out;
  for (const auto& summary : list) {
    out.push_back(summary.id);
  }
  return out;
}

// Gives each test its own temporary folder, clock and file operations. Stores are locals of the
// test body and are destroyed before these members. That order matters, because a store goes on
// using the clock and the file operations after it is opened: tests move the clock or set a
// failure later and the store reacts.
class ConversationStoreTest : public ::testing::Test {
 protected:
  // Only the path is formed here. The folder does not exist until a test writes a file into it or
  // the store makes its first write, and some tests rely on its absence.
  fs::path folder() const { return dir_.path() / ".quilltap" / "conversations"; }
  fs::path file(const std::string& name) const { return folder() / name; }
  // Loads the folder afresh on each call, so a second call within a test plays the next start. No
  // background argument is passed, and in this mode index.json is already up to date when a
  // changing call returns.
  ConversationStore open() { return ConversationStore(folder(), clock_, ops_); }
  // Names of everything in the folder, hidden and set-aside files included, so a comparison with
  // the full list also proves that nothing else was left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // With the error code a missing folder gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) {
      out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, so sorting is what makes exact comparisons possible. The
    // order is by byte: names starting with a dot come first, and conv_1.json comes before
    // conv_1.json.corrupt-.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A conversation file's text from its key/value members (without braces).
  static std::string conv(const std::string& id, const std::string& extra,
                          std::uint64_t updated = 100) {
    // The extra text lands directly behind the updatedAtMs number, so it has to start with a comma
    // or be empty. The id goes in unescaped and must not contain quotes or backslashes. An agent
    // id and both times are always present, so the result lacks none of the fields that loading
    // insists on.
    return R"({"id":")" + id + R"(","agentId":"codex","createdAtMs":50,"updatedAtMs":)" +
           std::to_string(updated) + extra + "}";
  }
  // Begins with a comma so that it fits the extra parameter of conv(), and further members can be
  // appended behind it.
  static std::string one_message() {
    return R"(,"messages":[{"id":"msg_1","role":"user","text":"hi","createdAtMs":60}])";
  }

  TempDir dir_;
  fakes::FakeClock clock_{kStart};
  fakes::FailingFileOps ops_;
};

// The code an operation's Error carries names its kind, and reads back as that kind.
TEST(ConversationErrors, EveryKindKeepsItsCodeBothWays) {
  const std::pair<ConversationErrorKind, std::string_view> cases[] = {
      {ConversationErrorKind::kNotFound, "NotFound"},
      {ConversationErrorKind::kArchived, "Archived"},
      {ConversationErrorKind::kNotArchived, "NotArchived"},
      {ConversationErrorKind::kWorkdirMissing, "WorkdirMissing"},
      {ConversationErrorKind::kInvalidWorkdir, "InvalidWorkdir"},
  };
  for (const auto& [kind, code] : cases) {
    const Error error = conversation_error(ConversationError{kind, "/gone"});
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, conversation_error_text(ConversationError{kind, "/gone"})) << code;
    EXPECT_EQ(conversation_error_kind(code), kind) << code;
  }
  // The lookup is exact, case included: \"notfound\" is not \"NotFound\". Codes from outside this
  // set give no kind rather than a default one.
  for (const std::string_view other : {"save_failed", "notfound", ""}) {
    EXPECT_EQ(conversation_error_kind(other), std::nullopt) << other;
  }
}

TEST_F(ConversationStoreTest, CreateWritesFileAndIndexAtOnce) {
  ConversationStore store = open();
  // Blanks around the folder and the mode are there to show that both are trimmed before they are
  // stored.
  const Conversation c =
      store.create_conversation("codex", std::string("  /tmp/x  "), std::string(" askAll "))
          .value();
  // std::regex: gtest's own regular expressions on Windows know no brackets or counts.
  EXPECT_TRUE(std::regex_match(c.id, std::regex("conv_[0-9a-f]{8}"))) << c.id;
  // Both times come from one reading of the clock, so a new conversation starts with equal values.
  EXPECT_EQ(c.created_at_ms, static_cast<std::uint64_t>(kStart));
  EXPECT_EQ(c.updated_at_ms, c.created_at_ms);
  EXPECT_EQ(c.workdir_override, "/tmp/x");
  EXPECT_EQ(c.approval_mode, "askAll");
  const std::string text = read_text(file(c.id + ".json"));
  // Comparing whole texts shows that the file holds exactly the returned conversation. The next
  // two checks fix details of the format: no newline after the closing brace, and an absent title
  // written as null instead of being left out.
  EXPECT_EQ(text, records::write_conversation_file(c));
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"title\": null"), std::string::npos);
  // Read straight after the call without waiting, which holds because this store runs without its
  // worker.
  EXPECT_EQ(read_text(file("index.json")),
            records::write_conversation_index({records::conversation_summary(c)}));
  testing_support::expect_owner_only_file(file(c.id + ".json"));
}

TEST_F(ConversationStoreTest, CreateKeepsOnlyTheThreeApprovalModesAndTrimsTheFolder) {
  ConversationStore store = open();
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> kept;
  };
  // The mode is trimmed first and then matched exactly. Thus \" askAll \" is kept as \"askAll\",
  // while \"ASKALL\" and \"ask_all\" become no mode at all. An unknown mode is dropped silently;
  // creation still succeeds.
  const Case cases[] = {{" askAll ", "askAll"},      {"safe", "safe"},          {"auto", "auto"},
                        {"ASKALL", std::nullopt},    {"ask_all", std::nullopt}, {"", std::nullopt},
                        {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(store.create_conversation("pi", std::nullopt, c.given).value().approval_mode, c.kept)
        << c.given.value_or("<none>");
  }
  EXPECT_EQ(
      store.create_conversation("pi", std::string("   "), std::nullopt).value().workdir_override,
      std::nullopt);
  // Creation does not check that the folder exists and stores the path as given.
  // update_conversation_workdir does check, and refuses a path that is not a directory.
  EXPECT_EQ(store.create_conversation("pi", std::string("/no/such"), std::nullopt)
                .value()
                .workdir_override,
            "/no/such");
}

// The title is the trimmed text of the first message whose role is exactly \"user\", limited to 32
// characters, with an ellipsis added only when something was cut off.
TEST_F(ConversationStoreTest, AutoTitleFromTheFirstUserMessage) {
  // Exactly at the limit: 32 letters stay as they are, and one letter more gives the same 32
  // followed by the ellipsis.
  const std::string s32(32, 'a');
  struct Case {
    std::vector<std::pair<std::string, std::string>> messages;  // role, text
    std::optional<std::string> title;
  };
  // Checks that the limit counts characters, not bytes. Each of these takes three bytes in UTF-8,
  // so 40 of them are 120 bytes and the kept 32 are 96. A cut after 32 bytes would leave ten
  // characters and a broken eleventh.
  std::string chinese40;
  for (int i = 0; i < 40; ++i) {
    chinese40 += "中";
  }
  std::string chinese32;
  for (int i = 0; i < 32; ++i) {
    chinese32 += "中";
  }
  // The blank case matters: \" \\t \" trims to an empty title, and that counts as set, so the
  // following \"later\" does not replace it. Messages of other roles are passed over without using
  // up the chance, and \"User\" is not \"user\".
  const Case cases[] = {
      {{{"user", "  fix  "}}, "fix"},
      {{{"user", s32}}, s32},
      {{{"user", s32 + "b"}}, s32 + "…"},
      {{{"user", chinese40}}, chinese32 + "…"},
      {{{"assistant", "a"}, {"system", "b"}, {"error", "c"}}, std::nullopt},
      {{{"assistant", "a"}, {"user", "second"}}, "second"},
      {{{"user", " \t "}, {"user", "later"}}, ""},
      {{{"User", "x"}}, std::nullopt},
  };
  ConversationStore store = open();
  for (const auto& c : cases) {
    const std::string id = store.create_conversation("pi", std::nullopt, std::nullopt).value().id;
    for (const auto& [role, text] : c.messages) {
      ASSERT_TRUE(store.append_conversation_message(id, role, text, std::nullopt, std::nullopt));
    }
    const Conversation got = *store.find_conversation(id);
    EXPECT_EQ(got.title, c.title) << c.messages.front().second;
    // The source follows whether a title is present, not whether it has text, so the empty title
    // is marked \"auto\" as well.
    EXPECT_EQ(got.title_source, c.title ? std::optional<std::string>("auto") : std::nullopt);
  }
}

TEST_F(ConversationStoreTest, AppendKeepsTextAndNeverMovesTimeBack) {
  ConversationStore store = open();
  const std::string id = store.create_conversation("pi", std::nullopt, std::nullopt).value().id;
  // The message takes the clock's time as it is, kStart - 5000, but the conversation's updatedAtMs
  // stays at the later of the old and new values, kStart. Without that rule a clock set back would
  // move a conversation down the list just when it was used.
  clock_.set_ms(kStart - 5000);  // the clock went backwards
  auto entry = store.append_conversation_message(id, "user", " raw\n", std::string("desktop"),
                                                 std::string("cmd_1"));
  ASSERT_TRUE(entry);
  EXPECT_TRUE(std::regex_match(entry->id, std::regex("msg_[0-9a-f]{8}"))) << entry->id;
  // Stored text is not trimmed; only the title made from it is.
  EXPECT_EQ(entry->text, " raw\n");
  EXPECT_EQ(entry->created_at_ms, static_cast<std::uint64_t>(kStart - 5000));
  const Conversation got = *store.find_conversation(id);
  EXPECT_EQ(got.updated_at_ms, static_cast<std::uint64_t>(kStart));
  EXPECT_EQ(got.messages.back(), *entry);
  EXPECT_EQ(read_text(file(id + ".json")), records::write_conversation_file(got));
  EXPECT_FALSE(store.append_conversation_message("conv_nope", "user", "x", {}, {}));

  // Renames, flags, overrides and the command id leave updatedAtMs alone.
  clock_.set_ms(kStart + 99999);
  ASSERT_TRUE(store.update_conversation_meta(id, std::string("T"), true, true).ok());
  ASSERT_TRUE(store.update_conversation_model(id, std::string("m"), std::string("p")).ok());
  store.set_latest_command_id(id, std::string("cmd_2"));
  EXPECT_EQ(store.find_conversation(id)->updated_at_ms, static_cast<std::uint64_t>(kStart));
}

TEST_F(ConversationStoreTest, UpdatesSetTheirFields) {
  ConversationStore store = open();
  const std::string id = store.create_conversation("pi", std::nullopt, std::nullopt).value().id;

  auto s = store.update_conversation_model(id, std::string(" m1 "), std::string(" p1 "));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->model_override, "m1");
  EXPECT_EQ(s->model_provider_override, "p1");
  // A provider is not kept without a model: leaving the model out clears both, even though a
  // provider is given.
  s = store.update_conversation_model(id, std::nullopt, std::string("p2"));
  EXPECT_EQ(s->model_override, std::nullopt);
  EXPECT_EQ(s->model_provider_override, std::nullopt);

  // Sets both overrides again so that there is something for the agent change to clear.
  ASSERT_TRUE(store.update_conversation_model(id, std::string("m1"), std::string("p1")).ok());
  s = store.update_conversation_agent(id, " pi ");
  EXPECT_EQ(s->agent_id, "pi");
  EXPECT_EQ(s->model_override, std::nullopt);  // cleared even for the same agent
  EXPECT_EQ(s->model_provider_override, std::nullopt);

  s = store.update_conversation_approval_mode(id, std::string(" auto "));
  EXPECT_EQ(s->approval_mode, "auto");
  // An unknown mode is not ignored here: it replaces the stored \"auto\" with no mode.
  s = store.update_conversation_approval_mode(id, std::string("Auto"));
  EXPECT_EQ(s->approval_mode, std::nullopt);

  // In this call an argument of nullopt means leave as is. The pin set here therefore survives the
  // next call, which passes none for it.
  s = store.update_conversation_meta(id, std::string("  Named "), std::nullopt, true);
  EXPECT_EQ(s->title, "Named");
  EXPECT_EQ(s->title_source, "manual");
  EXPECT_TRUE(s->is_pinned);
  s = store.update_conversation_meta(id, std::string("   "), true, std::nullopt);
  EXPECT_EQ(s->title, "Named");  // a blank rename changes nothing
  EXPECT_TRUE(s->archived);
  EXPECT_TRUE(s->is_pinned);
  // This is the first user message, which would normally supply the title, but a title is already
  // there and stays. It also shows that an archived conversation still accepts messages.
  EXPECT_TRUE(store.append_conversation_message(id, "user", "no longer titles", {}, {}));
  EXPECT_EQ(store.find_conversation(id)->title, "Named");

  s = store.update_conversation_workdir(id, std::string(" " + dir_.path().string() + " "));
  EXPECT_EQ(s->workdir_override, dir_.path().string());
  // An empty folder clears the override and skips the directory check that a non-empty one has to
  // pass.
  s = store.update_conversation_workdir(id, std::string(""));
  EXPECT_EQ(s->workdir_override, std::nullopt);
  EXPECT_EQ(read_text(file(id + ".json")),
            records::write_conversation_file(*store.find_conversation(id)));
}

// Checks code and text of refused operations, and which refusal comes first when two apply. The
// folder is checked before the id is looked up, so a bad folder with an unknown id reports
// InvalidWorkdir.
TEST_F(ConversationStoreTest, ErrorTextsAndTheirPrecedence) {
  ConversationStore store = open();
  const std::string id = store.create_conversation("pi", std::nullopt, std::nullopt).value().id;
  write_text(dir_ / "plain-file", "x");
  const std::string not_folder = (dir_ / "plain-file").string();

  struct Case {
    std::string name;
    Result<ConversationSummary> got;
    std::string code;
    std::string text;
  };
  // The store calls run while this array is being built, in the order written; the loop only
  // inspects their results. The expected texts name the trimmed path, although the first case
  // passes it with blanks around it.
  const Case cases[] = {
      {"file as workdir", store.update_conversation_workdir(id, " " + not_folder + " "),
       "InvalidWorkdir", "workdir does not exist or is not a directory: " + not_folder},
      {"bad workdir wins over unknown id", store.update_conversation_workdir("conv_x", not_folder),
       "InvalidWorkdir", "workdir does not exist or is not a directory: " + not_folder},
      {"NUL inside an existing folder's path",
       store.update_conversation_workdir(id, dir_.path().string() + std::string("\0junk", 5)),
       "InvalidWorkdir",
       "workdir does not exist or is not a directory: " + dir_.path().string() +
           std::string("\0junk", 5)},
      {"good workdir, unknown id",
       store.update_conversation_workdir("conv_x", dir_.path().string()), "NotFound",
       "conversation not found"},
      {"agent", store.update_conversation_agent("conv_x", "pi"), "NotFound",
       "conversation not found"},
      {"meta", store.update_conversation_meta("conv_x", {}, {}, {}), "NotFound",
       "conversation not found"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.name;
    EXPECT_EQ(c.got.error().code, c.code) << c.name;
    EXPECT_EQ(c.got.error().message, c.text) << c.name;
  }
  EXPECT_EQ(conversation_error_text({ConversationErrorKind::kArchived, {}}),
            "conversation is archived — restore it first");
  EXPECT_EQ(conversation_error_text({ConversationErrorKind::kWorkdirMissing, "/gone"}),
            "workdir no longer exists: /gone — change the working folder before restoring");

  // Deletion requires an archived conversation. For an unknown id the lookup fails first, so the
  // answer is \"conversation not found\" and not the demand to archive.
  auto not_archived = store.remove_conversation(id);
  ASSERT_FALSE(not_archived.ok());
  EXPECT_EQ(not_archived.error().message, "conversation must be archived before deletion");
  auto unknown = store.remove_conversation("conv_x");
  EXPECT_EQ(unknown.error().message, "conversation not found");
}

// Pinned conversations come first, then the rest by updatedAtMs with the newest on top. Archived
// ones appear only when asked for, and then in their place by time rather than at the end.
TEST_F(ConversationStoreTest, ListSortsPinnedFirstThenNewest) {
  ConversationStore store = open();
  // The creation time decides the order here, because pinning and archiving below do not touch
  // updatedAtMs. Creating them out of order, 1000, 5000, 3000, 9000, keeps insertion order from
  // passing as sorting.
  auto make = [&](std::int64_t at) {
    clock_.set_ms(at);
    return store.create_conversation("pi", std::nullopt, std::nullopt).value().id;
  };
  const std::string old_pinned = make(1000);
  const std::string newest = make(5000);
  const std::string middle = make(3000);
  const std::string archived = make(9000);
  ASSERT_TRUE(store.update_conversation_meta(old_pinned, {}, {}, true).ok());
  ASSERT_TRUE(store.update_conversation_meta(archived, {}, true, {}).ok());
  auto ids = [](const std::vector<ConversationSummary>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) {
      out.push_back(s.id);
    }
    return out;
  };
  EXPECT_THAT(ids(store.list_conversation_summaries(false)),
              ElementsAre(old_pinned, newest, middle));
  // The archived one, at 9000, comes before the newest active one, at 5000, but still after the
  // pinned one from 1000.
  EXPECT_THAT(ids(store.list_conversation_summaries(true)),
              ElementsAre(old_pinned, archived, newest, middle));
}

TEST_F(ConversationStoreTest, RemoveRewritesIndexThenDeletesFile) {
  ConversationStore store = open();
  const std::string keep = store.create_conversation("pi", std::nullopt, std::nullopt).value().id;
  const std::string gone = store.create_conversation("pi", std::nullopt, std::nullopt).value().id;
  // Archiving is the precondition for the removal on the next line.
  ASSERT_TRUE(store.update_conversation_meta(gone, {}, true, {}).ok());
  ASSERT_TRUE(store.remove_conversation(gone).ok());
  EXPECT_FALSE(fs::exists(file(gone + ".json")));
  EXPECT_EQ(store.find_conversation(gone), std::nullopt);
  EXPECT_EQ(read_text(file("index.json")),
            records::write_conversation_index(
                {records::conversation_summary(*store.find_conversation(keep))}));
}

TEST_F(ConversationStoreTest, LatestCommandIdForUnknownIdWritesNothing) {
  ConversationStore store = open();
  store.set_latest_command_id("conv_x", std::string("cmd_1"));
  // The first write creates the folder, so its absence proves that neither a conversation file nor
  // an index was written.
  EXPECT_FALSE(fs::exists(folder()));
}

// Clearing compares the given command id with the stored one and does nothing when they differ.
// That protects a later run: when the first run finishes late, it must not erase the marker by
// which a restart recognises the second run as interrupted.
TEST_F(ConversationStoreTest, LatestCommandIdIsClearedOnlyByItsOwnCommand) {
  ConversationStore store = open();
  const std::string id = store.create_conversation("pi", std::nullopt, std::nullopt).value().id;
  EXPECT_TRUE(store.append_conversation_message(id, "user", "first", {}, std::string("cmd_1")));
  store.set_latest_command_id(id, std::string("cmd_1"));
  EXPECT_TRUE(store.append_conversation_message(id, "user", "second", {}, std::string("cmd_2")));
  store.set_latest_command_id(id, std::string("cmd_2"));
  // The first run ends after the second prompt stored its id: the id stays the second's.
  EXPECT_FALSE(store.clear_latest_command_id(id, "cmd_1"));
  EXPECT_EQ(store.find_conversation(id)->latest_command_id, "cmd_2");
  EXPECT_FALSE(store.clear_latest_command_id("conv_0ff", "cmd_2"));
  {
    // A start after a kill now marks the second command as the interrupted one.
    ConversationStore reopened(folder(), clock_, ops_);
    const auto messages = reopened.find_conversation(id)->messages;
    // Two prompts plus the note that the repair appends.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages.back().text, "上次执行被中断");
    EXPECT_EQ(messages.back().command_id, "cmd_2");
  }
  // The first store still holds cmd_2 in memory, so this succeeds, and its write replaces the
  // repaired file with its own two messages. A second attempt finds no id and returns false.
  EXPECT_TRUE(store.clear_latest_command_id(id, "cmd_2"));
  EXPECT_EQ(store.find_conversation(id)->latest_command_id, std::nullopt);
  EXPECT_EQ(read_text(file(id + ".json")),
            records::write_conversation_file(*store.find_conversation(id)));
  EXPECT_FALSE(store.clear_latest_command_id(id, "cmd_2"));
}

// Returns the folder only if one is set and it is not an existing directory. Having no override
// and having an empty one both count as nothing missing. No store is opened, as the function is
// static and looks only at the given record and the disk.
TEST_F(ConversationStoreTest, MissingWorkdir) {
  records::Conversation c;
  EXPECT_EQ(ConversationStore::missing_conversation_workdir(c), std::nullopt);
  c.workdir_override = "";
  EXPECT_EQ(ConversationStore::missing_conversation_workdir(c), std::nullopt);
  c.workdir_override = dir_.path().string();
  EXPECT_EQ(ConversationStore::missing_conversation_workdir(c), std::nullopt);
  c.workdir_override = (dir_ / "gone").string();
  EXPECT_EQ(ConversationStore::missing_conversation_workdir(c), (dir_ / "gone").string());
  // The same NUL rule as for setting a folder: the path counts as missing although the part before
  // the NUL exists.
  c.workdir_override = dir_.path().string() + std::string("\0junk", 5);
  EXPECT_EQ(ConversationStore::missing_conversation_workdir(c), c.workdir_override);
}

// Puts one file for each outcome of loading into the folder: removed, repaired, kept, or skipped
// with its bytes untouched.
TEST_F(ConversationStoreTest, LoadingRepairsAndSkips) {
  const std::string broken = "{\"id\":\"conv_bad1\",";
  const std::string no_agent = R"({"id":"conv_bad2","createdAtMs":1,"updatedAtMs":2})";
  const std::string negative =
      R"({"id":"conv_bad3","agentId":"a","createdAtMs":-1,"updatedAtMs":2})";
  // A run id but no messages: nothing worth keeping, so the file is deleted instead of receiving a
  // note.
  write_text(file("conv_e0.json"), conv("conv_e0", ",\"latestCommandId\":\"cmd_e\""));
  // A message and a leftover run id mean the run was cut off. The repair appends a system note
  // carrying that id and clears the id from the conversation.
  write_text(file("conv_0a.json"),
             conv("conv_0a", one_message() + ",\"latestCommandId\":\"cmd_old\""));
  // Interrupted as well, but last updated 1,000,000 ms after the clock's time. The repair must not
  // move that time back to kStart.
  write_text(file("conv_f0.json"), conv("conv_f0", one_message() + ",\"latestCommandId\":\"cmd_f\"",
                                        static_cast<std::uint64_t>(kStart + 1'000'000)));
  write_text(file("conv_f1.json"), conv("conv_f1", one_message()));
  write_text(file("conv_bad1.json"), broken);
  write_text(file("conv_bad2.json"), no_agent);
  write_text(file("conv_bad3.json"), negative);
  write_text(file("CONV_up.json"), conv("conv_up", one_message()));
  write_text(file("conv_up.JSON"), conv("conv_up2", one_message()));
  // Not valid JSON, which does no harm: the index is written from the loaded conversations and is
  // never used as their source.
  write_text(file("index.json"), "stale");
  const std::string fine_before = read_text(file("conv_f1.json"));

  ConversationStore store = open();
  EXPECT_EQ(store.find_conversation("conv_e0"), std::nullopt);
  EXPECT_FALSE(fs::exists(file("conv_e0.json")));
  for (const char* id : {"conv_bad1", "conv_bad2", "conv_bad3", "conv_up", "conv_up2"}) {
    EXPECT_EQ(store.find_conversation(id), std::nullopt) << id;
  }
  // Files that cannot be used stay byte for byte as they were, so their content can still be
  // rescued by hand. Only a later write or delete of the same id sets such a file aside.
  EXPECT_EQ(read_text(file("conv_bad1.json")), broken);
  EXPECT_EQ(read_text(file("conv_bad2.json")), no_agent);
  EXPECT_EQ(read_text(file("conv_bad3.json")), negative);
  EXPECT_EQ(read_text(file("conv_f1.json")), fine_before);  // not rewritten

  const Conversation run = *store.find_conversation("conv_0a");
  ASSERT_EQ(run.messages.size(), 2u);
  EXPECT_EQ(run.messages[1].role, "system");
  EXPECT_EQ(run.messages[1].text, "上次执行被中断");
  EXPECT_EQ(run.messages[1].source, std::nullopt);
  EXPECT_EQ(run.messages[1].command_id, "cmd_old");
  // The note is stamped with the clock's time at opening, and updatedAtMs rises from 100 to the
  // same value.
  EXPECT_EQ(run.messages[1].created_at_ms, static_cast<std::uint64_t>(kStart));
  EXPECT_EQ(run.latest_command_id, std::nullopt);
  EXPECT_EQ(run.updated_at_ms, static_cast<std::uint64_t>(kStart));
  EXPECT_EQ(read_text(file("conv_0a.json")), records::write_conversation_file(run));
  EXPECT_EQ(store.find_conversation("conv_f0")->updated_at_ms,
            static_cast<std::uint64_t>(kStart + 1'000'000));
  const std::string index = read_text(file("index.json"));
  EXPECT_NE(index.find("\"id\": \"conv_0a\""), std::string::npos);
  // The index is written after the repairs, so the removed conversation is no longer in it.
  EXPECT_EQ(index.find("conv_e0"), std::string::npos);

  // The next start finds nothing to repair and adds nothing.
  ConversationStore again = open();
  EXPECT_EQ(again.find_conversation("conv_0a")->messages.size(), 2u);
}

// The counterpart of the repair case: with no change made during loading, not even a missing
// index.json is created.
TEST_F(ConversationStoreTest, NothingToRepairWritesNothing) {
  write_text(file("conv_f1.json"), conv("conv_f1", one_message()));
  ConversationStore store = open();
  EXPECT_THAT(names(), ElementsAre("conv_f1.json"));
  ASSERT_TRUE(store.find_conversation("conv_f1"));
}

TEST_F(ConversationStoreTest, MissingFolderGivesEmptyStoreAndIsCreatedOnFirstWrite) {
  ConversationStore store = open();
  EXPECT_TRUE(store.list_conversation_summaries(true).empty());
  EXPECT_FALSE(fs::exists(folder()));
  const std::string id = store.create_conversation("pi", std::nullopt, std::nullopt).value().id;
  EXPECT_THAT(names(), ElementsAre(id + ".json", "index.json"));
  testing_support::expect_owner_only_folder(folder());
}

// The id inside the file counts, not the file's name. The first write therefore goes to
// conv_bbbb.json and leaves conv_aaaa.json behind with the older state. At the next start both
// hold the same id, and the newer updatedAtMs decides.
TEST_F(ConversationStoreTest, IdComesFromTheContent) {
  write_text(file("conv_aaaa.json"), conv("conv_bbbb", one_message()));
  const std::string original = read_text(file("conv_aaaa.json"));
  ConversationStore store = open();
  EXPECT_EQ(store.find_conversation("conv_aaaa"), std::nullopt);
  ASSERT_TRUE(store.find_conversation("conv_bbbb"));
  EXPECT_TRUE(store.append_conversation_message("conv_bbbb", "user", "more", {}, {}));
  EXPECT_TRUE(fs::exists(file("conv_bbbb.json")));
  EXPECT_EQ(read_text(file("conv_aaaa.json")), original);
}

TEST_F(ConversationStoreTest, SameIdInTwoFilesTheNewerWins) {
  // Both directions are tried, 300 against 200 and the reverse, so a store that just took the
  // first or the last file listed would fail one of the two rounds.
  for (bool newer_in_named : {false, true}) {
    TempDir dir;
    const fs::path f = dir.path() / "conversations";
    write_text(f / "conv_0c.json",
               conv("conv_0c", one_message() + R"(,"title":"named")", newer_in_named ? 300 : 200));
    write_text(f / "conv_a.json",
               conv("conv_0c", one_message() + R"(,"title":"other")", newer_in_named ? 200 : 300));
    ConversationStore store(f, clock_);
    EXPECT_EQ(store.find_conversation("conv_0c")->title, newer_in_named ? "named" : "other");
  }
}

TEST_F(ConversationStoreTest, IdsThatCannotNameAFileAreSkippedAndTheirFilesLeftAlone) {
  // Each would have made the repair write (an interrupted run) or delete (no messages) a file
  // outside the folder or under another name.
  struct Case {
    std::string name;
    std::string text;
  };
  // An acceptable id is conv_ followed by hexadecimal digits. The slash case shows the danger:
  // conv_0a/../../models with .json added, taken from the conversations folder, leads up to the
  // models.json beside it. conv_index has the prefix, but its rest is not hexadecimal.
  const Case cases[] = {
      {"interrupted", read_text(fixture("conversations/id-outside-folder.json"))},
      {"empty", read_text(fixture("conversations/id-outside-folder-empty.json"))},
      {"no prefix", conv("models", one_message() + R"(,"latestCommandId":"cmd_1")")},
      {"slash", conv("conv_0a/../../models", one_message() + R"(,"latestCommandId":"cmd_1")")},
      {"not hex", conv("conv_index", R"(,"latestCommandId":"cmd_1")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir.path() / ".quilltap";
    // Lies next to the conversations folder and stands for any file that a wrong id could reach.
    const fs::path models = data / "models.json";
    write_text(models, R"({"defaultModels":{}})");
    write_text(data / "conversations" / "conv_0a.json", c.text);
    write_text(data / "conversations" / "conv_f1.json", conv("conv_f1", one_message()));
    ConversationStore store(data / "conversations", clock_, ops_);
    EXPECT_THAT(summary_ids(store.list_conversation_summaries(true)), ElementsAre("conv_f1"));
    EXPECT_EQ(read_text(models), R"({"defaultModels":{}})");
    EXPECT_EQ(read_text(data / "conversations" / "conv_0a.json"), c.text);
    std::vector<std::string> left;
    // Lists the whole data folder, not just the conversations, so a file written to the wrong
    // place is noticed. The expected list has no index.json either, since skipping a file is no
    // repair.
    for (const auto& e : fs::recursive_directory_iterator(data)) {
      // The generic form uses forward slashes on every platform, which the expected names rely on.
      left.push_back(fs::relative(e.path(), data).generic_string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ElementsAre("conversations", "conversations/conv_0a.json",
                                  "conversations/conv_f1.json", "models.json"));
    // The store creates its own ids only, and they name their files.
    const std::string made = store.create_conversation("pi", std::nullopt, std::nullopt).value().id;
    EXPECT_TRUE(fs::exists(data / "conversations" / (made + ".json")));
  }
}

// Removing only conv_0c.json would not be enough: the next start would load the copy and the
// deleted conversation would be back.
TEST_F(ConversationStoreTest, DeleteRemovesEveryFileThatHeldTheConversation) {
  // conv_0c lives in its own file and in a misnamed copy; whichever is newer wins.
  struct Case {
    std::string name;
    std::optional<std::uint64_t> named;  // updatedAtMs of conv_0c.json, none for no such file
    std::uint64_t copy;                  // updatedAtMs of the copy conv_a.json
  };
  const Case cases[] = {
      {"own file newer", 300, 200},
      {"copy newer", 200, 300},
      {"same age", 200, 200},
      {"only the copy", std::nullopt, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path f = dir.path() / "conversations";
    if (c.named) {
      write_text(f / "conv_0c.json", conv("conv_0c", one_message(), *c.named));
    }
    write_text(f / "conv_a.json", conv("conv_0c", one_message(), c.copy));
    write_text(f / "conv_f1.json", conv("conv_f1", one_message()));
    {
      // Archiving writes conv_0c.json, so even in the case with only the copy there are two files
      // to delete by then. The inner scope closes the store, and what the reopened one sees comes
      // from disk alone.
      ConversationStore store(f, clock_, ops_);
      ASSERT_TRUE(store.update_conversation_meta("conv_0c", {}, true, {}).ok());
      ASSERT_TRUE(store.remove_conversation("conv_0c").ok());
    }
    ConversationStore reopened(f, clock_, ops_);
    EXPECT_EQ(reopened.find_conversation("conv_0c"), std::nullopt);
    EXPECT_THAT(summary_ids(reopened.list_conversation_summaries(true)), ElementsAre("conv_f1"));
    for (const auto& e : fs::directory_iterator(f)) {
      const std::string name = e.path().filename().string();
      // Any other .json file left over is reported with its content, which tells which of the
      // copies survived.
      if (name.ends_with(".json") && name != "index.json" && name != "conv_f1.json") {
        ADD_FAILURE() << name << " is left: " << read_text(e.path());
      }
    }
  }
}

TEST_F(ConversationStoreTest, DeleteSetsAsideAnUnreadableOwnFile) {
  // conv_1.json could not be read at opening; conv_2.json holds conv_1. The delete comes before
  // any write of conv_1, so the unreadable file is still there and goes aside, not away.
  write_text(file("conv_1.json"), "{\"id\":");
  // Already archived in its content, so the conversation can be deleted without an archiving call,
  // which would have written conv_1.json first.
  write_text(file("conv_2.json"), conv("conv_1", one_message() + R"(,"archived":true)"));
  ConversationStore store = open();
  ASSERT_TRUE(store.remove_conversation("conv_1").ok());
  // The name of a file set aside is the old name, .corrupt- and the clock's time in milliseconds,
  // so it no longer ends in .json and is not loaded as a conversation.
  const std::string aside = "conv_1.json.corrupt-" + std::to_string(kStart);
  // conv_2.json, which held the deleted conversation, is gone, while the unreadable text is kept
  // under its new name.
  EXPECT_THAT(names(), ElementsAre(aside, "index.json"));
  EXPECT_EQ(read_text(file(aside)), "{\"id\":");
}

// Writes go to a hidden temporary file first, so a killed process can leave one behind. Opening
// removes those whose names follow the store's own pattern, a dot, the target's name, .tmp- and
// hexadecimal digits, and leaves other hidden files alone.
TEST_F(ConversationStoreTest, TemporaryFilesOfKilledWritesAreRemovedAtOpening) {
  write_text(file("conv_f1.json"), conv("conv_f1", one_message()));
  write_text(file(".conv_f1.json.tmp-0123456789ab"), conv("conv_f1", ""));
  write_text(file(".index.json.tmp-a1b2c3d4e5f6"), "[");
  write_text(file(".notes.tmp-mine"), "not ours");
  ConversationStore store = open();
  EXPECT_THAT(names(), ElementsAre(".notes.tmp-mine", "conv_f1.json"));
  EXPECT_TRUE(store.find_conversation("conv_f1"));
}

TEST_F(ConversationStoreTest, UnreadableFileIsRenamedAsideBeforeItIsReplaced) {
  // conv_1.json cannot be read; conv_2.json holds the conversation conv_1.
  write_text(file("conv_1.json"), "{\"id\":");
  write_text(file("conv_2.json"), conv("conv_1", one_message()));
  ConversationStore store = open();
  // The append has to write conv_1.json, the name the unreadable file occupies. Renaming that file
  // first preserves bytes which the new file would otherwise replace.
  ASSERT_TRUE(store.append_conversation_message("conv_1", "user", "x", {}, {}));
  const std::string aside = "conv_1.json.corrupt-" + std::to_string(kStart);
  // conv_2.json remains with the older copy; an append does not clean up other files of the same
  // id, only a delete does.
  EXPECT_THAT(names(), ElementsAre("conv_1.json", aside, "conv_2.json", "index.json"));
  EXPECT_EQ(read_text(file(aside)), "{\"id\":");
  EXPECT_EQ(read_text(file("conv_1.json")),
            records::write_conversation_file(*store.find_conversation("conv_1")));
}

TEST_F(ConversationStoreTest, AFailingWriteKeepsThePreviousFile) {
  using Step = fakes::FailingFileOps::Step;
  ConversationStore store = open();
  const std::string id = store.create_conversation("pi", std::nullopt, std::nullopt).value().id;
  EXPECT_TRUE(store.append_conversation_message(id, "user", "first", {}, {}));
  const std::string before = read_text(file(id + ".json"));
  const std::string index_before = read_text(file("index.json"));
  // A write creates a temporary file, fills it, syncs it and renames it over the old one. Failing
  // at each step in turn shows that the old file stays whole up to the rename and that the
  // temporary file is cleared away every time.
  for (Step step : {Step::create, Step::write, Step::sync, Step::rename}) {
    ops_.fail = step;
    const auto refused = store.append_conversation_message(id, "user", "lost on disk", {}, {});
    // Switched off before any check, so a failed assertion or a later call does not run with the
    // fault still active.
    ops_.fail.reset();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, kCodeSaveFailed);
    EXPECT_TRUE(refused.error().message.starts_with("could not save: ")) << refused.error().message;
    EXPECT_EQ(read_text(file(id + ".json")), before);
    EXPECT_EQ(read_text(file("index.json")), index_before);
    EXPECT_THAT(names(), ElementsAre(id + ".json", "index.json"));  // no temp file left
  }
  // Memory holds what the file holds: the first message and its title, nothing refused.
  const Conversation kept = *store.find_conversation(id);
  EXPECT_EQ(kept.messages.size(), 1u);
  EXPECT_EQ(read_text(file(id + ".json")), records::write_conversation_file(kept));
}

TEST_F(ConversationStoreTest, ChangesTheFileRefusesAreTakenBackInMemory) {
  ConversationStore store = open();
  // The very first write fails, so creation as a whole must fail: a conversation that exists only
  // in memory would vanish at the next start after its id had been handed out.
  ops_.fail = fakes::FailingFileOps::Step::write;
  const auto refused = store.create_conversation("pi", std::nullopt, std::nullopt);
  ops_.fail.reset();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kCodeSaveFailed);
  EXPECT_TRUE(store.list_conversation_summaries(true).empty());  // never created

  const std::string id = store.create_conversation("pi", std::nullopt, std::nullopt).value().id;
  ASSERT_TRUE(store.append_conversation_message(id, "user", "first", {}, {}));
  // Archived beforehand so that the meta change below, which sets the flag to false, really
  // differs from the stored state.
  ASSERT_TRUE(store.update_conversation_meta(id, std::nullopt, true, std::nullopt).ok());
  const std::string before = read_text(file(id + ".json"));
  const fs::path dir = dir_.path();
  // The changes are held as functions because each must run only after the failure has been set.
  // Every one of them alters at least one field, so a change left in memory would show in the
  // comparison.
  const std::vector<std::pair<std::string, std::function<Result<ConversationSummary>()>>> changes =
      {
          {"meta",
           [&] { return store.update_conversation_meta(id, std::string("T"), false, true); }},
          {"model", [&] { return store.update_conversation_model(id, std::string("m"), {}); }},
          {"agent", [&] { return store.update_conversation_agent(id, "codex"); }},
          {"approval", [&] { return store.update_conversation_approval_mode(id, "auto"); }},
          {"workdir", [&] { return store.update_conversation_workdir(id, dir.string()); }},
      };
  for (const auto& [name, change] : changes) {
    ops_.fail = fakes::FailingFileOps::Step::rename;
    const auto result = change();
    ops_.fail.reset();
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_TRUE(result.error().message.starts_with("could not save: ")) << name;
    // Memory is compared in its file form, which covers all written fields at once. As each change
    // is taken back, the next one starts from the same state and one expected text serves them
    // all.
    EXPECT_EQ(records::write_conversation_file(*store.find_conversation(id)), before) << name;
  }
  EXPECT_EQ(read_text(file(id + ".json")), before);
}

TEST_F(ConversationStoreTest, AConversationWhoseFileCannotBeRemovedStays) {
  ConversationStore store = open();
  const std::string id = store.create_conversation("pi", std::nullopt, std::nullopt).value().id;
  ASSERT_TRUE(store.append_conversation_message(id, "user", "first", {}, {}));
  ASSERT_TRUE(store.update_conversation_meta(id, std::nullopt, true, std::nullopt).ok());
  // A folder in the file's way makes unlink(2) fail as a read-only disk would.
  fs::remove(file(id + ".json"));
  // The inner folder keeps the obstacle from being empty, since some removal calls delete an empty
  // folder without complaint.
  fs::create_directories(file(id + ".json") / "held");
  const auto removed = store.remove_conversation(id);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().code, kCodeSaveFailed);
  // The conversation stays in memory when its file cannot be deleted. Dropping it would tell the
  // user it was gone while the file could bring it back at the next start.
  EXPECT_TRUE(store.find_conversation(id).has_value());
  fs::remove_all(file(id + ".json"));
  // With the obstacle cleared there is no file left at all, and the removal still succeeds: a
  // missing file counts as deleted, so the delete can be repeated.
  EXPECT_TRUE(store.remove_conversation(id).ok());
  EXPECT_FALSE(store.find_conversation(id).has_value());
}

TEST_F(ConversationStoreTest, AFifoNamedLikeAConversationIsRenamedAsideAtOpening) {
  fs::create_directories(folder());
  ASSERT_TRUE(testing_support::make_non_regular_file(file("conv_abc.json")));
  write_text(file("conv_def.json"), conv("conv_def", one_message()));
  ConversationStore store = open();  // would wait for a writer for ever with a blocking open
  EXPECT_TRUE(store.find_conversation("conv_def").has_value());
  const auto all = names();
  // Exactly two names: the pipe was set aside without an index.json being written.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "conv_abc.json.corrupt-" + std::to_string(kStart));
  // Still a special file, so it was renamed as it was, not read or copied.
  EXPECT_TRUE(testing_support::is_made_non_regular_file(file(all[0])));
  EXPECT_EQ(all[1], "conv_def.json");
}

TEST_F(ConversationStoreTest, APromptStoresItsMessageAndRunIdInOneWrite) {
  ConversationStore store = open();
  const std::string id = store.create_conversation("pi", std::nullopt, std::nullopt).value().id;
  // Moves the clock so that the update time after the prompt can be told apart from the creation
  // time.
  clock_.advance(std::chrono::milliseconds(5));
  // Does the work of an append followed by set_latest_command_id in a single write. With two
  // writes, a kill in between would leave a prompt without its run id, and the next start could
  // not tell that the run was interrupted.
  const auto entry =
      store.append_conversation_prompt(id, "  fix the build  ", std::string("lan"), "cmd_1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->role, "user");
  EXPECT_EQ(entry->text, "  fix the build  ");
  EXPECT_EQ(entry->source, "lan");
  EXPECT_EQ(entry->command_id, "cmd_1");
  const Conversation after = *store.find_conversation(id);
  EXPECT_EQ(after.latest_command_id, "cmd_1");
  EXPECT_EQ(after.title, "fix the build");
  EXPECT_EQ(after.updated_at_ms, static_cast<std::uint64_t>(kStart + 5));
  EXPECT_EQ(read_text(file(id + ".json")), records::write_conversation_file(after));
  // A later prompt keeps the first title and takes the run id over.
  ASSERT_TRUE(store.append_conversation_prompt(id, "second", std::nullopt, "cmd_2"));
  EXPECT_EQ(store.find_conversation(id)->title, "fix the build");
  EXPECT_EQ(store.find_conversation(id)->latest_command_id, "cmd_2");
  EXPECT_EQ(store.append_conversation_prompt("conv_0ff", "x", std::nullopt, "cmd_3").error().code,
            kCodeNotFound);
  // The one write failing keeps the previous file whole, both message and id.
  const std::string before = read_text(file(id + ".json"));
  // The rename is the last step, so by then the new text is complete and only the replacement
  // fails.
  ops_.fail = fakes::FailingFileOps::Step::rename;
  EXPECT_FALSE(store.append_conversation_prompt(id, "lost on disk", std::nullopt, "cmd_4"));
  ops_.fail.reset();
  EXPECT_EQ(read_text(file(id + ".json")), before);
  EXPECT_EQ(store.find_conversation(id)->latest_command_id, "cmd_2");
  EXPECT_EQ(records::write_conversation_file(*store.find_conversation(id)), before);
}

TEST_F(ConversationStoreTest, ARunEndStoresItsLastMessageAndClearsItsIdInOneWrite) {
  ConversationStore store = open();
  const std::string id = store.create_conversation("pi", std::nullopt, std::nullopt).value().id;
  const fs::path own = file(id + ".json");
  // Counts the writes of the conversation's own file by the renames onto it, since each completed
  // write ends in one. Renames onto index.json are thereby left out.
  const auto writes_of_own = [&] {
    return std::count(ops_.renamed.begin(), ops_.renamed.end(), own);
  };
  ASSERT_TRUE(store.append_conversation_prompt(id, "build it", std::nullopt, "cmd_1"));
  clock_.advance(std::chrono::milliseconds(5));
  // Drops the renames from creation and prompt so that only those of the run's end are counted.
  ops_.renamed.clear();
  const auto entry = store.append_run_end(id, "assistant", "built", "cmd_1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->role, "assistant");
  EXPECT_EQ(entry->text, "built");
  EXPECT_EQ(entry->source, std::nullopt);
  EXPECT_EQ(entry->command_id, "cmd_1");
  // One write for message and cleared id. If there were two, a kill in between would leave the
  // answer stored with the id still set, and the next start would add an interrupted note to a
  // finished run.
  EXPECT_EQ(writes_of_own(), 1);
  const Conversation after = *store.find_conversation(id);
  EXPECT_EQ(after.latest_command_id, std::nullopt);
  EXPECT_EQ(after.title, "build it");
  EXPECT_EQ(after.updated_at_ms, static_cast<std::uint64_t>(kStart + 5));
  EXPECT_EQ(after.messages.back(), *entry);
  EXPECT_EQ(read_text(own), records::write_conversation_file(after));
  {
    // The ended run is not taken for an interrupted one at the next start.
    ConversationStore reopened(folder(), clock_, ops_);
    EXPECT_EQ(reopened.find_conversation(id)->messages, after.messages);
  }
  // A run that ends after a later prompt stored its id leaves that id to the later run.
  ASSERT_TRUE(store.append_conversation_prompt(id, "again", std::nullopt, "cmd_2"));
  // The message of the first run is stored all the same; only the clearing is skipped, because the
  // stored id is now cmd_2.
  ASSERT_TRUE(store.append_run_end(id, "error", "Exit code: 1", "cmd_1"));
  EXPECT_EQ(store.find_conversation(id)->latest_command_id, "cmd_2");
  EXPECT_EQ(store.find_conversation(id)->messages.back().role, "error");
  ops_.renamed.clear();
  EXPECT_EQ(store.append_run_end("conv_0ff", "assistant", "x", "cmd_2").error().code,
            kCodeNotFound);
  // Nothing was renamed into place, so an unknown id does not cause an index write either.
  EXPECT_TRUE(ops_.renamed.empty());
  // The one write failing keeps the previous file whole: neither the answer nor the cleared id.
  const std::string before = read_text(own);
  ops_.fail = fakes::FailingFileOps::Step::rename;
  EXPECT_FALSE(store.append_run_end(id, "assistant", "lost on disk", "cmd_2"));
  ops_.fail.reset();
  EXPECT_EQ(read_text(own), before);
  // Memory has neither.
  EXPECT_EQ(store.find_conversation(id)->latest_command_id, "cmd_2");
  EXPECT_EQ(records::write_conversation_file(*store.find_conversation(id)), before);
  // The run's end is found by its command id: the last answer or error, never the prompt.
  EXPECT_EQ(store.find_run_end(id, "cmd_1")->text, "Exit code: 1");
  EXPECT_EQ(store.find_run_end(id, "cmd_2"), std::nullopt);  // its write was refused
  EXPECT_EQ(store.find_run_end(id, "cmd_9"), std::nullopt);
  EXPECT_EQ(store.find_run_end("conv_0ff", "cmd_1"), std::nullopt);
}

// The single lookup and the records function must give the same summary, or a view of one
// conversation would disagree with the list.
TEST_F(ConversationStoreTest, TheSummaryLookupIsTheListsSummary) {
  ConversationStore store = open();
  const std::string id =
      store.create_conversation("codex", std::string("/tmp"), std::string("auto")).value().id;
  EXPECT_TRUE(store.append_conversation_message(id, "user", "hello", std::nullopt, std::nullopt));
  const auto summary = store.find_conversation_summary(id);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, records::conversation_summary(*store.find_conversation(id)));
  EXPECT_EQ(summary->message_count, 1u);
  EXPECT_EQ(store.find_conversation_summary("conv_0ff"), std::nullopt);
}

// The application's store: the files are read on its thread (no operation sees a partly read
// folder), a stale index.json is never read, and index.json follows the changes a moment later
// and at the latest when the store closes.
TEST_F(ConversationStoreTest, WithItsWorkerTheIndexFollowsLaterAndNeverLeads) {
  // Ids conv_100 to conv_139: decimal digits are valid hexadecimal ones, so all 40 files are
  // accepted.
  for (int i = 0; i < 40; ++i) {
    write_text(file("conv_" + std::to_string(100 + i) + ".json"),
               conv("conv_" + std::to_string(100 + i), one_message()));
  }
  write_text(file("index.json"), R"({"conversations":[{"id":"conv_stale"}]})");
  // Builds the index text expected for the store's present state. The list comes pinned first and
  // newest first, while index.json is ordered by id, so it is sorted again before it is written
  // out.
  const auto index_of = [&](const ConversationStore& store) {
    return records::write_conversation_index([&] {
      auto all = store.list_conversation_summaries(true);
      std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
      return all;
    }());
  };
  std::string id;
  std::string at_close;
  {
    ConversationStore store(folder(), clock_, ops_, Background::kWorker);
    // Called right after opening, while the worker may still be reading. The full count shows that
    // the call waits for loading to finish instead of returning a partial list.
    EXPECT_EQ(store.list_conversation_summaries(true).size(), 40u);
    EXPECT_EQ(store.find_conversation("conv_stale"), std::nullopt);
    id = store.create_conversation("pi", std::nullopt, std::nullopt).value().id;
    // The acknowledged change is in its file at once.
    ASSERT_TRUE(store.append_conversation_message(id, "user", "one", std::nullopt, std::nullopt));
    EXPECT_EQ(read_text(file(id + ".json")),
              records::write_conversation_file(*store.find_conversation(id)));
    // The index is written by the worker at some later moment, so it is polled for; the
    // conversation file above needs no waiting.
    EXPECT_TRUE(testing_support::wait_until(
        [&] { return read_text(file("index.json")) == index_of(store); },
        "index.json to follow the changes"));
    // A burst of changes, then the store closes before the worker's pause is over.
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(store.append_conversation_message(id, "assistant", std::to_string(i),
                                                    std::nullopt, std::nullopt));
    }
    // Left set on purpose, so that the next start treats the run as interrupted.
    store.set_latest_command_id(id, std::string("cmd_9"));
    // Taken while the store is still open, as the expected state can no longer be asked for once
    // the scope ends. Closing the store has to write the pending index before it returns.
    at_close = index_of(store);
  }
  // Compared before reopening, because the repair of the interrupted run writes the index again.
  EXPECT_EQ(read_text(file("index.json")), at_close);
  ConversationStore reopened = open();
  // Seven messages: \"one\", the five of the burst, and the note added for cmd_9.
  EXPECT_EQ(reopened.find_conversation(id)->messages.size(), 7u);  // with the interrupted note
}

}  // namespace
}  // namespace quilltap::conversations::conversation_store
