/*
 * Drives the per-agent terminal store through its public calls and checks what it then answers.
 * Each test builds its own `Terminals`, so nothing carries over between tests. A terminal has to
 * be created with `ensure_terminal` before lines or a status can reach it. Results are read back
 * through `find` for one agent, or through `snapshot` and `snapshot_json` for the whole set.
 */
#include "conversations/terminal_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quilltap::conversations::terminal_state {
namespace {

using ::testing::ElementsAre;

// Reduces a terminal to its line ids in stored order, so a test can compare numbering without
// spelling out texts and kinds.
std::vector<std::uint64_t> ids_of(const AgentTerminal& terminal) {
  std::vector<std::uint64_t> ids;
  for (const auto& line : terminal.output_lines) {
    ids.push_back(line.id);
  }
  return ids;
}

TEST(TerminalState, LineIdsCountUpAndRestartAfterClearing) {
  Terminals terminals;
  ASSERT_TRUE(terminals.ensure_terminal("codex", "Codex CLI"));
  ASSERT_TRUE(terminals.set_status("codex", TerminalStatus::kRunning));
  for (const char* text : {"a", "b", "c"}) {
    ASSERT_TRUE(terminals.push_line("codex", text, TerminalLineKind::kNormal));
  }
  EXPECT_THAT(ids_of(*terminals.find("codex")), ElementsAre(0, 1, 2));

  ASSERT_TRUE(terminals.clear("codex"));
  const AgentTerminal cleared = *terminals.find("codex");
  EXPECT_TRUE(cleared.output_lines.empty());
  EXPECT_EQ(cleared.status, TerminalStatus::kRunning);  // clearing keeps the status

  // A batch is numbered line by line just like single pushes, so "d" and "e" get 0 and 1 rather
  // than 3 and 4.
  ASSERT_TRUE(terminals.push_lines("codex", {"d", "e"}, TerminalLineKind::kError));
  EXPECT_THAT(ids_of(*terminals.find("codex")), ElementsAre(0, 1));
}

// The scrollback keeps the newest lines under both limits; ids keep counting past dropped lines,
// the JSON form answers only what is kept, and clearing starts again at 0.
TEST(TerminalState, ScrollbackKeepsTheNewestLinesUnderBothLimits) {
  struct Case {
    const char* name;
    std::size_t line_bytes;
    std::size_t pushed;
    std::size_t kept;
  };
  // With 64 KiB lines the byte limit holds 8 MiB / 64 KiB = 128 lines, so pushing 130 drops ids 0
  // and 1. The kept text then fills the limit exactly, which shows the limit is inclusive. The
  // last case shows the same for the line count: nothing is dropped at exactly 20,000.
  const Case cases[] = {
      {"short lines: the line limit", 1, kScrollbackLines + 5, kScrollbackLines},
      {"long lines: the byte limit", 64 * 1024, 130, kScrollbackBytes / (64 * 1024)},
      {"exactly at the line limit", 1, kScrollbackLines, kScrollbackLines},
  };
  for (const auto& c : cases) {
    Terminals terminals;
    terminals.ensure_terminal("pi", "pi");
    for (std::size_t i = 0; i < c.pushed; ++i) {
      std::string text = std::to_string(i);
      // Each text starts with its own index and is padded with 'x'. The `max` keeps `resize` from
      // cutting an index longer than `line_bytes`: with 1 byte asked for, "12345" stays whole.
      text.resize(std::max(c.line_bytes, text.size()), 'x');
      terminals.push_line("pi", text, TerminalLineKind::kNormal);
    }
    const AgentTerminal pi = *terminals.find("pi");
    // Must be an ASSERT: `front()` and `back()` below are undefined on an empty container.
    ASSERT_EQ(pi.output_lines.size(), c.kept) << c.name;
    EXPECT_EQ(pi.output_lines.front().id, c.pushed - c.kept) << c.name;
    EXPECT_EQ(pi.output_lines.back().id, c.pushed - 1) << c.name;
    // `rfind` with position 0 can match only at the start, so this is a prefix test: the oldest
    // kept text must carry the same number as its id.
    EXPECT_EQ(pi.output_lines.front().text.rfind(std::to_string(c.pushed - c.kept), 0), 0u)
        << c.name;
    std::size_t bytes = 0;
    for (const auto& line : pi.output_lines) {
      bytes += line.text.size();
    }
    // The running count covers text bytes only, and must fall again whenever old lines are
    // dropped.
    EXPECT_EQ(pi.kept_bytes, bytes) << c.name;
    EXPECT_LE(bytes, kScrollbackBytes) << c.name;
    const std::string json = terminals.snapshot_json();
    // The first line object in the JSON must be the one with the oldest kept id. The trailing
    // comma stops id 5 from matching 50.
    EXPECT_EQ(json.find("{\"id\":" + std::to_string(c.pushed - c.kept) + ","),
              json.find("{\"id\":"))
        << c.name << ": the answer starts at the first kept line";
  }
  // The cases above compute their expectations from these constants and would follow a changed
  // value, so the values themselves are pinned here.
  EXPECT_EQ(kScrollbackLines, 20'000u);
  EXPECT_EQ(kScrollbackBytes, 8u * 1024 * 1024);

  Terminals terminals;
  terminals.ensure_terminal("pi", "pi");
  // One line over the limit, so a line has already been dropped when `clear` runs. Both the
  // numbering and the byte count must still start afresh: "again" gets id 0 and counts 5 bytes.
  for (std::size_t i = 0; i < kScrollbackLines + 1; ++i) {
    terminals.push_line("pi", "x", TerminalLineKind::kNormal);
  }
  ASSERT_TRUE(terminals.clear("pi"));
  terminals.push_line("pi", "again", TerminalLineKind::kNormal);
  const AgentTerminal cleared = *terminals.find("pi");
  EXPECT_THAT(ids_of(cleared), ElementsAre(0));
  EXPECT_EQ(cleared.kept_bytes, 5u);
}

TEST(TerminalState, UnknownAgentIsSkippedAndNothingIsCreated) {
  Terminals terminals;
  EXPECT_FALSE(terminals.push_line("pi", "x", TerminalLineKind::kNormal));
  EXPECT_FALSE(terminals.push_lines("pi", {"x"}, TerminalLineKind::kNormal));
  EXPECT_FALSE(terminals.set_status("pi", TerminalStatus::kError));
  EXPECT_FALSE(terminals.clear("pi"));
  EXPECT_EQ(terminals.find("pi"), std::nullopt);
  EXPECT_EQ(terminals.snapshot_json(), "[]");
}

TEST(TerminalState, UpdatePushesLinesThenSetsStatus) {
  Terminals terminals;
  terminals.ensure_terminal("pi", "pi");
  terminals.push_line("pi", "old", TerminalLineKind::kNormal);
  // The ids given in `lines` are ignored: the terminal numbers them.
  ASSERT_TRUE(terminals.update(
      "pi", {{7, "out", TerminalLineKind::kNormal}, {7, "Exit code: 2", TerminalLineKind::kError}},
      TerminalStatus::kIdle));
  const AgentTerminal pi = *terminals.find("pi");
  // "old" took id 0 and "out" 1, so the last line is 2 despite the 7 passed in.
  EXPECT_EQ(pi.output_lines.back(), (TerminalLine{2, "Exit code: 2", TerminalLineKind::kError}));
  EXPECT_EQ(pi.status, TerminalStatus::kIdle);
  // An empty batch is still a successful update, and its status is applied.
  ASSERT_TRUE(terminals.update("pi", {}, TerminalStatus::kRunning));
  EXPECT_EQ(terminals.find("pi")->status, TerminalStatus::kRunning);
  EXPECT_FALSE(terminals.update("codex", {{0, "x", TerminalLineKind::kNormal}}, std::nullopt));
}

TEST(TerminalState, EnsureLeavesAnExistingTerminalAlone) {
  Terminals terminals;
  terminals.ensure_terminal("pi", "pi");
  terminals.push_line("pi", "kept", TerminalLineKind::kSystem);
  // False here means that nothing was created, not that the terminal is missing.
  EXPECT_FALSE(terminals.ensure_terminal("pi", "other name"));
  const AgentTerminal pi = *terminals.find("pi");
  EXPECT_EQ(pi.agent_name, "pi");
  EXPECT_EQ(pi.output_lines.size(), 1u);
}

TEST(TerminalState, SnapshotIsOrderedByAgentIdAndWrittenCompact) {
  Terminals terminals;
  for (const char* id : {"pi", "claude-code", "codex", "opencode"}) {
    terminals.ensure_terminal(id, std::string("N-") + id);
  }
  // Quote, newline and tab must come out escaped, while the Chinese text and the slash stay as
  // they are.
  terminals.push_line("codex", "> fix \"it\"\n\tnow 中文/", TerminalLineKind::kSystem);
  terminals.push_line("codex", "Exit code: 1", TerminalLineKind::kError);
  terminals.push_line("pi", "ok", TerminalLineKind::kNormal);
  terminals.set_status("codex", TerminalStatus::kRunning);
  terminals.set_status("opencode", TerminalStatus::kStopped);
  terminals.set_status("pi", TerminalStatus::kError);

  std::vector<std::string> order;
  for (const auto& t : terminals.snapshot()) {
    order.push_back(t.agent_id);
  }
  EXPECT_THAT(order, ElementsAre("claude-code", "codex", "opencode", "pi"));
  // claude-code never had a status set, so its "idle" is the initial one. The comparison is on the
  // exact string, so key order and the absence of spaces count too.
  EXPECT_EQ(
      terminals.snapshot_json(),
      R"([{"agentId":"claude-code","agentName":"N-claude-code","outputLines":[],"status":"idle"},)"
      R"({"agentId":"codex","agentName":"N-codex","outputLines":[)"
      R"({"id":0,"text":"> fix \"it\"\n\tnow 中文/","type":"system"},)"
      R"({"id":1,"text":"Exit code: 1","type":"error"}],"status":"running"},)"
      R"({"agentId":"opencode","agentName":"N-opencode","outputLines":[],"status":"stopped"},)"
      R"({"agentId":"pi","agentName":"N-pi","outputLines":[{"id":0,"text":"ok","type":"normal"}],"status":"error"}])");
}

// Ids compare by byte value: "B" (0x42) sorts before "a" (0x61), where an order ignoring case
// would put it last.
TEST(TerminalState, ByteOrderPutsAPrefixFirst) {
  Terminals terminals;
  terminals.ensure_terminal("ab", "x");
  terminals.ensure_terminal("a", "x");
  terminals.ensure_terminal("B", "x");
  std::vector<std::string> order;
  for (const auto& t : terminals.snapshot()) {
    order.push_back(t.agent_id);
  }
  EXPECT_THAT(order, ElementsAre("B", "a", "ab"));
}

}  // namespace
}  // namespace quilltap::conversations::terminal_state
