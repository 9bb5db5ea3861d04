/*
 * Tests the path of a prompt to an agent program, from the argument list through the child's
 * output to what the run leaves behind. The first tests take the steps alone: arguments, the
 * output channel, the pump that cuts output into whole characters, and a process with its exit
 * event. RunFixture then joins fake stores, a hand-moved clock and copies of one script under four
 * program names, so that a run can be judged by its command, terminal, conversation and event
 * order. ScriptedRun replaces the real processes with scripted reads where chunk borders matter.
 * The last tests check the adapter to the real terminal store, the order in which the end of a run
 * is recorded, and the queue that runs prompts one after another.
 */
#include "agents/command_runner.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <deque>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "fakes/fake_process_launcher.hpp"
#include "fakes/fake_run_state.hpp"
#include "log/log.hpp"
#include "platform/utf8_path.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/output_line.hpp"

namespace quilltap::agents::command_runner {
namespace {

using namespace std::chrono_literals;
using agent_discovery::AgentEntry;
using fakes::StoredMessage;
using testing_support::TempDir;
using testing_support::wait_until;
using Strings = std::vector<std::string>;
using Kind = AgentOutputEvent::Kind;

// The UTF-8 form of U+FFFD, expected wherever the child's bytes cannot be a character.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// How a start of a program that is not there fails.
#ifdef _WIN32
constexpr const char* kMissingProgramStart = "Failed to start process: File not found";
#else
// The part after the colon is the system's own text for a missing file, which is why the two
// platforms need different constants.
constexpr const char* kMissingProgramStart = "Failed to start process: No such file or directory";
#endif

// The "--" before the prompt keeps one that looks like an option, such as "--version", plain text
// for the agent. Names are matched exactly: "Claude-Code" and the empty name get the same "run"
// form as opencode, and an empty prompt is still passed as an argument of its own.
TEST(AgentPromptArgs, OptionsThenEndOfOptionsThenPrompt) {
  struct Case {
    std::string agent;
    std::string prompt;
    std::optional<std::string> model;
    Strings args;
  };
  const Case cases[] = {
      {"claude-code", "hi", std::nullopt, {"-p", "--output-format", "text", "--", "hi"}},
      {"claude-code",
       "hi",
       "sonnet",
       {"-p", "--output-format", "text", "--model", "sonnet", "--", "hi"}},
      {"codex",
       "fix it",
       "m1",
       {"exec", "--skip-git-repo-check", "-s", "workspace-write", "--model", "m1", "--", "fix it"}},
      {"pi", "--version", std::nullopt, {"-p", "--", "--version"}},
      {"opencode", "a\nb \"c\" & d", "p/m", {"run", "--model", "p/m", "--", "a\nb \"c\" & d"}},
      {"Claude-Code", "hi", std::nullopt, {"run", "--", "hi"}},
      {"", "", std::nullopt, {"run", "--", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_prompt_args(c.agent, c.prompt, c.model), c.args) << c.agent << c.prompt;
  }
}

// Drains a channel whose senders are all gone.
std::vector<AgentOutputEvent> drain(OutputReceiver& receiver) {
  std::vector<AgentOutputEvent> events;
  // The loop stops at the first empty result, which comes once the channel is closed and its queue
  // is used up. Callers therefore destroy their sender or move it away before they call this.
  while (auto event = receiver.receive()) {
    events.push_back(*event);
  }
  return events;
}

TEST(OutputChannel, ClosesWithTheLastSenderAndRefusesWithoutReceiver) {
  auto [sender, receiver] = make_output_channel();
  {
    // The copy dies at the end of the block while the original still lives, so the channel has to
    // stay open for the exit event sent next.
    OutputSender copy(sender);
    EXPECT_TRUE(copy.send({Kind::standard_output, "a", 0}));
  }
  EXPECT_TRUE(sender.send({Kind::exit_code, "", 2}));
  { OutputSender last(std::move(sender)); }
  // Both events were sent before the last sender went: closing the channel must not drop what is
  // still queued, nor change its order.
  EXPECT_EQ(drain(receiver), (std::vector<AgentOutputEvent>{{Kind::standard_output, "a", 0},
                                                            {Kind::exit_code, "", 2}}));

  // Here the receiving side goes first. Moving it into a block-local object ends it at the closing
  // brace while the sender lives on.
  auto [orphan, gone] = make_output_channel();
  { OutputReceiver dropped(std::move(gone)); }
  EXPECT_FALSE(orphan.send({Kind::standard_output, "x", 0}));
  EXPECT_FALSE(forward_output_chunk(orphan, Kind::standard_output, "x"));
  // An empty chunk counts as forwarded even with no receiver, so a true result does not prove that
  // someone is still listening.
  EXPECT_TRUE(forward_output_chunk(orphan, Kind::standard_output, ""));
}

// A character split between reads is held back until its last byte comes. The reads "a E2 82" and
// "AC b" give "a" first, then the whole three-byte character with "b". A byte that can never fit
// becomes the replacement character and ends its chunk, and a character still incomplete when the
// stream ends is replaced too.
TEST(PumpChildOutput, ChunksAreWholeCharacters) {
  struct Case {
    std::string name;
    Strings reads;
    Strings chunks;
  };
  // Some literals are written in two pieces because a hex escape takes every hex digit that
  // follows it: "\xAC" directly followed by "b" would be read as one longer escape.
  const Case cases[] = {
      {"plain", {"abc", "def"}, {"abc", "def"}},
      {"three-byte char split",
       {"a\xE2\x82",
        "\xAC"
        "b"},
       {"a",
        "\xE2\x82\xAC"
        "b"}},
      {"four-byte char over three reads", {"\xF0\x9F", "\x98", "\x80!"}, {"\xF0\x9F\x98\x80!"}},
      {"lone lead byte sends nothing yet", {"\xE2", "\x82\xAC"}, {"\xE2\x82\xAC"}},
      {"invalid byte cuts the chunk",
       {"ab\xFF"
        "cd"},
       {std::string("ab") + kReplacement, "cd"}},
      {"truncated char at the end", {"ok\xE2\x82"}, {"ok", kReplacement}},
      {"bad continuation", {"\xE2(x"}, {kReplacement, "(x"}},
  };
  for (const auto& c : cases) {
    fakes::FakeProcessLauncher launcher;
    // The last field hands over the output read by read, so the borders between reads are exactly
    // those of the case.
    launcher.add("agent", {"", "", 0, c.reads});
    auto child = launcher.start({"agent", {}, {}, {}});
    ASSERT_TRUE(child.ok());
    auto [sender, receiver] = make_output_channel();
    // The test's own sender outlives this call. The block after it destroys that sender, without
    // which the channel would not close for drain.
    pump_child_output(*child.value(), platform::OutputStream::standard_output, sender,
                      Kind::standard_output);
    { OutputSender done(std::move(sender)); }
    Strings chunks;
    for (const auto& event : drain(receiver)) {
      EXPECT_EQ(event.kind, Kind::standard_output);
      chunks.push_back(event.text);
    }
    EXPECT_EQ(chunks, c.chunks) << c.name;
  }
}

// Standard output and standard error are separate pipes, so their events may come in either order;
// the test fixes the exit code as the last event and compares the texts by kind. A program that
// cannot be started gives one process_error and no exit code.
TEST(SpawnAgentProcess, OutputThenExitStatusOrOneStartError) {
  TempDir dir;
  // The first script is for a POSIX shell, the list for cmd.exe. There, "set /p" with its input
  // from nul prints the text without a line end, which matches what printf does.
  const auto agent = testing_support::write_program(
      dir / "agent", "printf out; printf err >&2; exit 2\n",
      {"<nul set /p \"=out\"", ">&2 <nul set /p \"=err\"", "exit /b 2"});
  {
    auto [sender, receiver] = make_output_channel();
    // The sender is moved in, so no sender is left in the test and drain can reach the end of the
    // channel.
    spawn_agent_process(platform::real_process_launcher(),
                        {platform::path_to_utf8(agent), {}, {}, {}}, std::move(sender));
    const auto events = drain(receiver);
    // One event for each stream and one for the exit code; empty reads must not add events of
    // their own.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back(), (AgentOutputEvent{Kind::exit_code, "", 2}));
    std::string out;
    std::string err;
    // Written as i + 1 < size to leave out the exit event at the end without subtracting from an
    // unsigned size.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      (events[i].kind == Kind::standard_output ? out : err) += events[i].text;
    }
    EXPECT_EQ(out, "out");
    EXPECT_EQ(err, "err");
  }
  {
    auto [sender, receiver] = make_output_channel();
    spawn_agent_process(platform::real_process_launcher(), {(dir / "missing").string(), {}, {}, {}},
                        std::move(sender));
    EXPECT_EQ(drain(receiver),
              (std::vector<AgentOutputEvent>{{Kind::process_error, kMissingProgramStart, 0}}));
  }
}

// The agent itself exits at once, but a program it started still has the pipes open, so end of
// file does not come. The call has to give up on the pipes after the grace and still deliver the
// output read so far and the agent's real exit code.
TEST(SpawnAgentProcess, OutputHeldOpenByALeftoverProgramEndsAfterTheGrace) {
  TempDir dir;
#ifdef _WIN32
  // A second cmd.exe loops in the background, holding both pipes, far longer than the grace
  // however fast the machine; it ends when its script goes with the folder (or after its count).
  testing_support::write_batch_script(
      dir / "loop.cmd", {"set /a i=0", ":again", "set /a i+=1", "if %i% lss 30000 goto again"});
  // The empty quotes after "start" are the window title: start takes its first quoted argument as
  // one, and would otherwise take the path of cmd.exe for it. "%~dp0" is the folder of the running
  // batch file, where loop.cmd lies.
  const auto agent = testing_support::write_program(
      dir / "agent", "",
      {"start \"\" /b \"%ComSpec%\" /d /c \"%~dp0loop.cmd\"", "<nul set /p \"=out\"",
       ">&2 <nul set /p \"=err\"", "exit /b 3"});
#else
  // The background sleep inherits both pipes and would hold them for 30 s, which also bounds
  // the test when the grace does not work.
  const auto agent = dir / "agent";
  // The background job's process id goes into a file named after the script, "agent.pid". It is
  // written before the script exits, so the test can read it once the run is over.
  testing_support::write_script(
      agent, "sleep 30 & echo $! > \"$0.pid\"; printf out; printf err >&2; exit 3\n");
#endif
  auto [sender, receiver] = make_output_channel();
  // A steady clock, so that a change of the system time cannot bend the measured span.
  const auto start = std::chrono::steady_clock::now();
  spawn_agent_process(platform::real_process_launcher(),
                      {platform::path_to_utf8(agent), {}, {}, {}}, std::move(sender));
  const auto took = std::chrono::steady_clock::now() - start;
#ifndef _WIN32
  // Ends the sleep that the agent left behind instead of letting it run out its 30 s. The id is
  // cut at its line feed because kill gets it as a bare argument; the result of kill does not
  // matter to the test.
  const std::string pid = testing_support::read_text(dir / "agent.pid");
  (void)platform::run_and_capture(platform::real_process_launcher(),
                                  {"/bin/kill", {pid.substr(0, pid.find('\n'))}, {}, {}}, 10s);
#endif

  // The lower bound shows that the grace was really waited out. The upper one lies far under the
  // 30 s of the sleep, so a run that waited for the pipes to close would fail it.
  EXPECT_GE(took, kOutputGrace);
  EXPECT_LT(took, 10s);
  const auto events = drain(receiver);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (AgentOutputEvent{Kind::exit_code, "", 3}));
  std::string out;
  std::string err;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    (events[i].kind == Kind::standard_output ? out : err) += events[i].text;
  }
  EXPECT_EQ(out, "out");
  EXPECT_EQ(err, "err");
}

// The events of a run as short names; deltas as "delta" or "delta-done".
Strings event_names(const fakes::RecordingEvents& events) {
  // A delta is split into two names by its "done" flag, so that the order tests can tell live
  // output from the closing event without comparing payloads.
  Strings names;
  for (const auto& event : events.events()) {
    if (event.name == "conversation-delta") {
      names.push_back(event.value().at("done").get<bool>() ? "delta-done" : "delta");
    } else {
      names.push_back(event.name);
    }
  }
  return names;
}

// Short forms for the event rows below. The first two are real event names, while "delta" and
// "delta-done" exist only as results of event_names.
const std::string TU = "terminal-updated";
const std::string CC = "conversations-changed";
const std::string D = "delta";
const std::string DD = "delta-done";

// The shared state of one run: fake stores, the four agents as copies of the fake agent
// script, a clock that moves `step` on every reading.
struct RunFixture {
  TempDir dir;
  fakes::FakeRunAgents agents;
  fakes::FakeRunConversations conversations;
  fakes::FakeRunTerminals terminals;
  fakes::FakeRunCommands commands;
  fakes::FakeRunPreferences preferences;
  fakes::RecordingEvents events;
  // context() binds whatever this points to at that moment, so a test that wants another launcher
  // must set it before the context is made.
  platform::ProcessLauncher* launcher = &platform::real_process_launcher();
  std::chrono::steady_clock::time_point clock{};
  // With the default of zero no time passes during a run, so just the first chunk gives a live
  // delta; the event rows of most tests below rely on that.
  std::chrono::milliseconds step{0};
  std::optional<std::map<std::string, std::string>> environment;

  // Writes the same script under four file names, so each agent is a real program that can be
  // started. The agent's id and its file name may differ: "claude-code" runs "claude".
  RunFixture() {
#ifdef _WIN32
    // The batch form, and the bytes its "utf8" answer types (cmd.exe's echo cannot print them).
    const auto script =
        testing_support::read_text(testing_support::fixture("command_runner/fake-agent.cmd"));
    const std::string extension = ".CMD";
    // The two files split a three-byte character after its second byte, and the second also holds
    // an invalid byte. Octal escapes end after three digits, so "\377end" needs no split literal
    // as a hex escape would.
    testing_support::write_text(dir / "bin/utf8-start", "\342\202");
    testing_support::write_text(dir / "bin/utf8-end", "\254 ok \377end");
#else
    const auto script =
        testing_support::read_text(testing_support::fixture("command_runner/fake-agent"));
    const std::string extension;
#endif
    // The first pair is spelled out because the element type is deduced from it; the braces after
    // it are then read as the same type.
    for (const auto& [id, program] : {std::pair{"claude-code", "claude"},
                                      {"codex", "codex"},
                                      {"opencode", "opencode"},
                                      {"pi", "pi"}}) {
      const auto path = dir / ("bin/" + std::string(program) + extension);
      testing_support::write_text(path, script);
      // A newly written file has no execute permission on POSIX systems, and the start would be
      // refused without it.
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
      agents.add(AgentEntry{id, id, platform::path_to_utf8(path), "1.2.3", true, true});
      terminals.add(id);
    }
    // The conversation begins with cmd_1 as its latest command, so a test can see whether the run
    // cleared the id.
    conversations.add("conv_1", {}, "cmd_1");
    commands.add("cmd_1");
  }

  // The callbacks capture this fixture, so the fixture must outlive the context and any queue that
  // the context is moved into. Both read their members when called, which lets a test change the
  // step or the environment after making the context.
  RunContext context() {
    auto c = make_run_context(agents, conversations, terminals, commands, preferences,
                              events.sink(), *launcher);
    c.now = [this] {
      // Returns the old value and then moves the clock. The readings with a step of 49 ms are
      // therefore 0, 49, 98 and so on, counted from the clock's start.
      const auto t = clock;
      clock += step;
      return t;
    };
    c.child_environment = [this] { return environment; };
    return c;
  }

  // The run is over when run_agent_prompt returns, so tests can look at the stores right after
  // this without waiting.
  void run(const std::string& agent, const std::string& prompt) {
    auto c = context();
    run_agent_prompt(c, PromptRun{"cmd_1", "conv_1", agent, prompt});
  }
};

using Lines = std::vector<TerminalLineText>;
constexpr auto N = TerminalLineKind::normal;
constexpr auto S = TerminalLineKind::system;
constexpr auto E = TerminalLineKind::error;

// One run of the fake agent as claude-code, and what it leaves behind.
struct OutcomeCase {
  std::string prompt;
  std::string status;
  std::optional<std::string> response;
  std::optional<std::string> error;
  Lines lines;
  TerminalStatus terminal;
  StoredMessage message;
  Strings events;
};

// Starts from a new fixture for each row, so a message or event left by one prompt cannot reach
// the next. The prompt is added to each check because the rows share these lines.
void expect_outcome(const OutcomeCase& c) {
  RunFixture f;
  f.run("claude-code", c.prompt);
  const auto command = f.commands.get("cmd_1");
  EXPECT_EQ(command->status, c.status) << c.prompt;
  EXPECT_EQ(command->response, c.response) << c.prompt;
  EXPECT_EQ(command->error, c.error) << c.prompt;
  // In these rows a failure has the reason "process_exited" even when the start itself was
  // refused, as for the prompt with a NUL.
  EXPECT_EQ(command->failure_reason,
            c.status == "failed" ? std::optional<std::string>("process_exited") : std::nullopt)
      << c.prompt;
  EXPECT_TRUE(command->duration.has_value()) << c.prompt;
  const auto terminal = f.terminals.get("claude-code");
  EXPECT_EQ(terminal->lines, c.lines) << c.prompt;
  EXPECT_EQ(terminal->status, c.terminal) << c.prompt;
  const auto conversation = f.conversations.get("conv_1");
  // Compared as a whole list: the run must add one message, the reply or the error, and no second
  // one.
  EXPECT_EQ(conversation->messages, std::vector<StoredMessage>{c.message}) << c.prompt;
  EXPECT_EQ(conversation->latest_command_id, std::nullopt) << c.prompt;
  EXPECT_EQ(event_names(f.events), c.events) << c.prompt;
}

TEST(RunAgentPrompt, FakeAgentOutcomes) {
#ifdef _WIN32
  // cmd.exe's own syntax, which the batch agent must receive as text; a line break cannot be
  // passed to a batch script at all (its row is below).
  const std::string shell_prompt = "& | ; < > ( ) $HOME `id`";
  const Lines shell_lines = {{"reply: " + shell_prompt, N}};
#else
  // If a shell read this prompt, $HOME and the backquotes would be replaced; the reply must show
  // them unchanged. The line feed stays in the stored response but splits the terminal output into
  // two lines.
  const std::string shell_prompt = "line one\n\"quoted\" & | ; $HOME `id`";
  const Lines shell_lines = {{"reply: line one", N}, {"\"quoted\" & | ; $HOME `id`", N}};
#endif
  // How to read an event row: the first TU comes before any output, a chunk that completes a line
  // adds a TU, and D follows for the first chunk. At the end come DD, a CC from the append, a CC
  // from the run and a last TU. "blank" has a D without a TU before it because its output makes no
  // line, and "fail-silent" has neither. A refused start ends with two TU. In "fail" the error
  // text takes in "boom" but not "partial", which stays in the terminal.
  std::vector<OutcomeCase> cases = {
      {"hello",
       "completed",
       "reply: hello",
       std::nullopt,
       {{"reply: hello", N}},
       TerminalStatus::idle,
       {"assistant", "reply: hello", std::nullopt, "cmd_1"},
       {TU, TU, D, DD, CC, CC, TU}},
      {"--version",
       "completed",
       "prompt was --version",
       std::nullopt,
       {{"prompt was --version", N}},
       TerminalStatus::idle,
       {"assistant", "prompt was --version", std::nullopt, "cmd_1"},
       {TU, TU, D, DD, CC, CC, TU}},
      {shell_prompt,
       "completed",
       "reply: " + shell_prompt,
       std::nullopt,
       shell_lines,
       TerminalStatus::idle,
       {"assistant", "reply: " + shell_prompt, std::nullopt, "cmd_1"},
       {TU, TU, D, DD, CC, CC, TU}},
      {"chunks",
       "completed",
       "hello\r\nworld",
       std::nullopt,
       {{"hello", N}, {"world", N}},
       TerminalStatus::idle,
       {"assistant", "hello\r\nworld", std::nullopt, "cmd_1"},
       {TU, D, TU, TU, DD, CC, CC, TU}},
      {"utf8",
       "completed",
       std::string("\xE2\x82\xAC ok ") + kReplacement + "end",
       std::nullopt,
       {{std::string("\xE2\x82\xAC ok ") + kReplacement + "end", N}},
       TerminalStatus::idle,
       {"assistant", std::string("\xE2\x82\xAC ok ") + kReplacement + "end", std::nullopt, "cmd_1"},
       {TU, D, TU, DD, CC, CC, TU}},
      {"leading",
       "completed",
       "  hello",
       std::nullopt,
       {{"  hello", N}},
       TerminalStatus::idle,
       {"assistant", "  hello", std::nullopt, "cmd_1"},
       {TU, TU, D, DD, CC, CC, TU}},
      {"stderr-on-success",
       "completed",
       "fine",
       std::nullopt,
       {{"fine", N}},
       TerminalStatus::idle,
       {"assistant", "fine", std::nullopt, "cmd_1"},
       {TU, TU, D, DD, CC, CC, TU}},
      {"blank",
       "completed",
       "(no output)",
       std::nullopt,
       {{"(no output)", S}},
       TerminalStatus::idle,
       {"assistant", "(no output)", std::nullopt, "cmd_1"},
       {TU, D, DD, CC, CC, TU}},
      {"stdin",
       "completed",
       "stdin closed",
       std::nullopt,
       {{"stdin closed", N}},
       TerminalStatus::idle,
       {"assistant", "stdin closed", std::nullopt, "cmd_1"},
       {TU, TU, D, DD, CC, CC, TU}},
      {"fail",
       "failed",
       std::nullopt,
       "Exit code: 3\nboom",
       {{"partial", N}, {"Exit code: 3", E}, {"boom", E}},
       TerminalStatus::idle,
       {"error", "Exit code: 3\nboom", std::nullopt, "cmd_1"},
       {TU, TU, D, DD, CC, CC, TU}},
      {"fail-silent",
       "failed",
       std::nullopt,
       "Exit code: 1",
       {{"Exit code: 1", E}},
       TerminalStatus::idle,
       {"error", "Exit code: 1", std::nullopt, "cmd_1"},
       {TU, DD, CC, CC, TU}},
      // The OS would pass the prompt only up to the NUL: the start is refused instead.
      {std::string("hello\0 --world", 14),
       "failed",
       std::nullopt,
       "Failed to start process: an argument contains a NUL character",
       {{"Error: Failed to start process: an argument contains a NUL character", E}},
       TerminalStatus::error,
       {"error", "Failed to start process: an argument contains a NUL character", std::nullopt,
        "cmd_1"},
       {TU, DD, CC, CC, TU, TU}},
  };
#ifdef _WIN32
  // cmd.exe's echo writes a line's text and its CR LF apart, so the first delta goes out before
  // the line is whole.
  for (auto& c : cases) {
    // Turns a row such as TU, TU, D into TU, D, TU. Rows that already have D second, or have no
    // live delta, are left alone, and the size check comes first so that the two indexes exist.
    if (c.events.size() > 2 && c.events[1] == TU && c.events[2] == D) {
      std::swap(c.events[1], c.events[2]);
    }
  }
  const std::string refused =
      "Failed to start process: an argument with a line break or NUL cannot be passed safely on "
      "a command line";
  cases.push_back({"line one\nline two",
                   "failed",
                   std::nullopt,
                   refused,
                   {{"Error: " + refused, E}},
                   TerminalStatus::error,
                   {"error", refused, std::nullopt, "cmd_1"},
                   {TU, DD, CC, CC, TU, TU}});
#endif
  for (const auto& c : cases) {
    expect_outcome(c);
  }
}

TEST(RunAgentPrompt, AnAgentEndedByASignalFailsWithItsExitCode) {
#ifdef _WIN32
  GTEST_SKIP() << "an agent killed by SIGTERM (128 + 15): Windows has no signals";
#endif
  // The error is the exit code alone, 128 + 15 = 143. The normal line "dying" stays in the
  // terminal and is not taken into the stored error.
  expect_outcome({"signal",
                  "failed",
                  std::nullopt,
                  "Exit code: 143",
                  {{"dying", N}, {"Exit code: 143", E}},
                  TerminalStatus::idle,
                  {"error", "Exit code: 143", std::nullopt, "cmd_1"},
                  {TU, TU, D, DD, CC, CC, TU}});
}

// Payloads are checked here because event_names throws them away. Conversation events carry just
// the id, terminal events an empty object, and the closing delta the text of the whole run.
TEST(RunAgentPrompt, EventPayloadsCarryTheWholeOutput) {
  RunFixture f;
  f.run("claude-code", "chunks");
  const auto events = f.events.events();
  std::vector<json::Value> deltas;
  for (const auto& event : events) {
    const auto& name = event.name;
    const json::Value payload = event.value();
    if (name == "conversation-delta") {
      deltas.push_back(payload);
    } else if (name == "conversations-changed") {
      EXPECT_EQ(payload, json::Value({{"id", "conv_1"}}));
    } else {
      EXPECT_EQ(payload, json::Value::object());
    }
  }
  // The clock stands still, so of the several chunks only the first goes out live; the second
  // delta is the closing one.
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0], json::Value({{"conversationId", "conv_1"},
                                    {"commandId", "cmd_1"},
                                    {"text", "hel"},
                                    {"done", false}}));
#ifdef _WIN32
  const std::string whole = "hello\r\nworld\r\n";  // echo ends its lines with CR LF
#else
  // The closing delta keeps the final line end. The stored response for the same prompt is
  // "hello\r\nworld", without it.
  const std::string whole = "hello\r\nworld\n";
#endif
  EXPECT_EQ(
      deltas[1],
      json::Value(
          {{"conversationId", "conv_1"}, {"commandId", "cmd_1"}, {"text", whole}, {"done", true}}));
}

TEST(RunAgentPrompt, ChildGetsOptionsModelFolderAndPath) {
  RunFixture f;
  // The folder has to exist before the run, since a missing one fails the command with
  // "invalid_workdir" before any process starts.
  std::filesystem::create_directories(f.dir / "work");
  f.preferences.models["codex"] = "m1";
  // The provider must leave no trace in the arguments: codex gets "--model m1", while the joined
  // form "p1/m1" belongs to opencode.
  f.preferences.providers["codex"] = "p1";
  f.preferences.workdirs["codex"] = (f.dir / "work").string();
  f.environment = std::map<std::string, std::string>{{"PATH", "/extra:/usr/bin:/bin"}};
  f.run("codex", "args");
  // The temporary folder may be reached through a symbolic link, and the agent reports the
  // resolved path, so the expected text is resolved in the same way.
  const auto work = platform::path_to_utf8(std::filesystem::canonical(f.dir / "work"));
#ifdef _WIN32
  EXPECT_EQ(f.commands.get("cmd_1")->response,
            "[exec]\r\n[--skip-git-repo-check]\r\n[-s]\r\n[workspace-write]\r\n[--model]\r\n"
            "[m1]\r\n[--]\r\n[args]\r\ncwd=" +
                work + "\r\nPATH=/extra:/usr/bin:/bin");
#else
  EXPECT_EQ(f.commands.get("cmd_1")->response,
            "[exec]\n[--skip-git-repo-check]\n[-s]\n[workspace-write]\n[--model]\n[m1]\n[--]\n"
            "[args]\ncwd=" +
                work + "\nPATH=/extra:/usr/bin:/bin");
#endif
}

TEST(RunAgentPrompt, AgentDiscoveryPathComesFirstForTheChild) {
  RunFixture f;
  // A fixed map in place of the real environment makes the expected PATH independent of the
  // machine. It is declared before the run and outlives the discovery, which reaches it through a
  // pointer and a captured reference.
  platform::MapEnvironment environment(
      {{"PATH", "/usr/bin:/bin"}, {"HOME", (f.dir / "home").string()}, {"NVM_HOME", "/nvm"}});
  auto machine = agent_discovery::this_machine();
  machine.environment = &environment;
  machine.home = [&] { return environment.get("HOME"); };
  f.environment = agent_child_environment(agent_discovery::AgentDiscovery(machine));
  f.run("pi", "args");
  // An empty text in place of a missing response lets the check below fail with a message instead
  // of reading an empty optional.
  const auto response = f.commands.get("cmd_1")->response.value_or("");
#ifdef _WIN32
  const std::string home = platform::path_to_utf8(f.dir / "home");
  EXPECT_NE(response.find("\nPATH=" + home + "\\.local\\bin;" + home +
                          "\\scoop\\shims;/nvm;/usr/bin:/bin"),
            std::string::npos)
      << response;
#else
  // The line feed in front pins the match to the start of the PATH line. The order is the rule
  // under test: the home's own bin folder, then NVM_HOME, then the PATH the environment already
  // had.
  EXPECT_NE(response.find("\nPATH=" + (f.dir / "home").string() + "/.local/bin:/nvm:/usr/bin:/bin"),
            std::string::npos)
      << response;
#endif
}

// Runs against a scripted process: `reads` are the reads of standard output.
struct ScriptedRun : RunFixture {
  fakes::FakeProcessLauncher fake;
  // The fixture is built first, so the agents already have their paths. Each script is stored
  // under the exact executable path, as that is what the run hands to the launcher. The same
  // reads, error text and exit code serve all four agents.
  ScriptedRun(Strings reads, std::string err = "", int code = 0) {
    for (const auto& agent : {"claude-code", "codex", "opencode", "pi"}) {
      fake.add(*agents.find_agent(agent)->executable, {"", err, code, reads});
    }
    // Has to happen before run() or context(), which take the launcher from this pointer.
    launcher = &fake;
  }
  Strings args() const { return fake.started().at(0).args; }
};

TEST(RunAgentPrompt, LiveDeltasAreAtLeastFiftyMillisecondsApart) {
  struct Case {
    std::chrono::milliseconds step;
    std::size_t deltas;
  };
  // The clock is read once at the start, once per chunk, once for the duration.
  const Case cases[] = {{2ms, 1}, {49ms, 5}, {50ms, 10}, {0ms, 1}};
  for (const auto& c : cases) {
    ScriptedRun f(Strings(10, "x"));
    // With 49 ms the ten chunks are read at 49, 98, 147 and so on up to 490. The first goes out at
    // once, the one at 98 is 49 ms later and is held, the one at 147 is 98 ms later and goes: five
    // in all. With 2 ms the last chunk comes 18 ms after the first, so there is one.
    f.step = c.step;
    f.run("pi", "p");
    std::size_t live = 0;
    for (const auto& name : event_names(f.events)) {
      // The comparison adds 1 for a live delta and 0 for anything else; "delta-done" is not
      // counted because it goes out whatever the time.
      live += name == D;
    }
    EXPECT_EQ(live, c.deltas) << c.step.count();
    // Holding a delta back must not lose text: the response has all ten chunks at any step.
    EXPECT_EQ(f.commands.get("cmd_1")->response, "xxxxxxxxxx");
  }
}

TEST(RunAgentPrompt, LinesAreSplitAtLineFeedsOnly) {
  struct Case {
    Strings reads;
    Lines lines;
    Strings events;
  };
  // A carriage return is dropped just before a line feed and kept elsewhere, as in "a\rb". Empty
  // lines and lines of spaces make no terminal line. In the second row "b" has no line feed, so it
  // is written when the output ends, which is the extra TU between D and DD.
  const Case cases[] = {
      {{"a\r\nb\r\n"}, {{"a", N}, {"b", N}}, {TU, TU, D, DD, CC, CC, TU}},
      {{"a\n\n   \nb"}, {{"a", N}, {"b", N}}, {TU, TU, D, TU, DD, CC, CC, TU}},
      {{"hel", "lo\n"}, {{"hello", N}}, {TU, D, TU, DD, CC, CC, TU}},
      {{"a\rb\n"}, {{"a\rb", N}}, {TU, TU, D, DD, CC, CC, TU}},
  };
  for (const auto& c : cases) {
    ScriptedRun f(c.reads);
    f.run("pi", "p");
    EXPECT_EQ(f.terminals.get("pi")->lines, c.lines);
    EXPECT_EQ(event_names(f.events), c.events);
  }
}

// A terminal line holds at most the cap; the rest of a longer line is the next line, cut at a
// character boundary, also when the run ends without a line feed.
TEST(RunAgentPrompt, LongLinesAreCutAtTheCap) {
  constexpr std::size_t kCap = util::kOutputLineBytes;
  // A line of exactly the cap, so one more byte must begin a new line.
  const std::string cap(kCap, 'a');
  struct Case {
    const char* name;
    Strings reads;
    Lines lines;
  };
  // In the last row the 'a's leave two bytes free and the next character needs three. Cutting at
  // the cap would split it, so the line ends two bytes short and the whole character starts the
  // next one.
  const Case cases[] = {
      {"over in one read", {cap + "bcd\nnext\n"}, {{cap, N}, {"bcd", N}, {"next", N}}},
      {"over across reads, no line feed", {cap, cap, "z"}, {{cap, N}, {cap, N}, {"z", N}}},
      {"a character across the cap",
       {std::string(kCap - 2, 'a') + "\xE4\xBD\xA0z\n"},
       {{std::string(kCap - 2, 'a'), N}, {"\xE4\xBD\xA0z", N}}},
  };
  for (const auto& c : cases) {
    ScriptedRun f(c.reads);
    f.run("pi", "p");
    // A plain comparison keeps lines as long as the cap out of the failure message; the name tells
    // which row failed.
    EXPECT_TRUE(f.terminals.get("pi")->lines == c.lines) << c.name;
  }
}

// The conversation's model wins over the preference and brings its own provider with it: "o1"
// without a provider stays "o1" although the preference has "p1". A provider alone gives no
// "--model" at all. The joined form is for opencode, and a model that already starts with the
// provider is not given it twice.
TEST(RunAgentPrompt, ModelProviderAndOpenCodeForm) {
  struct Case {
    std::string agent;
    RunConversation conversation;
    std::optional<std::string> pref_model;
    std::optional<std::string> pref_provider;
    std::optional<std::string> model_arg;
  };
  const Case cases[] = {
      {"opencode", {}, "m1", "p1", "p1/m1"},
      {"opencode", {}, "p1/m1", "p1", "p1/m1"},
      {"opencode", {}, "m1", std::nullopt, "m1"},
      {"codex", {}, "m1", "p1", "m1"},
      {"opencode", {"o1", std::nullopt, std::nullopt}, "m1", "p1", "o1"},
      {"opencode", {"o1", "q", std::nullopt}, "m1", "p1", "q/o1"},
      {"opencode", {std::nullopt, "q", std::nullopt}, std::nullopt, "p1", std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedRun f({"ok\n"});
    f.conversations.add("conv_1", c.conversation);
    // Set only when the row has a value, because a missing preference and an empty one are
    // different inputs.
    if (c.pref_model) {
      f.preferences.models[c.agent] = *c.pref_model;
    }
    if (c.pref_provider) {
      f.preferences.providers[c.agent] = *c.pref_provider;
    }
    f.run(c.agent, "p");
    const auto args = f.args();
    // The value is the argument right after the flag. Reading model + 1 stays within the list
    // because "--" and the prompt follow the options.
    const auto model = std::find(args.begin(), args.end(), "--model");
    EXPECT_EQ(model == args.end() ? std::nullopt : std::optional<std::string>(*(model + 1)),
              c.model_arg)
        << c.agent << " " << c.pref_model.value_or("-");
  }
}

TEST(RunAgentPrompt, LogsAgentModelAndProvider) {
  std::ostringstream out;
  // The sink keeps a reference to the stream, not a copy, so the text can be read from the stream
  // after the run.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  log::init(log::Filter::parse("quilltap_lib::services::command_runner=info"), sink);
  {
    ScriptedRun f({"ok\n"});
    // The quote inside the name shows that the log escapes values: m"1 has to appear as
    // Some("m\"1"), and the missing provider as None without quotes.
    f.preferences.models["opencode"] = "m\"1";
    f.run("opencode", "p");
  }
  // Standard error again before the stream goes with this test.
  log::init(log::Filter{}, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  EXPECT_NE(out.str().find(
                "quilltap_lib::services::command_runner] [Agent] opencode model=Some(\"m\\\"1\") "
                "(provider=None)"),
            std::string::npos)
      << out.str();
}

// The rows fail later and later, and the events show how far each run came. An unknown or
// uninstalled agent fails before the first TU and gets no duration. A bad work folder fails after
// that TU. A failed start also sends the closing delta and a second TU at the end.
TEST(RunAgentPrompt, FailuresBeforeTheProcess) {
  struct Case {
    std::string name;
    std::string agent;
    std::string error;
    std::optional<std::string> reason;
    bool duration;
    Strings events;
    // Last in the struct so that rows can leave it out; it is stored as the folder of "pi" alone
    // and has no effect on rows with other agents.
    std::string workdir = "/nonexistent/quilltap-gone";
  };
  // The length is given because a plain literal would end at the NUL: 4 + 1 + 4 = 9 bytes. The
  // error must name the whole path, not the "/tmp" before the NUL, which exists on most systems
  // and would let the run go on.
  const std::string nul_folder = std::string("/tmp\0junk", 9);
  const Case cases[] = {
      {"unknown agent", "x", "Agent 'x' not available", std::nullopt, false, {CC, CC, TU}},
      {"not installed",
       "codex",
       "Executable not found for codex",
       "process_exited",
       false,
       {CC, CC, TU}},
      {"workdir gone",
       "pi",
       "Workdir not available: /nonexistent/quilltap-gone",
       "invalid_workdir",
       true,
       {TU, CC, CC, TU}},
      {"workdir with a NUL",
       "pi",
       "Workdir not available: " + nul_folder,
       "invalid_workdir",
       true,
       {TU, CC, CC, TU},
       nul_folder},
      {"start failure",
       "claude-code",
       kMissingProgramStart,
       "process_exited",
       true,
       {TU, DD, CC, CC, TU, TU}},
  };
  for (const auto& c : cases) {
    RunFixture f;
    f.agents.clear();
    // Known but without an executable, which gives another error and reason than an id that is not
    // in the list at all.
    f.agents.add(AgentEntry{"codex", "Codex CLI", std::nullopt, std::nullopt, false, false});
    f.agents.add(AgentEntry{"pi", "pi", (f.dir / "bin/pi").string(), std::nullopt, true, true});
    f.agents.add(
        AgentEntry{"claude-code", "Claude Code", (f.dir / "missing").string(), "1", true, true});
    f.preferences.workdirs["pi"] = c.workdir;
    // The unknown agent still gets a terminal, so that its error line and status can be checked
    // like those of the other rows.
    f.terminals.add("x");
    f.run(c.agent, "p");
    const auto command = f.commands.get("cmd_1");
    EXPECT_EQ(command->status, "failed") << c.name;
    EXPECT_EQ(command->error, c.error) << c.name;
    EXPECT_EQ(command->failure_reason, c.reason) << c.name;
    EXPECT_EQ(command->duration.has_value(), c.duration) << c.name;
    const auto terminal = f.terminals.get(c.agent);
    EXPECT_EQ(terminal->lines, (Lines{{"Error: " + c.error, E}})) << c.name;
    EXPECT_EQ(terminal->status, TerminalStatus::error) << c.name;
    EXPECT_EQ(f.conversations.get("conv_1")->messages,
              (std::vector<StoredMessage>{{"error", c.error, std::nullopt, "cmd_1"}}))
        << c.name;
    EXPECT_EQ(event_names(f.events), c.events) << c.name;
  }
}

TEST(RunAgentPrompt, AnEndingRunClearsOnlyItsOwnLatestCommandId) {
  // A later prompt of the conversation may have stored its id while this run worked.
  struct Case {
    std::string name;
    std::string agent;
    std::optional<std::string> latest;
    std::optional<std::string> after;
  };
  // Agent "x" is not in the list and so takes the failure path, while "claude-code" takes the path
  // of a reply. The rule is the same for both: cmd_1 is cleared, a cmd_2 stored by a later prompt
  // stays.
  const Case cases[] = {
      {"reply, own id", "claude-code", "cmd_1", std::nullopt},
      {"reply, later prompt's id", "claude-code", "cmd_2", "cmd_2"},
      {"failure, own id", "x", "cmd_1", std::nullopt},
      {"failure, later prompt's id", "x", "cmd_2", "cmd_2"},
  };
  for (const Case& c : cases) {
    RunFixture f;
    f.conversations.add("conv_1", {}, c.latest);
    f.run(c.agent, "hello");
    // The message is added in either case; a later prompt keeps its id but does not suppress the
    // earlier answer.
    EXPECT_EQ(f.conversations.get("conv_1")->messages.size(), 1u) << c.name;
    EXPECT_EQ(f.conversations.get("conv_1")->latest_command_id, c.after) << c.name;
  }
}

TEST(RunAgentPrompt, TheCommandIsToldWhetherItsReplyReachedTheFile) {
  struct Case {
    std::string name;
    std::string agent;
    std::optional<std::string> write_failure;
    std::string reply;
  };
  // An error message counts as a reply, too: "stored" says that the text reached the conversation,
  // not that the agent succeeded. When the write fails, the store's own reason is passed on
  // unchanged.
  const Case cases[] = {
      {"reply stored", "claude-code", std::nullopt, "stored"},
      {"error stored", "x", std::nullopt, "stored"},
      {"reply not written", "claude-code", "rename failed: No space left on device",
       "rename failed: No space left on device"},
  };
  for (const Case& c : cases) {
    RunFixture f;
    if (c.write_failure) {
      f.conversations.fail_writes(*c.write_failure);
    }
    f.run(c.agent, "hello");
    EXPECT_EQ(f.commands.get("cmd_1")->reply, c.reply) << c.name;
  }
  // A conversation gone by the end: nothing stored, and the command says so.
  RunFixture f;
  auto context = f.context();
  f.commands.add("cmd_2");
  // The agent exists and runs to its end; just the place for its answer is missing, and the
  // command has to record that.
  run_agent_prompt(context, PromptRun{"cmd_2", "conv_gone", "claude-code", "p"});
  EXPECT_EQ(f.commands.get("cmd_2")->reply, "conversation not found");
}

TEST(RunAgentPrompt, MissingConversationTerminalAndCommandAreSkipped) {
  ScriptedRun f({"ok\n"});
  auto context = f.context();
  run_agent_prompt(context, PromptRun{"cmd_gone", "conv_gone", "opencode", "p"});
  // No store change, but the run's events still go out, without the append's own one.
  EXPECT_EQ(event_names(f.events), (Strings{TU, TU, D, DD, CC, TU}));
  // Nothing may fall back to the fixture's own command or conversation when the ids of the run are
  // unknown.
  EXPECT_EQ(f.commands.status("cmd_1"), "queued");
  EXPECT_TRUE(f.conversations.get("conv_1")->messages.empty());
}

TEST(TerminalStateRunTerminals, WritesLinesInOrderThenTheStatus) {
  conversations::terminal_state::Terminals terminals;
  terminals.ensure_terminal("pi", "pi");
  TerminalStateRunTerminals run_terminals(terminals);
  // One update with several kinds shows that the lines keep their order, are numbered from 0 and
  // have their kind translated to that of the terminal store.
  run_terminals.update_terminal("pi", {{"a", N}, {"b", N}, {"Exit code: 1", E}, {"x", S}},
                                TerminalStatus::running);
  // An update for an unknown terminal is dropped; the last check makes sure that it does not
  // create one.
  run_terminals.update_terminal("nobody", {{"lost", N}}, TerminalStatus::error);
  const auto pi = terminals.find("pi");
  ASSERT_TRUE(pi);
  using conversations::terminal_state::TerminalLine;
  using LineKind = conversations::terminal_state::TerminalLineKind;
  EXPECT_EQ(pi->output_lines, (std::deque<TerminalLine>{{0, "a", LineKind::kNormal},
                                                        {1, "b", LineKind::kNormal},
                                                        {2, "Exit code: 1", LineKind::kError},
                                                        {3, "x", LineKind::kSystem}}));
  EXPECT_EQ(pi->status, conversations::terminal_state::TerminalStatus::kRunning);
  EXPECT_FALSE(terminals.find("nobody"));
}

TEST(TerminalStateRunTerminals, NoSnapshotShowsTheLinesOfAnUpdateWithoutItsStatus) {
  conversations::terminal_state::Terminals terminals;
  terminals.ensure_terminal("pi", "pi");
  TerminalStateRunTerminals run_terminals(terminals);
  constexpr auto kError = conversations::terminal_state::TerminalStatus::kError;
  constexpr auto kRunning = conversations::terminal_state::TerminalStatus::kRunning;
  constexpr int kUpdates = 50000;
  // Shared by both threads without a lock, so they are atomic.
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  // Update n pushes the line "n" and sets running for even n, error for odd n, so the last line
  // of any snapshot names the status that snapshot must show. Clearing now and then keeps the
  // copies small, so the reader takes many snapshots.
  std::thread reader([&] {
    while (!done) {
      // Lines and status are read from this one result. Two separate lookups could differ just
      // because an update came between them.
      const auto pi = terminals.find("pi");
      // Right after a clear there may be no line to compare with, so that snapshot is skipped.
      if (!pi->output_lines.empty()) {
        const bool odd = std::stoi(pi->output_lines.back().text) % 2 == 1;
        mismatches += pi->status != (odd ? kError : kRunning);
      }
    }
  });
  for (int n = 0; n < kUpdates; ++n) {
    // Clearing is a step of its own before the update, so the reader may meet an empty terminal.
    // The last clear is at n = 49984, which leaves 49984 to 49999 as the final lines.
    if (n % 64 == 0) {
      terminals.clear("pi");
    }
    run_terminals.update_terminal("pi", {{std::to_string(n), E}},
                                  n % 2 == 1 ? TerminalStatus::error : TerminalStatus::running);
  }
  // The flag ends the reader's loop, and joining before the count is read makes sure that no late
  // mismatch is missed.
  done = true;
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(terminals.find("pi")->output_lines.back().text, std::to_string(kUpdates - 1));
}

// Agents whose lookup fails the way a broken store would.
class ThrowingRunAgents final : public RunAgents {
 public:
  std::optional<AgentEntry> find_agent(std::string_view) const override {
    // This text is expected again as the error of the command, which shows that the message of the
    // exception is kept.
    throw std::runtime_error("agent list unreadable");
  }
};

// What the conversation held when the command was marked, and what the command's status and
// the conversation held when the last delta went out.
class OrderWatchingCommands final : public RunCommands {
 public:
  // Holds references only, so both fakes must outlive this object and any context made with it.
  OrderWatchingCommands(fakes::FakeRunCommands& commands,
                        const fakes::FakeRunConversations& conversations)
      : commands_(commands), conversations_(conversations) {}
  void mark_command_working(std::string_view id) override { commands_.mark_command_working(id); }
  void mark_command_completed(std::string_view id, const std::string& response,
                              double duration) override {
    // Counted before the call is passed on, so the number shows what was stored at the moment of
    // marking: 1 if the message came first, 0 if the order were turned round.
    messages_at_mark = conversations_.get("conv_1")->messages.size();
    commands_.mark_command_completed(id, response, duration);
  }
  void mark_command_failed(std::string_view id, const std::string& error,
                           const std::optional<std::string>& reason,
                           std::optional<double> duration) override {
    messages_at_mark = conversations_.get("conv_1")->messages.size();
    commands_.mark_command_failed(id, error, reason, duration);
  }
  void mark_reply_stored(std::string_view id) override { commands_.mark_reply_stored(id); }
  void mark_reply_not_stored(std::string_view id, const std::string& text,
                             const std::string& reason) override {
    commands_.mark_reply_not_stored(id, text, reason);
  }
  // Empty until a command is marked. A run that marks nothing therefore fails the comparison with
  // 1 instead of passing by chance.
  std::optional<std::size_t> messages_at_mark;

 private:
  fakes::FakeRunCommands& commands_;
  const fakes::FakeRunConversations& conversations_;
};

// Whoever reacts to the closing delta may read the stores at once, so the message must be stored
// and the status final by then. The three prompts take this order through a success, a failing
// exit and an end by a signal.
TEST(RunAgentPrompt, TheEndIsStoredThenMarkedThenAnnounced) {
  for (const std::string prompt : {"hello", "fail", "signal"}) {
    SCOPED_TRACE(prompt);
    RunFixture f;
    OrderWatchingCommands commands(f.commands, f.conversations);
    std::optional<std::string> status_at_done;
    std::optional<std::size_t> messages_at_done;
    // Built here instead of through the fixture because the test needs its own commands and its
    // own event sink, which looks at the stores while the event is being sent.
    auto c = make_run_context(
        f.agents, f.conversations, f.terminals, commands, f.preferences,
        [&](std::string_view name, const json::Value& payload) {
          if (name == "conversation-delta" && payload["done"] == true) {
            status_at_done = f.commands.status("cmd_1");
            messages_at_done = f.conversations.get("conv_1")->messages.size();
          }
        },
        *f.launcher);
    run_agent_prompt(c, PromptRun{"cmd_1", "conv_1", "pi", prompt});
    EXPECT_EQ(commands.messages_at_mark, 1u);
    EXPECT_EQ(messages_at_done, 1u);
    EXPECT_NE(status_at_done, "working");
    // An empty optional also differs from "working", so this check is needed to show that the
    // closing delta was seen at all.
    EXPECT_NE(status_at_done, std::nullopt);
  }
}

// The note says that the last execution was interrupted. It follows the output on a line of its
// own, or stands alone when the output is blank, while the command's error is the note without the
// output. The "blank" prompt would otherwise complete, so the ending flag outweighs the agent's
// own exit.
TEST(RunAgentPrompt, ARunEndedBecauseTheProgramEndsKeepsItsOutputWithTheNote) {
  for (const auto& [prompt, text] :
       {std::pair<std::string, std::string>{"fail", "partial\n上次执行被中断"},
        {"blank", "上次执行被中断"}}) {
    SCOPED_TRACE(prompt);
    RunFixture f;
    auto c = f.context();
    // Set on the context before the run; it answers true from the first call on.
    c.ending = [] { return true; };
    run_agent_prompt(c, PromptRun{"cmd_1", "conv_1", "pi", prompt});
    EXPECT_EQ(f.conversations.get("conv_1")->messages,
              (std::vector<StoredMessage>{{"error", text, std::nullopt, "cmd_1"}}));
    const auto command = f.commands.get("cmd_1");
    EXPECT_EQ(command->status, "failed");
    EXPECT_EQ(command->error, "上次执行被中断");
    EXPECT_EQ(command->failure_reason, "interrupted");
    EXPECT_EQ(f.terminals.get("pi")->status, TerminalStatus::idle);
  }
}

TEST(RunQueue, ARunEndedByAnExceptionFailsItsCommandAndClearsTheId) {
  RunFixture f;
  ThrowingRunAgents agents;
  auto context = make_run_context(agents, f.conversations, f.terminals, f.commands, f.preferences,
                                  f.events.sink(), *f.launcher);
  {
    // The queue takes over the context, but the stores behind it still belong to the fixture and
    // must outlive the queue, hence the inner block.
    RunQueue queue(std::move(context));
    queue.submit(PromptRun{"cmd_1", "conv_1", "pi", "p"});
    // The wait covers the status alone. The error, the cleared id and the events are checked after
    // the block, when the queue is gone.
    ASSERT_TRUE(
        wait_until([&] { return f.commands.status("cmd_1") == "failed"; }, "the command to fail"));
  }
  const auto command = f.commands.get("cmd_1");
  EXPECT_EQ(command->error, "agent list unreadable");
  EXPECT_EQ(command->failure_reason, std::nullopt);
  EXPECT_EQ(f.conversations.get("conv_1")->latest_command_id, std::nullopt);
  // The exception comes at the agent lookup, before any terminal change or delta, so the one event
  // left is the changed conversation.
  EXPECT_EQ(event_names(f.events), Strings{CC});
}

TEST(RunQueue, SecondPromptStaysQueuedWhileTheFirstRuns) {
  RunFixture f;
  // The first agent waits on this path until the test releases it, so the state of the second
  // prompt can be checked without relying on timing.
  const auto fifo = f.dir / "release";
#ifndef _WIN32
  auto made = platform::run_and_capture(platform::real_process_launcher(),
                                        {"/usr/bin/mkfifo", {fifo.string()}, {}, {}}, 10s);
  ASSERT_TRUE(made.ok() && made->status && made->status->code == 0);
#endif
  f.commands.add("cmd_2");
  f.conversations.add("conv_2");
  {
    RunQueue queue(f.context());
    queue.submit(
        PromptRun{"cmd_1", "conv_1", "claude-code", "hang:" + platform::path_to_utf8(fifo)});
    // Another agent and another conversation: even with nothing in common with the first, this
    // prompt has to wait its turn.
    queue.submit(PromptRun{"cmd_2", "conv_2", "codex", "second"});
    ASSERT_TRUE(wait_until(
        [&] {
          // The line "waiting" is the sign that the agent itself is running. The status alone
          // could already be "working" before the process has started.
          const auto t = f.terminals.get("claude-code");
          return !t->lines.empty() && t->lines[0].text == "waiting";
        },
        "the first agent to start"));
    EXPECT_EQ(f.commands.status("cmd_1"), "working");
    EXPECT_EQ(f.commands.status("cmd_2"), "queued");

#ifdef _WIN32
    // The batch agent waits for the file to appear instead of reading a FIFO; it appears whole.
    testing_support::write_text(f.dir / "release.part", "go\r\n");
    // The rename makes the file appear under its final name in one step, so the waiting agent
    // cannot read it half written.
    std::filesystem::rename(f.dir / "release.part", fifo);
#else
    // Opening a FIFO for writing blocks until a reader has it open, so the call has a time limit.
    // The path comes in as "$0" and is not pasted into the script, so it needs no quoting of its
    // own.
    auto released = platform::run_and_capture(
        platform::real_process_launcher(),
        {"/bin/sh", {"-c", "echo go > \"$0\"", fifo.string()}, {}, {}}, 10s);
    ASSERT_TRUE(released.ok() && !released->timed_out);
#endif
    // Waits inside the block because the queue must still exist for the second prompt to run.
    ASSERT_TRUE(wait_until([&] { return f.commands.status("cmd_2") == "completed"; },
                           "the second prompt to complete"));
  }
#ifdef _WIN32
  EXPECT_EQ(f.commands.get("cmd_1")->response, "waiting\r\nreleased go");
#else
  EXPECT_EQ(f.commands.get("cmd_1")->response, "waiting\nreleased go");
#endif
  // The second reply is its own, so the prompt that waited kept its text and agent until its turn
  // came.
  EXPECT_EQ(f.commands.get("cmd_2")->response, "reply: second");
}

}  // namespace
}  // namespace quilltap::agents::command_runner
