#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/locked.hpp"

// One terminal per agent: the lines the desktop UI shows in its terminal panel and whether the
// agent is running. Everything lives in memory; each terminal keeps a scrollback of its newest
// lines, as a terminal does.
namespace quilltap::conversations::terminal_state {

enum class TerminalLineKind : std::uint8_t { kNormal, kSystem, kError };
enum class TerminalStatus : std::uint8_t { kIdle, kRunning, kError, kStopped };

// "normal", "system", "error".
std::string_view terminal_line_kind_text(TerminalLineKind kind);
// "idle", "running", "error", "stopped".
std::string_view terminal_status_text(TerminalStatus status);

struct TerminalLine {
  std::uint64_t id = 0;
  std::string text;
  TerminalLineKind type = TerminalLineKind::kNormal;

  bool operator==(const TerminalLine&) const = default;
};

// The scrollback of one terminal: at most this many lines and this many bytes of line text; the
// oldest lines go first.
inline constexpr std::size_t kScrollbackLines = 20'000;
inline constexpr std::size_t kScrollbackBytes = std::size_t{8} << 20;

struct AgentTerminal {
  std::string agent_id;
  std::string agent_name;
  // The kept lines, oldest first; the first id is above 0 once older lines were dropped.
  std::deque<TerminalLine> output_lines;
  // The id the next pushed line receives; not part of the JSON form.
  std::uint64_t next_line_id = 0;
  // The bytes of text the kept lines hold; not part of the JSON form.
  std::size_t kept_bytes = 0;
  TerminalStatus status = TerminalStatus::kIdle;

  bool operator==(const AgentTerminal&) const = default;
};

// Appends a line with id next_line_id, counts it, then drops the oldest lines while the
// scrollback holds more than kScrollbackLines lines or kScrollbackBytes bytes.
void push_terminal_line(AgentTerminal& terminal, std::string_view text, TerminalLineKind kind);
// Drops every line and restarts the ids at 0; the status stays.
void clear_agent_terminal(AgentTerminal& terminal);

// Appends the compact JSON list
// [{"agentId":..,"agentName":..,"outputLines":[{"id":..,"text":..,"type":..}],"status":..}]
// in the given order. Pure.
void write_agent_terminals(std::string& out, const std::vector<AgentTerminal>& terminals);

// The terminals of every agent, keyed by agent id, behind one reader-writer lock. Every member
// may be called from any thread and holds the lock for that one step only.
class Terminals {
 public:
  Terminals() : map_("terminals poisoned") {}

  // Adds an idle, empty terminal for `agent_id` unless it has one; existing ones are left alone.
  // Returns true when a terminal was added.
  bool ensure_terminal(std::string_view agent_id, std::string_view agent_name);

  // Pushes one line, or each of `lines` in order under one hold of the lock. An agent without a
  // terminal is skipped: returns false and creates nothing.
  bool push_line(std::string_view agent_id, std::string_view text, TerminalLineKind kind);
  bool push_lines(std::string_view agent_id, const std::vector<std::string>& lines,
                  TerminalLineKind kind);

  // Under one hold of the lock: pushes each line with its own kind, then sets `status` when
  // given. False (and no change) for an agent without a terminal.
  bool update(std::string_view agent_id, const std::vector<TerminalLine>& lines,
              std::optional<TerminalStatus> status);

  // Sets the status; false (and no change) for an agent without a terminal.
  bool set_status(std::string_view agent_id, TerminalStatus status);

  // Empties the agent's terminal (status kept); false for an agent without a terminal.
  bool clear(std::string_view agent_id);

  // A copy of one terminal, or nothing.
  std::optional<AgentTerminal> find(std::string_view agent_id) const;

  // Copies of every terminal, ordered by agent id (byte order, a prefix first).
  std::vector<AgentTerminal> snapshot() const;

  // The reply of get_terminal_state: the snapshot as compact JSON ("[]" when empty). The lock is
  // released before the text is written.
  std::string snapshot_json() const;

 private:
  // std::string compares bytes as unsigned char, so the map iterates in the snapshot's order.
  util::Locked<std::map<std::string, AgentTerminal, std::less<>>, std::shared_mutex> map_;
};

}  // namespace quilltap::conversations::terminal_state
