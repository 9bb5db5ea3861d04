// The conversation reading and editing commands through the dispatcher over a real store.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <sstream>

#include "commands/command_harness.hpp"
#include "json/value.hpp"
#include "log/log.hpp"
#include "platform/utf8_path.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::commands {
namespace {

using Events = std::vector<fakes::RecordingEvents::Event>;
using testing_support::CommandHarness;

// Joins the id and optional raw JSON members into one object: id_args("c1", "\"pinned\":true")
// gives {"conversationId":"c1","pinned":true}. Nothing is escaped here, so callers pass `more` as
// finished JSON.
std::string id_args(const std::string& id, const std::string& more = "") {
  return R"({"conversationId":")" + id + "\"" + (more.empty() ? "" : "," + more) + "}";
}

// The payload text expected with a `conversations-changed` event; events are compared as exact
// text.
std::string changed(const std::string& id) { return R"({"id":")" + id + R"("})"; }

TEST(ConversationReadCommands, ListGetAndActivate) {
  CommandHarness h;
  auto& store = *h.api().conversations;
  const auto old_pinned = store.create_conversation("codex", std::nullopt, std::nullopt).value();
  // Moves the fixture's clock so the three conversations have different times. The pinned one is
  // then the oldest, and its first place in the list can only come from the pin.
  h.f.api.clock.advance(std::chrono::seconds(5));
  const auto recent =
      store.create_conversation("pi", std::string("/tmp"), std::string("auto")).value();
  h.f.api.clock.advance(std::chrono::seconds(5));
  const auto archived = store.create_conversation("pi", std::nullopt, std::nullopt).value();
  // The last argument pins and the one before it archives, so this line pins the oldest
  // conversation and the next archives the newest.
  ASSERT_TRUE(store.update_conversation_meta(old_pinned.id, std::nullopt, std::nullopt, true));
  ASSERT_TRUE(store.update_conversation_meta(archived.id, std::nullopt, true, std::nullopt));
  EXPECT_TRUE(store.append_conversation_message(recent.id, "user", "hi", std::string("desktop"),
                                                std::nullopt));
  const auto updated_before = store.find_conversation(recent.id)->updated_at_ms;

  std::string expected;
  // The expected text comes from the store's own summaries through the record writer, so the
  // command must answer exactly what that writer produces.
  records::write_conversation_summaries(store.list_conversation_summaries(false), expected);
  // Makes sure the text compared against really lists something; two empty lists would match as
  // well.
  EXPECT_NE(expected.find(old_pinned.id), std::string::npos);
  for (const char* args : {"{}", R"({"includeArchived":null})", R"({"includeArchived":false})"}) {
    EXPECT_EQ(h.ok("list_conversations", args), expected) << args;
  }
  // Pinned first though older; archived only when asked.
  const std::string listed = h.ok("list_conversations");
  // Compares positions in the reply text: the id found at the smaller offset is listed earlier.
  EXPECT_LT(listed.find(old_pinned.id), listed.find(recent.id));
  EXPECT_EQ(listed.find(archived.id), std::string::npos);
  EXPECT_NE(h.ok("list_conversations", R"({"includeArchived":true})").find(archived.id),
            std::string::npos);
  EXPECT_EQ(h.err("list_conversations", R"({"includeArchived":"x"})"),
            "invalid args `includeArchived` for command `list_conversations`: invalid type: "
            "string \"x\", expected a boolean");

  // get_conversation: the whole record in declaration order, archived ones too.
  EXPECT_EQ(h.ok("get_conversation", id_args(recent.id)),
            records::serialize_conversation_json(*store.find_conversation(recent.id)));
  EXPECT_TRUE(h.ok("get_conversation", id_args(archived.id)).starts_with(R"({"id":")"));
  // The id is looked up as sent: one trailing blank makes it unknown.
  EXPECT_EQ(h.err("get_conversation", id_args(recent.id + " ")), "conversation not found");

  // activate: errors change nothing; success emits even when already active.
  EXPECT_EQ(h.err("activate_conversation", id_args("conv_nope")), "conversation not found");
  // Archived conversations can be read, as shown above, but not activated; the error differs from
  // that of an unknown id.
  EXPECT_EQ(h.err("activate_conversation", id_args(archived.id)),
            "conversation is archived — restore it first");
  EXPECT_EQ(h.api().active_conversation_id.get(), std::nullopt);
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.ok("activate_conversation", id_args(recent.id)), "null");
  EXPECT_EQ(h.ok("activate_conversation", id_args(recent.id)), "null");
  EXPECT_EQ(h.api().active_conversation_id.get(), recent.id);
  // Event payloads are JSON text, so the id is expected with its quotes.
  const std::string quoted = "\"" + recent.id + "\"";
  EXPECT_EQ(h.events(), (Events{{"active-conversation-changed", quoted},
                                {"active-conversation-changed", quoted}}));
  EXPECT_EQ(store.find_conversation(recent.id)->updated_at_ms, updated_before);
}

TEST(ConversationEditCommands, EachStoreOperationWithItsEvent) {
  CommandHarness h;
  auto& store = *h.api().conversations;
  const auto c = store.create_conversation("codex", std::nullopt, std::nullopt).value();
  const std::string id = c.id;
  // The folder has to exist before the table runs, because the workdir command checks for a
  // directory, as the /no/such/dir case shows.
  const std::string folder = platform::path_to_utf8(h.f.api.dir / "work");
  std::filesystem::create_directories(platform::path_from_utf8(folder));

  struct Case {
    const char* command;
    std::string args;
    std::string error;  // empty: null answered
    bool emits;
  };
  // The cases run in order on one conversation and their effects add up, so moving one can change
  // the values checked after the loop. The blank rename follows the real one to show that it
  // answers null yet keeps "My title". Pinning twice emits twice, while a rename or a model change
  // emits nothing. Deletion is refused because the conversation is not archived, so it is still
  // there for the final checks.
  const Case cases[] = {
      {"rename_conversation", id_args(id, R"("title":"  My title  ")"), "", false},
      {"rename_conversation", id_args(id, R"("title":"   ")"), "", false},
      {"toggle_pin_conversation", id_args(id, R"("pinned":true)"), "", true},
      {"toggle_pin_conversation", id_args(id, R"("pinned":true)"), "", true},
      {"set_conversation_workdir",
       id_args(id, R"("workdir":)" + json::write_compact(json::Value("  " + folder + "  "))), "",
       true},
      {"set_conversation_approval_mode", id_args(id, R"("mode":" askAll ")"), "", true},
      {"set_conversation_model", id_args(id, R"("modelId":" m1 ")"), "", false},
      {"rename_conversation", id_args("conv_x", R"("title":"t")"), "conversation not found", false},
      {"toggle_pin_conversation", id_args("conv_x", R"("pinned":false)"), "conversation not found",
       false},
      {"set_conversation_workdir", id_args(id, R"("workdir":" /no/such/dir ")"),
       "workdir does not exist or is not a directory: /no/such/dir", false},
      {"set_conversation_model", id_args("conv_x"), "conversation not found", false},
      {"delete_conversation", id_args(id), "conversation must be archived before deletion", false},
      {"delete_conversation", id_args("conv_x"), "conversation not found", false},
      {"rename_conversation", id_args(id),
       "invalid args `title` for command `rename_conversation`: missing field `title`", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.command) + " " + k.args);
    // Drops the events of the case before, so each case is compared with its own events only.
    h.clear_events();
    const Reply reply = h.call(k.command, k.args);
    // Compares the whole reply, success flag and text together.
    EXPECT_EQ(reply, k.error.empty() ? ok_null() : fail(k.error));
    const Events expected = k.emits ? Events{{"conversations-changed", changed(id)}} : Events{};
    EXPECT_EQ(h.events(), expected);
  }
  const auto now = store.find_conversation(id);
  EXPECT_EQ(now->title, "My title");
  // A rename by command marks the title as manual, and the blank rename after it does not undo
  // that.
  EXPECT_EQ(now->title_source, "manual");
  EXPECT_TRUE(now->is_pinned);
  // Sent with two blanks on either side and stored without them; the mode and the model id below
  // are trimmed in the same way.
  EXPECT_EQ(now->workdir_override, folder);
  EXPECT_EQ(now->approval_mode, "askAll");
  EXPECT_EQ(now->model_override, "m1");
  // The model command was sent without a provider, which leaves the provider override empty.
  EXPECT_EQ(now->model_provider_override, std::nullopt);
  EXPECT_EQ(now->updated_at_ms, c.updated_at_ms);

  // An unknown mode clears instead of failing; null and blanks clear the folder.
  EXPECT_EQ(h.ok("set_conversation_approval_mode", id_args(id, R"("mode":"ASKALL")")), "null");
  EXPECT_EQ(store.find_conversation(id)->approval_mode, std::nullopt);
  EXPECT_EQ(h.ok("set_conversation_workdir", id_args(id, R"("workdir":null)")), "null");
  EXPECT_EQ(store.find_conversation(id)->workdir_override, std::nullopt);
}

TEST(ConversationEditCommands, ModelOverrideLogsTheUntrimmedDebugForms) {
  CommandHarness h;
  const auto c =
      h.api().conversations->create_conversation("codex", std::nullopt, std::nullopt).value();
  std::ostringstream text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
  // Captures info lines of the `quilltap_lib` target in `text` until the logger is set back below.
  log::init(log::Filter::parse("quilltap_lib=info"), sink);
  // The JSON reader turns the argument into a blank, m, a quote, 1 and a blank. The log keeps the
  // blanks and writes the quote escaped again, giving Some(" m\"1 "), whereas the stored override
  // is trimmed.
  EXPECT_EQ(h.ok("set_conversation_model", id_args(c.id, R"("modelId":" m\"1 ")")), "null");
  // A null model is logged as None, and the provider sent with it is still shown.
  EXPECT_EQ(h.ok("set_conversation_model", id_args(c.id, R"("modelId":null,"providerId":"p")")),
            "null");
  // The capturing sink refers to the local `text`, so it has to be replaced before that stream is
  // destroyed.
  log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  EXPECT_NE(text.str().find("Conversation " + c.id +
                            R"( model override set to Some(" m\"1 ") (provider None))"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("Conversation " + c.id +
                            R"( model override set to None (provider Some("p")))"),
            std::string::npos)
      << text.str();
  EXPECT_TRUE(h.events().empty());
}

TEST(ConversationEditCommands, ArchiveGuardsActiveClearAndDelete) {
  CommandHarness h;
  auto& store = *h.api().conversations;
  const std::string folder = platform::path_to_utf8(h.f.api.dir / "gone");
  std::filesystem::create_directories(platform::path_from_utf8(folder));
  const auto active = store.create_conversation("codex", folder, std::nullopt).value();
  const auto other = store.create_conversation("codex", std::nullopt, std::nullopt).value();
  // Set directly on the state and not through the command, so no activation event is recorded
  // ahead of the events checked below.
  h.api().active_conversation_id.set(active.id);

  // A command in flight blocks the archive; once completed it goes through.
  h.api().commands->insert_queued("cmd_1", active.id);
  // The command is queued, named as the conversation's latest and marked as working, all before
  // the archive is tried.
  store.set_latest_command_id(active.id, std::string("cmd_1"));
  h.api().commands->mark_command_working("cmd_1");
  EXPECT_EQ(h.err("set_conversation_archived", id_args(active.id, R"("archived":true)")),
            "conversation has a command in flight");
  EXPECT_FALSE(store.find_conversation(active.id)->archived);
  // Only the command's state changes; it stays the conversation's latest command, so a finished
  // one there does not block archiving.
  h.api().commands->mark_command_completed("cmd_1", "done", 1.0);

  // Archiving the active one clears it: null first, then the change.
  EXPECT_EQ(h.ok("set_conversation_archived", id_args(active.id, R"("archived":true)")), "null");
  EXPECT_EQ(h.api().active_conversation_id.get(), std::nullopt);
  // The comparison covers order as well as content: a listener hears that nothing is active before
  // it hears of the changed conversation.
  EXPECT_EQ(h.events(), (Events{{"active-conversation-changed", "null"},
                                {"conversations-changed", changed(active.id)}}));
  h.clear_events();
  // Archiving another one emits only the change.
  h.api().active_conversation_id.set(active.id);
  EXPECT_EQ(h.ok("set_conversation_archived", id_args(other.id, R"("archived":true)")), "null");
  EXPECT_EQ(h.events(), (Events{{"conversations-changed", changed(other.id)}}));
  EXPECT_EQ(h.api().active_conversation_id.get(), active.id);
  h.clear_events();

  // Restoring with a vanished folder is refused until the folder is cleared.
  std::filesystem::remove(platform::path_from_utf8(folder));
  EXPECT_EQ(
      h.err("set_conversation_archived", id_args(active.id, R"("archived":false)")),
      "workdir no longer exists: " + folder + " — change the working folder before restoring");
  // The working folder can be changed while the conversation is still archived; that is what makes
  // the restore possible after the refusal.
  EXPECT_EQ(h.ok("set_conversation_workdir", id_args(active.id, R"("workdir":null)")), "null");
  EXPECT_EQ(h.ok("set_conversation_archived", id_args(active.id, R"("archived":false)")), "null");
  EXPECT_FALSE(store.find_conversation(active.id)->archived);
  // An unknown id gives the same error in both directions, ahead of the checks on running commands
  // or folders.
  for (const char* archived : {"true", "false"}) {
    EXPECT_EQ(h.err("set_conversation_archived",
                    id_args("conv_x", std::string(R"("archived":)") + archived)),
              "conversation not found");
  }

  // Delete: only an archived one; its file goes and the change is announced.
  h.clear_events();
  // This conversation was archived above, which deletion requires; the table test shows the
  // refusal for one that is not.
  EXPECT_EQ(h.ok("delete_conversation", id_args(other.id)), "null");
  EXPECT_FALSE(store.find_conversation(other.id));
  // Looks at the disk as well as the store, since a file left behind would keep the deleted
  // conversation's data.
  EXPECT_FALSE(std::filesystem::exists(h.f.api.dir / "conversations" / (other.id + ".json")));
  EXPECT_EQ(h.events(), (Events{{"conversations-changed", changed(other.id)}}));
}

}  // namespace
}  // namespace quilltap::commands
