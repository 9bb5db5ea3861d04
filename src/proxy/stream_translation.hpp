#pragma once

// Chat Completions event stream -> Anthropic Messages events.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "util/utf8.hpp"

namespace quilltap::proxy::model_transform {

// ---- Event stream: Chat Completions chunks -> Anthropic events ---------------------------------

// Turns a provider's Chat Completions event stream into Anthropic Messages events.
//
// Feed it the provider's body bytes as they arrive (split anywhere, UTF-8 characters included:
// the output does not depend on the split), then finish() at the end of the body or fail() on a
// read error. Each call queues zero or more complete event texts
// ("event: NAME\ndata: JSON\n\n"); take them with pop_event(). The queued sequence is always a
// well-formed Anthropic stream: message_start first; content blocks numbered 0, 1, 2, ... in the
// order they start; every block started once, stopped once, and given deltas only while open; all
// blocks stopped before the closing message_delta; message_stop only after message_start; an
// "error" event is the last event.
//
// An error object sent by the provider inside the stream (data: {"error":...}) ends the stream with
// an "error" event, and so does an event that grows past kMaxEventBytes without a separator.
// After finish() or fail() (ended() is true) further calls do nothing.
//
// One owner; not thread-safe. Never fails or throws for any input.
class StreamTranslator {
 public:
  // An upstream event larger than this without a separator fails the stream.
  static constexpr std::size_t kMaxEventBytes = 16u * 1024 * 1024;

  StreamTranslator() = default;

  void feed(std::string_view bytes);
  // The provider's body ended: queues the closing events of a started message.
  void finish();
  // The provider's body failed: queues {"error":{"message":message,"type":"stream_error"},
  // "type":"error"} and nothing after it.
  void fail(std::string_view message);

  bool ended() const { return ended_; }
  bool has_event() const { return !queue_.empty(); }
  // Removes and returns the oldest queued event; nothing when the queue is empty.
  std::optional<std::string> pop_event();

 private:
  enum class BlockKind { kText, kThinking };
  struct OpenBlock {
    std::uint32_t index;
    std::uint32_t wire_index;
    BlockKind kind;
  };
  struct ToolCallAccumulator {
    std::string id;
    std::string name;
    std::string arguments;
    std::uint32_t block_index = 0;
    bool started = false;
    bool closed = false;
  };
  struct PendingStop {
    std::optional<std::string> stop_reason;
    std::optional<json::Value> usage;
  };

  void decode_into_buffer(std::string_view bytes);
  // `one_line`: set when the event is known to hold no line feed.
  std::optional<std::string_view> next_event(bool& one_line);
  void handle_event(std::string_view event, bool one_line);
  void handle_data(std::string_view payload);
  void handle_done();
  // What handle_chunk uses of one chunk; the rest of the chunk is only checked.
  // A string member: a view into the chunk's text, or into `scratch` when it had escapes
  // (scratch keeps its capacity from chunk to chunk). Valid while the chunk is handled.
  struct Text {
    bool has = false;  // the key is there and its value is a string
    std::string_view value;
    std::string scratch;
    void clear() {
      has = false;
      value = {};
    }
  };
  // One element of a delta's tool_calls: what handle_tool_call uses of it.
  struct ToolCall {
    std::uint64_t index = 0;  // 0 when absent or not a count
    Text id;
    Text name;       // of the element's function
    Text arguments;  // of the element's function
    void clear() {
      index = 0;
      id.clear();
      name.clear();
      arguments.clear();
    }
  };
  struct ChunkFields {
    std::optional<json::Value> error;
    Text id;
    Text model;
    std::optional<json::Value> usage;
    bool has_choice = false;
    // Of the first choice's delta: "reasoning" when that key is there, else
    // "reasoning_content".
    bool has_reasoning = false;
    Text reasoning;
    Text reasoning_content;
    Text content;
    // The first `call_count` elements of the delta's tool_calls (a deque: its elements stay
    // where they are, so the views into their scratch hold while more are read).
    std::deque<ToolCall> calls;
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
    ToolCall& add_call() {
      if (call_count == calls.size()) {
        calls.emplace_back();
      }
      ToolCall& call = calls[call_count++];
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
  enum class ChunkRead { kRead, kInvalid, kUnusual };
  // `want_names`: the id and model are still unknown (otherwise they are only checked).
  static ChunkRead read_chunk(std::string_view payload, bool want_names, ChunkFields& chunk);
  static void fields_of_tree(const json::Value& tree, ChunkFields& chunk);
  void handle_chunk(const ChunkFields& chunk);
  void handle_tool_call(const ToolCall& call);
  void handle_finish_reason(const json::Value& reason);

  void ensure_block(BlockKind kind);
  void stop_block();
  void close_open_blocks();
  void send_input_json(std::uint32_t index, std::string_view fragment);
  std::uint32_t wire_index_for_start(std::uint32_t block_index);
  std::uint32_t wire_index(std::uint32_t block_index) const;
  // `wire`: the block's index on the wire.
  void emit_delta(std::uint32_t wire, std::string_view delta_type, std::string_view field,
                  std::string_view text);
  void emit_block_stop(std::uint32_t wire);
  void emit_message_delta(const std::optional<std::string>& stop_reason,
                          const std::optional<json::Value>& usage);
  void emit_sse_event(std::string_view name, const json::Value& data);
  void emit_raw(std::string_view name, std::string_view data);

  ChunkFields chunk_;      // reused by every chunk
  util::Utf8Carry carry_;  // a character cut off by the end of a read
  std::string text_buffer_;
  // Bytes of text_buffer_ already cut into events, and the point before which no separator can
  // start (so a long event is not searched again with every chunk).
  std::size_t consumed_ = 0;
  std::size_t scanned_ = 0;
  std::deque<std::string> queue_;
  std::optional<std::string> message_id_;
  std::optional<std::string> model_;
  std::optional<json::Value> latest_usage_;
  std::optional<PendingStop> pending_stop_;
  std::map<std::uint64_t, ToolCallAccumulator> tools_;
  std::vector<std::uint32_t> open_tool_blocks_;
  std::optional<OpenBlock> open_block_;
  std::uint32_t next_block_index_ = 0;
  // The index each started block carries on the wire (blocks numbered in start order).
  std::map<std::uint32_t, std::uint32_t> wire_indexes_;
  std::uint32_t next_wire_index_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
  bool message_started_ = false;
  bool finish_seen_ = false;
};

}  // namespace quilltap::proxy::model_transform
