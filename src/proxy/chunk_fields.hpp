#pragma once

// The fields of one Chat Completions stream chunk that the translation uses, read from the
// chunk's JSON text in one pass without building it as a value (`read_chunk`), or taken from a
// value already built (`chunk_fields_of_tree`, the path for chunks the one-pass reader leaves to
// it). For every chunk the one-pass reader reads, both give the same fields. Pure; one owner per
// ChunkFields.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quilltap::proxy {

// A string member: a view into the chunk's text, or into `scratch` when it had escapes
// (scratch keeps its capacity from chunk to chunk). Valid while the chunk is handled.
struct ChunkText {
  bool has = false;  // the key is there and its value is a string
  std::string_view value;
  std::string scratch;
  void clear() {
    has = false;
    value = {};
  }
};
// One element of a delta's tool_calls: what the translation uses of it.
struct ChunkToolCall {
  std::uint64_t index = 0;  // 0 when absent or not a count
  ChunkText id;
  ChunkText name;       // of the element's function
  ChunkText arguments;  // of the element's function
  void clear() {
    index = 0;
    id.clear();
    name.clear();
    arguments.clear();
  }
};
// What the translation uses of one chunk; the rest of the chunk is only checked.
struct ChunkFields {
  std::optional<json::Value> error;
  ChunkText id;
  ChunkText model;
  std::optional<json::Value> usage;
  bool has_choice = false;
  // Of the first choice's delta: "reasoning" when that key is there, else
  // "reasoning_content".
  bool has_reasoning = false;
  ChunkText reasoning;
  ChunkText reasoning_content;
  ChunkText content;
  // The first `call_count` elements of the delta's tool_calls (a deque: its elements stay
  // where they are, so the views into their scratch hold while more are read).
  std::deque<ChunkToolCall> calls;
  std::size_t call_count = 0;
  std::optional<json::Value> finish_reason;

  void clear_delta() {
    has_reasoning = false;
    reasoning.clear();
    reasoning_content.clear();
    content.clear();
    call_count = 0;
  }
  // The next element of tool_calls, cleared.
  ChunkToolCall& add_call() {
    if (call_count == calls.size()) {
      calls.emplace_back();
    }
    ChunkToolCall& call = calls[call_count++];
    call.clear();
    return call;
  }
  void clear() {
    error.reset();
    id.clear();
    model.clear();
    usage.reset();
    has_choice = false;
    clear_delta();
    finish_reason.reset();
  }
};

enum class ChunkRead {
  kRead,     // the fields are in `chunk`
  kInvalid,  // not a JSON object, or not JSON: nothing to use
  kUnusual,  // valid, but in a shape left to chunk_fields_of_tree (choices given as an object)
};

// Reads `payload`, which must be valid UTF-8 (it is not checked again), into `chunk` (cleared
// first). `want_names`: the id and model are wanted (otherwise they are only checked). A key given
// twice keeps its last value, as the value reader does.
ChunkRead read_chunk(std::string_view payload, bool want_names, ChunkFields& chunk);

// The same fields taken from the chunk as a value; `chunk` must be cleared first. The id and
// model are always taken.
void chunk_fields_of_tree(const json::Value& tree, ChunkFields& chunk);

}  // namespace quilltap::proxy
