#pragma once

// Chat Completions event stream -> Anthropic Messages events: the state machine over the
// provider's chunks (sse_frames cuts the stream into events, chunk_fields reads each chunk),
// which keeps the Anthropic side well-formed whatever the provider sends.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "proxy/chunk_fields.hpp"
#include "proxy/sse_frames.hpp"

namespace quilltap::proxy {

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

  void handle_data(std::string_view payload);
  void handle_done();
  void handle_chunk(const ChunkFields& chunk);
  void handle_tool_call(const ChunkToolCall& call);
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

  SseFrames frames_;
  ChunkFields chunk_;  // reused by every chunk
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

}  // namespace quilltap::proxy
