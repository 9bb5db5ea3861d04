#pragma once

// Translation between the Anthropic Messages format (what the agents speak) and the OpenAI Chat
// Completions format (what "openai_chat" providers speak): the request going up, the whole answer
// coming back, and the event stream coming back.
//
// Everything here is pure and synchronous: no I/O, no locks, no logging. Objects built here are
// json::Value objects, whose keys are kept in ascending byte order, so every JSON text written
// from them (the request, the answer, each event, tool-call argument texts) lists keys in that
// order at every level.
//
// How the forwarding path uses it (one translated request, provider format "openai_chat"):
//   1. When is_count_tokens_path(forwarded path) holds, answer 404 with
//      count_tokens_unsupported_error() instead of asking the provider for a completion.
//   2. Parse the agent's body with json::parse_value; echo = needs_reasoning_content(model text)
//      || needs_reasoning_content(provider base URL); anthropic_to_openai_request(body, echo).
//      An error is answered 400 with "transform request failed: " + message.
//   3. A 2xx event-stream answer: wrap the provider body in an UpstreamBody and answer
//      "text/event-stream" with an SseTranslateStream (model_transform_body.hpp) as the
//      http::Response stream. Ask the provider for an uncompressed answer (drop accept-encoding)
//      or decode it first: the translator reads plain text.
//   4. A 2xx JSON answer: parse the whole body (an unparsable body counts as {}), then
//      openai_to_anthropic_response; an error is answered 502 with
//      "transform response failed: " + message.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "util/result.hpp"

namespace quilltap::services::model_transform {

// Error code of the translation failures below.
inline constexpr std::string_view kTransformError = "transform";

// ---- Request: Anthropic Messages -> Chat Completions -------------------------------------------

// Builds the Chat Completions request for an Anthropic Messages request body. The only failure is
// a body that is not an object: "anthropic request body must be a JSON object". `echo_reasoning`
// sends earlier thinking back as "reasoning_content" on assistant messages with tool calls.
Result<json::Value> anthropic_to_openai_request(json::Value body, bool echo_reasoning);

// The Chat messages for one Anthropic message (`content` null = the message had no "content").
// Tool results come first as "tool" messages; the list may be empty.
std::vector<json::Value> convert_anthropic_message(std::string_view role,
                                                   const json::Value* content,
                                                   bool echo_reasoning);

// A function tool for an Anthropic tool, or nothing for a "BatchTool".
std::optional<json::Value> convert_tool_definition(const json::Value& tool);

// True for model names that take "reasoning_effort" (o1, O3-mini, gpt-5.1, grok-4.5-fast, ...).
bool is_reasoning_model(std::string_view model);

// The schema as Chat Completions providers accept it: a top-level object gets "type" "object"
// (and empty "properties") when it has no type; "format" "uri" is removed wherever "properties"
// and "items" lead. Non-objects come back unchanged.
json::Value normalize_tool_schema(json::Value schema, bool top_level);

// The text after a first line starting with "x-anthropic-billing-header:" (line breaks right
// after it removed; empty when that line is all there is); any other text unchanged.
std::string_view strip_billing_header(std::string_view text);

// True when the text (a model name or base URL), lower-cased, names a model family that wants its
// reasoning echoed back: deepseek, mimo, kimi, moonshot, glm-4, zhipu, qwen3.
bool needs_reasoning_content(std::string_view text);

// True for the token-count route ("/v1/messages/count_tokens"), which a Chat Completions
// provider cannot answer without billing a completion.
bool is_count_tokens_path(std::string_view forwarded_path);

// The Anthropic-style error body answered with status 404 for that route.
json::Value count_tokens_unsupported_error();

// ---- Whole answer: Chat Completions -> Anthropic Messages --------------------------------------

// The Anthropic message for a complete chat completion. Fails with "openai response has no
// choices" or "openai choice has no message"; anything else malformed falls back to defaults.
Result<json::Value> openai_to_anthropic_response(const json::Value& completion);

// The Anthropic usage object for an OpenAI usage object ("input_tokens", "output_tokens", and the
// cache counts when above 0). A non-object gives zeros.
json::Value convert_usage(const json::Value& usage);

// ---- Event stream: Chat Completions chunks -> Anthropic events ---------------------------------

// Turns a provider's Chat Completions event stream into Anthropic Messages events.
//
// Feed it the provider's body bytes as they arrive (split anywhere, UTF-8 characters included:
// the output does not depend on the split), then finish() at the end of the body or fail() on a
// read error. Each call queues zero or more complete event texts
// ("event: NAME\ndata: JSON\n\n"); take them with pop_event(). The queued sequence is always a
// well-formed Anthropic stream: message_start first; content blocks numbered 0, 1, 2, ... in the
// order they start; every block started once, stopped once, and given deltas only while open; all blocks stopped before the closing message_delta;
// message_stop only after message_start; an "error" event is the last event.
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
  std::optional<std::string_view> next_event();
  void handle_event(std::string_view event);
  void handle_data(std::string_view payload);
  void handle_done();
  void handle_chunk(const json::Value& chunk);
  void handle_tool_call(const json::Value& element);
  void handle_finish_reason(const json::Value& reason);

  void ensure_block(BlockKind kind);
  void stop_block();
  void close_open_blocks();
  void send_input_json(std::uint32_t index, std::string_view fragment);
  std::uint32_t wire_index_for_start(std::uint32_t block_index);
  std::uint32_t wire_index(std::uint32_t block_index) const;
  void emit_delta(std::uint32_t index, std::string_view delta_type, std::string_view field,
                  std::string_view text);
  void emit_message_delta(const std::optional<std::string>& stop_reason,
                          const std::optional<json::Value>& usage);
  void emit_sse_event(std::string_view name, const json::Value& data);
  void emit_raw(std::string_view name, std::string_view data);

  std::string carry_;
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

}  // namespace quilltap::services::model_transform
