/*
 * Walks the stream once from front to back and returns at the first broken rule, so the text names
 * the earliest fault by its zero-based event number. Each pass of the loop checks the framing of
 * one event, then its JSON, then its place in the sequence. The place is judged from state kept
 * across passes: how far the message has got, which blocks are open, which indexes were used, and
 * whether message_delta or error has gone by. An empty stream passes, and so does one that holds a
 * single valid error event.
 */
#pragma once

// Checks that a translated event stream is a well-formed Anthropic Messages event sequence.
// Shared by the stream translator's unit tests and its fuzz target.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quilltap::fuzz_support {

// Returns "" for a well-formed stream, else what is wrong with it.
inline std::string check_anthropic_events(std::string_view stream) {
  // The state only moves forward, so a message_start after message_stop is also reported as a
  // second one.
  enum class State { kBefore, kInMessage, kStopped };
  State state = State::kBefore;
  bool errored = false;
  bool delta_seen = false;
  std::map<std::uint64_t, std::string> open_blocks;  // index -> block type
  // Entries are never erased, so the size is the next index expected: after blocks 0 and 1 it is
  // 2, even when both are closed.
  std::map<std::uint64_t, bool> used_indexes;
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < stream.size()) {
    const std::string where = "event " + std::to_string(count++) + ": ";
    if (errored) {
      return where + "event after the error event";
    }
    if (stream.substr(pos, 7) != "event: ") {
      return where + "does not start with \"event: \"";
    }
    const std::size_t name_end = stream.find('\n', pos);
    if (name_end == std::string_view::npos) {
      return where + "unterminated event line";
    }
    const std::string name(stream.substr(pos + 7, name_end - pos - 7));
    if (stream.substr(name_end + 1, 6) != "data: ") {
      return where + "no data line";
    }
    // One byte for the newline and six for "data: ", which the check above has shown to be there.
    const std::size_t data_start = name_end + 7;
    const std::size_t data_end = stream.find('\n', data_start);
    if (data_end == std::string_view::npos || stream.substr(data_end, 2) != "\n\n") {
      return where + "not closed by a blank line";
    }
    const std::string_view data = stream.substr(data_start, data_end - data_start);
    pos = data_end + 2;

    auto parsed = json::parse_value(data);
    if (!parsed.ok() || !parsed.value().is_object()) {
      return where + "data is not a JSON object: " + std::string(data);
    }
    const json::Value& value = parsed.value();
    // Writing the parsed value back must give the same bytes, so extra spaces or keys in another
    // order fail even though the JSON is valid.
    if (json::write_compact(value) != data) {
      return where + "data is not compact with sorted keys";
    }
    if (!value.contains("type") || value["type"] != name) {
      return where + "type does not match the event name " + name;
    }
    // Gives -1 for a missing, negative or non-integer index. No block is stored under it, so the
    // start, delta and stop checks all reject it.
    const auto index_of = [&value]() -> std::int64_t {
      const auto it = value.find("index");
      return it != value.end() && it->is_number_unsigned() ? it->get<std::int64_t>() : -1;
    };

    // An error is accepted in any state, even before message_start. It also lifts the need for a
    // message_stop, but nothing may follow it.
    if (name == "error") {
      errored = true;
      continue;
    }
    if (name == "message_start") {
      if (state != State::kBefore) {
        return where + "second message_start";
      }
      state = State::kInMessage;
      continue;
    }
    if (state == State::kBefore) {
      return where + name + " before message_start";
    }
    if (state == State::kStopped) {
      return where + name + " after message_stop";
    }
    if (name == "content_block_start") {
      const std::int64_t index = index_of();
      if (index != static_cast<std::int64_t>(used_indexes.size())) {
        return where + "block index " + std::to_string(index) + " is not the next one (" +
               std::to_string(used_indexes.size()) + ")";
      }
      if (delta_seen) {
        return where + "block started after message_delta";
      }
      used_indexes[index] = true;
      open_blocks[index] = value["content_block"].value("type", "");
    } else if (name == "content_block_delta") {
      const std::int64_t index = index_of();
      const auto it = open_blocks.find(index);
      if (it == open_blocks.end()) {
        return where + "delta for a block that is not open";
      }
      const std::string delta = value["delta"].value("type", "");
      const bool matches = (it->second == "text" && delta == "text_delta") ||
                           (it->second == "thinking" && delta == "thinking_delta") ||
                           (it->second == "tool_use" && delta == "input_json_delta");
      if (!matches) {
        return where + delta + " on a " + it->second + " block";
      }
    } else if (name == "content_block_stop") {
      // erase() returns 0 both for an index that was never started and for one already stopped.
      if (open_blocks.erase(index_of()) == 0) {
        return where + "stop for a block that is not open";
      }
    } else if (name == "message_delta") {
      if (!open_blocks.empty()) {
        return where + "message_delta with a block still open";
      }
      if (delta_seen) {
        return where + "second message_delta";
      }
      delta_seen = true;
    } else if (name == "message_stop") {
      // A message_stop without a message_delta is accepted, so the check for open blocks is needed
      // here as well.
      if (!open_blocks.empty()) {
        return where + "message_stop with a block still open";
      }
      state = State::kStopped;
    } else {
      return where + "unknown event " + name;
    }
  }
  // Only an empty stream or an error can end in kBefore, because other events are rejected there.
  if (state == State::kInMessage && !errored) {
    return "the message was never stopped";
  }
  return "";
}

}  // namespace quilltap::fuzz_support
