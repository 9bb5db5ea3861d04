/*
 * Tests how a prompt becomes a stored message and an agent run, calling the pipeline directly
 * without HTTP. process_message picks or creates the conversation, stores the prompt, echoes it to
 * the agent's terminal, raises events and returns while the run goes on in the background, so
 * results of the run are awaited with wait_until. submit puts the length check and the approval
 * gate in front of it, and start_conversation covers creation alone. An ApiStateFixture supplies
 * the stores and records the events, which makes it possible to show that a refusal changed
 * nothing.
 */
#include "lan/message_pipeline.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <regex>
#include <sstream>

#include "fakes/api_state_fixture.hpp"
#include "fakes/fake_agent_scripts.hpp"
#include "log/log.hpp"
#include "platform/utf8_path.hpp"
#include "support/wait.hpp"

namespace quilltap::lan::message_pipeline {
namespace {

using Events = std::vector<fakes::RecordingEvents::Event>;
using testing_support::wait_until;

// Unwraps a reply that the test expects to be an acceptance. Otherwise it fails the test and
// returns an empty reply, whose ids are unset.
records::ApiReply accepted(const SubmitOutcome& outcome) {
  const auto* reply = std::get_if<records::ApiReply>(&outcome);
  // The streamed message is evaluated only when the check fails, so std::get is not reached for an
  // accepted prompt.
  EXPECT_NE(reply, nullptr) << "refused with " << std::get<SubmitRefusal>(outcome).status;
  return reply ? *reply : records::ApiReply{};
}

std::string status_of(const ApiState& state, const std::string& command_id) {
  const auto entry = state.commands->find(command_id);
  // "missing" keeps an unknown command apart from every status the tests wait for.
  return entry ? entry->status : "missing";
}

Events first_events(const fakes::RecordingEvents& sink, std::size_t count) {
  Events all = sink.events();
  // The list is cut but not padded, so too few events show up as a difference and not as blank
  // entries.
  all.resize(std::min(all.size(), count));
  return all;
}

// Follows one prompt from the call to the stored reply. There is no active conversation at the
// start, so one is created for the default agent; the "pi" given in the call does not choose the
// agent.
TEST(ProcessMessage, FirstPromptCreatesTheActiveConversationAndRunsTheAgent) {
  fakes::ApiStateFixture f;
  const auto agent = fakes::write_replying_agent(f.dir / "bin");
  // The list entry ties the id "opencode" to the script just written, which is how the run finds a
  // program to start.
  f.state.agents.set({{"opencode", "OpenCode", platform::path_to_utf8(agent), "1.0", true, true}});

  std::ostringstream log_text;
  auto log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  // Standard error again before the stream goes, whatever the outcome: the run may still log
  // while the fixture ends.
  struct LogReset {
    ~LogReset() { log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>()); }
  } log_reset;
  // Lets info through for this one target, so the message line is captured and the debug line with
  // the text is not.
  log::init(log::Filter::parse("quilltap_lib::services::http_server=info"), log_sink);
#ifdef _WIN32
  // A batch script cannot be handed a line break: the same nine characters without one.
  const std::string text = "  fix it ";
#else
  const std::string text = "  fix it\n";
#endif
  // Returns as soon as the run is queued. The log, the ids and the first events can be checked at
  // once, while the agent's reply has to be awaited.
  const auto reply = accepted(process_message(f.state, text, std::nullopt, "pi", std::nullopt));
  log::init(log::Filter{}, log_sink);

  // Both ids are dereferenced below, so the test must stop here if either is absent.
  ASSERT_TRUE(reply.session_id && reply.command_id);
  const std::string conv = *reply.session_id;
  const std::string cmd = *reply.command_id;
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(reply.status, "queued");
  EXPECT_FALSE(reply.default_agent);
  EXPECT_TRUE(std::regex_match(cmd, std::regex("cmd_[0-9a-f]{8}"))) << cmd;
  EXPECT_TRUE(std::regex_match(conv, std::regex("conv_[0-9a-f]{8}"))) << conv;
  EXPECT_EQ(f.state.active_conversation_id.get(), conv);

  // The pipeline's events all come before the run is handed over.
  const std::string id_payload = "{\"id\":\"" + conv + "\"}";
  // The first two events come from creating and activating the conversation, the next two from
  // storing the prompt and echoing it. Only four are compared because the run may already have
  // added its own.
  EXPECT_EQ(first_events(f.recorded, 4),
            (Events{{"conversations-changed", id_payload},
                    {"active-conversation-changed", "\"" + conv + "\""},
                    {"conversations-changed", id_payload},
                    {"terminal-updated", "{}"}}));
  // At info the line tells the prompt's length, never its text.
  EXPECT_NE(
      log_text.str().find("quilltap_lib::services::http_server] Message received: 9 chars -> " +
                          conv + " (command: " + cmd + ", agent: opencode)"),
      std::string::npos)
      << log_text.str();
  // Searching for the inner words finds the prompt even if a log line had trimmed or quoted it.
  EXPECT_EQ(log_text.str().find("fix it"), std::string::npos) << log_text.str();

  // The status is set by the background run, so it is polled.
  ASSERT_TRUE(wait_until([&] { return status_of(f.state, cmd) == "completed"; }, "completion"));
  const auto entry = api_state::read_command_status(f.state, cmd);
  EXPECT_EQ(entry->session_id, conv);
  // The agent got the text as sent, not the agentId of the request.
  EXPECT_EQ(entry->response, "reply to: [" + text + "]");

  // A completed command does not yet mean that the reply is in the conversation, so this is a
  // second wait. It ends when both messages are there and the conversation no longer names a
  // command in progress.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto c = f.state.conversations->find_conversation(conv);
        return c && c->messages.size() == 2 && !c->latest_command_id;
      },
      "the stored reply"));
  const auto stored = f.state.conversations->find_conversation(conv);
  EXPECT_EQ(stored->agent_id, "opencode");
  EXPECT_EQ(stored->messages[0].role, "user");
  EXPECT_EQ(stored->messages[0].text, text);
  // No source was passed, and the stored message keeps it absent instead of filling in a default.
  EXPECT_EQ(stored->messages[0].source, std::nullopt);
  EXPECT_EQ(stored->messages[0].command_id, cmd);
  EXPECT_EQ(stored->messages[1].role, "assistant");
  EXPECT_EQ(stored->messages[1].text, "reply to: [" + text + "]");

  // Terminals are found by agent id, not by conversation; the display name comes from the agent
  // list.
  const auto terminal = f.state.terminals->find("opencode");
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->agent_name, "OpenCode");
  ASSERT_FALSE(terminal->output_lines.empty());
  // The echo is the first line of the terminal, marked as a system line so that it can be told
  // from agent output.
  EXPECT_EQ(terminal->output_lines[0].text, "> " + text);
  EXPECT_EQ(terminal->output_lines[0].type,
            conversations::terminal_state::TerminalLineKind::kSystem);
}

// While the first run holds the worker, a second prompt to the same conversation raises only its
// two events and stays "queued"; the recorded latestCommandId is the newest command.
TEST(ProcessMessage, PromptTextReachesTheLogAtDebugOnly) {
  fakes::ApiStateFixture f;
  std::ostringstream log_text;
  auto log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  // The same target as in the test before, one level lower, which adds the line that holds the
  // text.
  log::init(log::Filter::parse("quilltap_lib::services::http_server=debug"), log_sink);
  const auto reply = accepted(process_message(f.state, "secret plan", std::nullopt, {}, {}));
  // Logging is moved off the stream before it is read and before it goes out of scope, as the
  // background run may still log.
  log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  const std::string text = log_text.str();
  // The length counts the text as given: "secret plan" is 6 + 1 + 4 = 11 characters.
  const auto info =
      text.find("INFO  quilltap_lib::services::http_server] Message received: 11 chars");
  const auto debug = text.find("DEBUG quilltap_lib::services::http_server] Message text of " +
                               reply.command_id.value_or("?") + ": 'secret plan'");
  EXPECT_NE(info, std::string::npos) << text;
  EXPECT_NE(debug, std::string::npos) << text;
  // The prompt appears once: on the debug line.
  EXPECT_EQ(text.find("secret plan"), text.rfind("secret plan")) << text;
}

TEST(ProcessMessage, SecondPromptStaysQueuedWhileTheFirstRuns) {
  fakes::ApiStateFixture f;
  // An agent that stays in its run until released, which holds the first command at "working" for
  // as long as the checks need.
  fakes::GatedAgent agent(f.dir.path());
  f.state.agents.set(
      {{"opencode", "OpenCode", platform::path_to_utf8(agent.path()), "1.0", true, true}});
  // Created through the store and not made active, so the prompts below must name it.
  const auto conv = f.state.conversations->create_conversation("opencode", {}, {}).value();

  const auto first = accepted(process_message(f.state, "one", conv.id, std::nullopt, "ios"));
  // Without this wait the first command might still be queued, and the statuses checked below
  // would depend on timing.
  ASSERT_TRUE(wait_until([&] { return agent.started() == 1; }, "the first agent to start"));
  EXPECT_EQ(status_of(f.state, *first.command_id), "working");
  EXPECT_EQ(f.state.active_conversation_id.get(), std::nullopt);

  // Drops the events of the first prompt. With its agent held back, the list below can be compared
  // as a whole.
  f.recorded.clear();
  const auto second =
      accepted(process_message(f.state, "two", conv.id, std::nullopt, std::nullopt));
  EXPECT_EQ(second.session_id, conv.id);
  const std::string id_payload = "{\"id\":\"" + conv.id + "\"}";
  // The conversation exists already, so the two events of creation and activation are missing
  // here.
  EXPECT_EQ(f.recorded.events(),
            (Events{{"conversations-changed", id_payload}, {"terminal-updated", "{}"}}));
  EXPECT_EQ(status_of(f.state, *second.command_id), "queued");
  EXPECT_EQ(f.state.conversations->find_conversation(conv.id)->latest_command_id,
            second.command_id);
  // A conversation that is not active stays so.
  EXPECT_EQ(f.state.active_conversation_id.get(), std::nullopt);

  // Opens the gate; the second run starts after the first is done and finds it open.
  agent.release();
  ASSERT_TRUE(wait_until([&] { return status_of(f.state, *second.command_id) == "completed"; },
                         "the second run"));
  EXPECT_EQ(status_of(f.state, *first.command_id), "completed");
  EXPECT_EQ(api_state::read_command_status(f.state, *second.command_id)->response,
            "slow reply to: two");
  // One start for each prompt: the queued one was neither merged with the first nor dropped.
  EXPECT_EQ(agent.started(), 2);
  const auto stored = f.state.conversations->find_conversation(conv.id);
  // The stored replies are not counted exactly, since a command can be completed before its reply
  // is stored. The prompts are sure to be the first two messages because both were stored before
  // any agent could answer.
  ASSERT_GE(stored->messages.size(), 2u);
  EXPECT_EQ(stored->messages[0].source, "ios");
  EXPECT_EQ(stored->messages[1].text, "two");
  EXPECT_EQ(stored->messages[1].role, "user");
  // One terminal, both echoes.
  const auto terminal = f.state.terminals->find("opencode");
  ASSERT_TRUE(terminal);
  // Both prompts use the same agent, so both echoes go to one terminal in the order of the calls,
  // ahead of any output.
  EXPECT_EQ(terminal->output_lines[0].text, "> one");
  EXPECT_EQ(terminal->output_lines[1].text, "> two");
}

// A conversation named by the caller is used or refused, but not replaced by another, unlike an
// unusable active one.
TEST(ProcessMessage, RefusalsChangeNothing) {
  fakes::ApiStateFixture f;
  const auto archived = f.state.conversations->create_conversation("pi", {}, {}).value();
  ASSERT_TRUE(f.state.conversations->update_conversation_meta(archived.id, {}, true, {}).ok());
  // Made active so that the last check can tell whether a refusal touches the active id.
  f.state.active_conversation_id.set(archived.id);

  // An empty id is not treated as an absent one: it names a conversation that does not exist and
  // gives 404. An archived one exists but takes no prompts, hence 409.
  struct Case {
    std::optional<std::string> conversation;
    unsigned status;
  } cases[] = {{"conv_missing", 404}, {"", 404}, {archived.id, 409}};
  for (const auto& c : cases) {
    const auto outcome = process_message(f.state, "hi", c.conversation, std::nullopt, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<SubmitRefusal>(outcome)) << *c.conversation;
    EXPECT_EQ(std::get<SubmitRefusal>(outcome).status, c.status) << *c.conversation;
  }
  // The setup above worked on the store directly, which announces nothing, so an event here could
  // only come from a refused call.
  EXPECT_TRUE(f.recorded.events().empty());
  EXPECT_TRUE(f.state.terminals->snapshot().empty());
  EXPECT_TRUE(f.state.conversations->find_conversation(archived.id)->messages.empty());
  // The one entry is the archived conversation itself, so no refused prompt created another.
  EXPECT_EQ(f.state.conversations->list_conversation_summaries(true).size(), 1u);
  EXPECT_EQ(f.state.active_conversation_id.get(), archived.id);
}

// An active conversation that is archived or gone is replaced by a new one of the default agent;
// an agent the list does not know gets a terminal named by its id, and its run fails.
TEST(ProcessMessage, UnusableActiveConversationGivesANewOneForTheDefaultAgent) {
  fakes::ApiStateFixture f;
  // No agent with this id is set up. The prompt is still accepted, as the agent is looked up by
  // the run and not when the prompt is taken.
  f.state.default_agent.set("ghost");
  const auto archived = f.state.conversations->create_conversation("pi", {}, {}).value();
  ASSERT_TRUE(f.state.conversations->update_conversation_meta(archived.id, {}, true, {}).ok());

  // Two ways of being unusable: the id of an archived conversation and an id the store does not
  // hold.
  for (const std::optional<std::string>& active :
       {std::optional<std::string>(archived.id), std::optional<std::string>("conv_gone")}) {
    f.state.active_conversation_id.set(active);
    // The second pass must find its own activation event, not the one left by the first.
    f.recorded.clear();
    const auto reply = accepted(process_message(f.state, "go", std::nullopt, "pi", std::nullopt));
    ASSERT_TRUE(reply.session_id);
    EXPECT_NE(*reply.session_id, archived.id);
    EXPECT_EQ(f.state.active_conversation_id.get(), reply.session_id);
    EXPECT_EQ(f.state.conversations->find_conversation(*reply.session_id)->agent_id, "ghost");
    const auto events = f.recorded.events();
    // Searches for the event instead of comparing the whole list, because the failing run adds
    // events at times the test does not control.
    EXPECT_NE(std::find(events.begin(), events.end(),
                        fakes::RecordingEvents::Event{"active-conversation-changed",
                                                      "\"" + *reply.session_id + "\""}),
              events.end());

    // An unknown agent shows up as a failed command with an error text, not as a refusal of the
    // prompt.
    ASSERT_TRUE(wait_until([&] { return status_of(f.state, *reply.command_id) == "failed"; },
                           "the failed run"));
    EXPECT_EQ(api_state::read_command_status(f.state, *reply.command_id)->error,
              "Agent 'ghost' not available");
  }
  const auto terminal = f.state.terminals->find("ghost");
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->agent_name, "ghost");
  // The active conversation is used as it is while it is usable.
  const auto active = f.state.active_conversation_id.get();
  // The last conversation is neither archived nor gone, so it is reused, although its agent
  // failed.
  const auto again =
      accepted(process_message(f.state, "more", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(again.session_id, active);
}

TEST(ProcessMessage, WorksWithoutAnEventSink) {
  fakes::ApiStateFixture f;
  // The sink is optional: with none set the pipeline has to skip its announcements and still do
  // the rest of its work.
  f.state.events = nullptr;
  const auto reply =
      accepted(process_message(f.state, "hi", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(f.state.active_conversation_id.get(), reply.session_id);
  EXPECT_TRUE(f.state.commands->find(*reply.command_id));
  EXPECT_TRUE(f.recorded.events().empty());
}

// The gate sits between the LAN routes and the pipeline: what it holds never reaches the
// pipeline, what it lets pass reaches it with the caller's arguments, and a prompt that can
// never start is refused before the gate sees it.
TEST(Submit, TooLongRefusedThenTheGateThenThePipeline) {
  using conversations::approval_gate::ApprovalMode;
  using conversations::approval_gate::PendingApproval;
  // The three conversations cover a mode stricter than the global one, a looser one, and a strict
  // one on a conversation that is archived.
  fakes::ApiStateFixture f;
  const auto own_ask = f.state.conversations->create_conversation("opencode", {}, "askAll").value();
  const auto own_auto = f.state.conversations->create_conversation("opencode", {}, "auto").value();
  const auto archived_ask =
      f.state.conversations->create_conversation("opencode", {}, "askAll").value();
  ASSERT_TRUE(f.state.conversations->update_conversation_meta(archived_ask.id, {}, true, {}).ok());

  struct Call {
    std::string text;
    std::optional<std::string> conversation_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> source;
  };
  std::vector<Call> calls;
  // The recording callback holds this by reference, so assigning a new value changes what the next
  // call returns. The initial refusal is replaced before the first call.
  SubmitOutcome answer = SubmitRefusal{409, 0, {}};
  const ProcessMessage recorded = [&](const ApiState&, const std::string& text,
                                      const std::optional<std::string>& conversation_id,
                                      const std::optional<std::string>& agent_id,
                                      const std::optional<std::string>& source) {
    calls.push_back({text, conversation_id, agent_id, source});
    return answer;
  };
  records::ApiReply queued;
  queued.success = true;
  queued.status = "queued";
  // A recognisable id, so that the reply can be traced back to the callback and was not made up by
  // submit.
  queued.command_id = "cmd_0000beef";

  enum class Expect { kPassed, kHeld, kTooLong };
  // A conversation's own mode wins over the global one in both directions, and an unknown
  // conversation falls back to the global mode. The gate does not check whether a conversation can
  // take prompts, so archived and unknown ones are held like others; that refusal belongs to the
  // pipeline.
  struct Case {
    std::string name;
    ApprovalMode global;
    std::string text;
    std::optional<std::string> conversation;
    Expect expect;
  } cases[] = {
      {"safe passes a plain prompt", ApprovalMode::kSafe, " ls ", std::nullopt, Expect::kPassed},
      {"safe holds a dangerous prompt", ApprovalMode::kSafe, "rm -rf /", std::nullopt,
       Expect::kHeld},
      {"the conversation's askAll under global auto", ApprovalMode::kAuto, "ls", own_ask.id,
       Expect::kHeld},
      {"an archived conversation's own mode still counts", ApprovalMode::kAuto, "ls",
       archived_ask.id, Expect::kHeld},
      {"the conversation's auto under global askAll", ApprovalMode::kAskAll, "rm -rf /",
       own_auto.id, Expect::kPassed},
      {"an unknown conversation follows the global mode", ApprovalMode::kAskAll, "ls", "conv_nope",
       Expect::kHeld},
      {"too long is refused before askAll holds it", ApprovalMode::kAskAll,
       std::string(300'000, 'p'), std::nullopt, Expect::kTooLong},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(f.state.approvals->change_approval_mode(c.global));
    // The count of calls starts at zero for each case, so "called once" and "not called" refer to
    // this prompt alone.
    calls.clear();
    // Held approvals pile up over the loop, four by the end, so each case compares with the count
    // just before it and not with a fixed number.
    const std::size_t held_before = f.state.approvals->list_pending_approvals().size();
    answer = queued;
    const auto outcome = submit(f.state, c.text, c.conversation, "pi", "ios", recorded);
    const std::size_t held_after = f.state.approvals->list_pending_approvals().size();
    switch (c.expect) {
      case Expect::kPassed: {
        ASSERT_TRUE(std::holds_alternative<records::ApiReply>(outcome)) << c.name;
        EXPECT_EQ(std::get<records::ApiReply>(outcome).command_id, queued.command_id) << c.name;
        ASSERT_EQ(calls.size(), 1u) << c.name;
        // The text must arrive exactly as sent, including the spaces around "ls".
        EXPECT_EQ(calls[0].text, c.text) << c.name;
        EXPECT_EQ(calls[0].conversation_id, c.conversation) << c.name;
        EXPECT_EQ(calls[0].agent_id, "pi") << c.name;
        EXPECT_EQ(calls[0].source, "ios") << c.name;
        EXPECT_EQ(held_after, held_before) << c.name;
        break;
      }
      case Expect::kHeld: {
        ASSERT_TRUE(std::holds_alternative<PendingApproval>(outcome)) << c.name;
        const auto& held = std::get<PendingApproval>(outcome);
        // The approval keeps the full text and the target conversation, and the pipeline has not
        // been called.
        EXPECT_EQ(held.text, c.text) << c.name;
        EXPECT_EQ(held.conversation_id, c.conversation) << c.name;
        EXPECT_TRUE(calls.empty()) << c.name;
        EXPECT_EQ(held_after, held_before + 1) << c.name;
        break;
      }
      case Expect::kTooLong: {
        ASSERT_TRUE(std::holds_alternative<SubmitRefusal>(outcome)) << c.name;
        const auto& refusal = std::get<SubmitRefusal>(outcome);
        EXPECT_EQ(refusal.status, 413u) << c.name;
        // The refusal tells the caller the limit. It is pinned only as lying above zero and below
        // the 300'000 bytes sent, so changing the limit within that range does not break the test.
        EXPECT_GT(refusal.max_prompt_bytes, 0u) << c.name;
        EXPECT_LT(refusal.max_prompt_bytes, c.text.size()) << c.name;
        EXPECT_TRUE(calls.empty()) << c.name;
        EXPECT_EQ(held_after, held_before) << c.name;
        break;
      }
    }
  }
  // The pipeline's own refusal comes back as it is.
  ASSERT_TRUE(f.state.approvals->change_approval_mode(ApprovalMode::kAuto));
  // A failure from further down, which submit has to hand back with its status and message
  // untouched.
  answer = SubmitRefusal{500, 0, "could not save: disk full"};
  const auto refused = submit(f.state, "ls", own_auto.id, std::nullopt, std::nullopt, recorded);
  ASSERT_TRUE(std::holds_alternative<SubmitRefusal>(refused));
  EXPECT_EQ(std::get<SubmitRefusal>(refused), (SubmitRefusal{500, 0, "could not save: disk full"}));
  // The callback raises no events and four prompts were held, so this also shows that holding a
  // prompt announces nothing through this sink.
  EXPECT_TRUE(f.recorded.events().empty());
}

// Saving comes first; the active id and the events follow only if it succeeded. The second half
// makes saving fail to prove that order.
TEST(StartConversation, CreatesActivatesAndAnnounces) {
  fakes::ApiStateFixture f;
  // A previous active id, so the check below shows that it is replaced and not just filled in when
  // empty.
  f.state.active_conversation_id.set("conv_before");
  const std::string folder = f.dir.path().string();
  const auto started = start_conversation(f.state, "codex", folder, "askAll");
  ASSERT_TRUE(started) << started.error().message;
  const auto stored = f.state.conversations->find_conversation(started->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->agent_id, "codex");
  EXPECT_EQ(stored->workdir_override, folder);
  EXPECT_EQ(stored->approval_mode, "askAll");
  EXPECT_EQ(f.state.active_conversation_id.get(), started->id);
  // The list is announced before the active id, so a listener has heard of the conversation by the
  // time it becomes active.
  EXPECT_EQ(f.recorded.events(),
            (Events{{"conversations-changed", "{\"id\":\"" + started->id + "\"}"},
                    {"active-conversation-changed", "\"" + started->id + "\""}}));

  // A store that cannot write: no conversation, the active one stays, nothing announced.
  f.recorded.clear();
  // A plain file takes the place of the store's folder, so nothing can be written beneath that
  // path.
  const auto folder_of_files = f.dir / "conversations";
  std::filesystem::remove_all(folder_of_files);
  testing_support::write_text(folder_of_files, "not a folder");
  const auto refused = start_conversation(f.state, "codex");
  ASSERT_FALSE(refused);
  // Only the prefix is fixed, since the rest is the system's own wording.
  EXPECT_TRUE(refused.error().message.starts_with("could not save: ")) << refused.error().message;
  EXPECT_EQ(f.state.active_conversation_id.get(), started->id);
  EXPECT_TRUE(f.recorded.events().empty());
  // The list still holds the first conversation although its folder is gone, so it is answered
  // from memory, and the one that failed to save was not left in it.
  EXPECT_EQ(f.state.conversations->list_conversation_summaries(true).size(), 1u);
}

}  // namespace
}  // namespace quilltap::lan::message_pipeline
