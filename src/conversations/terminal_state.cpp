/*
 * Holds the output and status of each agent's terminal and renders them as JSON. Terminals wraps a
 * map keyed by agent id: ensure_terminal is what adds an entry, and the other changing methods
 * return false for an id that has none. Added lines pass through push_terminal_line, which numbers
 * them and trims the oldest. snapshot_json renders copies, so the text is built after the step on
 * the map has ended.
 */
#include "conversations/terminal_state.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"

namespace quilltap::conversations::terminal_state {
namespace {

void append_string(std::string& out, std::string_view text) { json::append_quoted(out, text); }

}  // namespace

std::string_view terminal_line_kind_text(TerminalLineKind kind) {
  switch (kind) {
    case TerminalLineKind::kNormal:
      return "normal";
    case TerminalLineKind::kSystem:
      return "system";
    case TerminalLineKind::kError:
      return "error";
  }
  // Reached only by a value outside the named kinds, which then reads as a normal line.
  return "normal";
}

std::string_view terminal_status_text(TerminalStatus status) {
  switch (status) {
    case TerminalStatus::kIdle:
      return "idle";
    case TerminalStatus::kRunning:
      return "running";
    case TerminalStatus::kError:
      return "error";
    case TerminalStatus::kStopped:
      return "stopped";
  }
  return "idle";
}

// Ids keep counting when old lines are trimmed, so a kept line never changes its id. kept_bytes
// must stay the sum of the kept texts' sizes, since the trimming relies on it.
void push_terminal_line(AgentTerminal& terminal, std::string_view text, TerminalLineKind kind) {
  terminal.output_lines.push_back(TerminalLine{terminal.next_line_id, std::string(text), kind});
  ++terminal.next_line_id;
  terminal.kept_bytes += text.size();
  // Both limits hold on return. Were kScrollbackBytes 10, kept texts of 6 and 3 bytes plus a new
  // one of 4 make 13, and dropping the first leaves 7. A single text over the byte limit removes
  // every line, itself included, which is why emptiness is tested first.
  while (!terminal.output_lines.empty() && (terminal.output_lines.size() > kScrollbackLines ||
                                            terminal.kept_bytes > kScrollbackBytes)) {
    // Subtracted before the pop, as the line's size is gone afterwards.
    terminal.kept_bytes -= terminal.output_lines.front().text.size();
    terminal.output_lines.pop_front();
  }
}

// Numbering restarts at 0, so an id identifies a line only until the next clear. The agent's id,
// name and status stay.
void clear_agent_terminal(AgentTerminal& terminal) {
  terminal.output_lines.clear();
  terminal.next_line_id = 0;
  terminal.kept_bytes = 0;
}

// Appends to whatever out already holds. Commas go before each element but the first, so an empty
// list gives [].
void write_agent_terminals(std::string& out, const std::vector<AgentTerminal>& terminals) {
  out += '[';
  for (std::size_t t = 0; t < terminals.size(); ++t) {
    const AgentTerminal& terminal = terminals[t];
    if (t > 0) {
      out += ',';
    }
    out += "{\"agentId\":";
    append_string(out, terminal.agent_id);
    out += ",\"agentName\":";
    append_string(out, terminal.agent_name);
    out += ",\"outputLines\":[";
    for (std::size_t i = 0; i < terminal.output_lines.size(); ++i) {
      const TerminalLine& line = terminal.output_lines[i];
      if (i > 0) {
        out += ',';
      }
      // Doubled braces are fmt's escape for a literal one: id 7 gives {"id":7,"text": and the
      // quoted text follows.
      out += fmt::format("{{\"id\":{},\"text\":", line.id);
      append_string(out, line.text);
      out += ",\"type\":";
      append_string(out, terminal_line_kind_text(line.type));
      out += '}';
    }
    out += "],\"status\":";
    append_string(out, terminal_status_text(terminal.status));
    out += '}';
  }
  out += ']';
}

bool Terminals::ensure_terminal(std::string_view agent_id, std::string_view agent_name) {
  return map_.with([&](auto& map) {
    // An existing terminal keeps its lines, status and name, even when agent_name differs.
    if (map.find(agent_id) != map.end()) {
      return false;
    }
    AgentTerminal terminal;
    terminal.agent_id = std::string(agent_id);
    terminal.agent_name = std::string(agent_name);
    map.emplace(terminal.agent_id, std::move(terminal));
    return true;
  });
}

bool Terminals::push_line(std::string_view agent_id, std::string_view text, TerminalLineKind kind) {
  return map_.with([&](auto& map) {
    auto it = map.find(agent_id);
    if (it == map.end()) {
      return false;
    }
    push_terminal_line(it->second, text, kind);
    return true;
  });
}

bool Terminals::push_lines(std::string_view agent_id, const std::vector<std::string>& lines,
                           TerminalLineKind kind) {
  return map_.with([&](auto& map) {
    auto it = map.find(agent_id);
    if (it == map.end()) {
      return false;
    }
    // The batch is added in one step on the map, so lines from another call cannot land between
    // these.
    for (const std::string& line : lines) {
      push_terminal_line(it->second, line, kind);
    }
    return true;
  });
}

bool Terminals::update(std::string_view agent_id, const std::vector<TerminalLine>& lines,
                       std::optional<TerminalStatus> status) {
  return map_.with([&](auto& map) {
    auto it = map.find(agent_id);
    if (it == map.end()) {
      return false;
    }
    // Only text and type are taken; the ids of the passed lines are ignored and new ones come from
    // the terminal's own counter.
    for (const TerminalLine& line : lines) {
      push_terminal_line(it->second, line.text, line.type);
    }
    // Without a status the current one stays, so a call may add lines alone, or pass no lines and
    // change just the status.
    if (status) {
      it->second.status = *status;
    }
    return true;
  });
}

bool Terminals::set_status(std::string_view agent_id, TerminalStatus status) {
  return map_.with([&](auto& map) {
    auto it = map.find(agent_id);
    if (it == map.end()) {
      return false;
    }
    it->second.status = status;
    return true;
  });
}

bool Terminals::clear(std::string_view agent_id) {
  return map_.with([&](auto& map) {
    auto it = map.find(agent_id);
    if (it == map.end()) {
      return false;
    }
    clear_agent_terminal(it->second);
    return true;
  });
}

std::optional<AgentTerminal> Terminals::find(std::string_view agent_id) const {
  return map_.with([&](const auto& map) -> std::optional<AgentTerminal> {
    auto it = map.find(agent_id);
    if (it == map.end()) {
      return std::nullopt;
    }
    // Returns a copy, which later changes to the terminal do not reach.
    return it->second;
  });
}

std::vector<AgentTerminal> Terminals::snapshot() const {
  return map_.with([](const auto& map) {
    std::vector<AgentTerminal> copies;
    copies.reserve(map.size());
    for (const auto& [id, terminal] : map) {
      copies.push_back(terminal);
    }
    return copies;
  });
}

std::string Terminals::snapshot_json() const {
  std::string out;
  write_agent_terminals(out, snapshot());
  return out;
}

}  // namespace quilltap::conversations::terminal_state
