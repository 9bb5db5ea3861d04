/*
 * Translates a provider's chunk stream into Anthropic event texts that wait in queue_ until
 * pop_event takes them. feed cuts the bytes into events and hands each data payload to
 * handle_data, which passes it on to handle_done, fail or handle_chunk. A block has two numbers:
 * one reserved when it is first seen, and a wire index given out when its start event is written.
 * The closing message_delta is held in pending_stop_ after a finish reason, so that usage arriving
 * later can still go into it; handle_done or finish sends it. stopped_ means that no more payloads
 * are translated, ended_ that every call is ignored.
 */
#include "proxy/stream_translation.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "json/writer.hpp"
#include "proxy/answer_translation.hpp"
#include "proxy/translation_values.hpp"
#include "util/text.hpp"

namespace quilltap::proxy {

using namespace detail;

namespace {

// A reason that is not a string gives nothing, which emit_message_delta writes as a null
// stop_reason. Any string without a case of its own becomes "end_turn": "stop" does, and so does a
// word unknown here.
std::optional<std::string> stop_reason_for(const Value& reason) {
  if (!reason.is_string()) {
    return std::nullopt;
  }
  const auto& text = reason.get_ref<const std::string&>();
  if (text == "length") {
    return "max_tokens";
  }
  if (text == "tool_calls" || text == "function_call") {
    return "tool_use";
  }
  return "end_turn";
}

// Both counts are present even when the provider has reported no usage, so message_start and
// message_delta keep the same shape.
Value zero_usage() { return Value{{"input_tokens", 0}, {"output_tokens", 0}}; }

// Tries the error as a string, then its non-empty "message", then falls back to the whole error as
// JSON: {"code":500} gives the text {"code":500}.
std::string error_text(const Value& error) {
  if (error.is_string()) {
    return error.get<std::string>();
  }
  if (const std::string* message = nonempty_text(member(error, "message"))) {
    return *message;
  }
  return json::write_compact(error);
}

// Appends the decimal digits of `n`.
void append_count(std::string& out, std::uint64_t n) {
  // The largest 64-bit count has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

std::optional<std::string> StreamTranslator::pop_event() {
  if (queue_.empty()) {
    return std::nullopt;
  }
  // Moved out before the pop, because pop_front destroys the element.
  std::string event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

// One read may complete several events or none. Both loops test ended_, because a payload can call
// fail and nothing may be queued after the error event.
void StreamTranslator::feed(std::string_view bytes) {
  if (ended_) {
    return;
  }
  frames_.feed(bytes);
  while (!ended_) {
    bool one_line = false;
    const auto event = frames_.next_event(one_line);
    if (!event) {
      break;
    }
    each_data_line(*event, one_line, [this](std::string_view payload) {
      handle_data(payload);
      return !ended_;
    });
  }
  // The event views point into the text that frames_ holds, so it is compacted only after the last
  // of them has been handled.
  frames_.compact();
  // Only the unfinished rest is measured here: an event whose separator came with the same read
  // has already been handled, whatever its size.
  if (!ended_ && frames_.buffered() > kMaxEventBytes) {
    fail("upstream stream error: event larger than 16 MiB without a separator");
  }
}

void StreamTranslator::handle_data(std::string_view payload) {
  // Once the message is closed nothing more may follow it.
  if (stopped_) {
    return;
  }
  // A chunk object is by far the most common payload; only other text can be the end marker.
  if (!payload.starts_with('{') && util::trim(payload) == "[DONE]") {
    handle_done();
    return;
  }
  ChunkFields& chunk = chunk_;
  // The flag tells the reader whether an id or a model is still wanted; handle_chunk keeps the
  // first of each, so later ones are of no use.
  switch (read_chunk(payload, !message_id_ || !model_, chunk)) {
    case ChunkRead::kInvalid:
      // An unreadable payload is skipped and the stream goes on with the next one.
      return;
    case ChunkRead::kRead:
      break;
    case ChunkRead::kUnusual: {
      // The slower way: the payload is parsed into a full tree and the fields are taken from that.
      // A payload that fails here too is skipped.
      auto tree = json::parse_value(payload);
      if (!tree.ok()) {
        return;
      }
      // chunk_ is reused by every payload, so whatever it holds must go before the tree's fields
      // are filled in.
      chunk.clear();
      chunk_fields_of_tree(tree.value(), chunk);
      break;
    }
  }
  // An "error":null member counts as no error, and the chunk is handled as usual.
  if (chunk.error && !chunk.error->is_null()) {
    fail("upstream stream error: " + error_text(*chunk.error));
    return;
  }
  handle_chunk(chunk);
}

// Closes the message at the end marker. Open blocks are stopped first, then the held message_delta
// goes out, then message_stop. Without a started message nothing is queued, but later payloads are
// ignored all the same.
void StreamTranslator::handle_done() {
  if (message_started_) {
    close_open_blocks();
    if (pending_stop_) {
      const PendingStop stop = std::move(*pending_stop_);
      pending_stop_.reset();
      emit_message_delta(stop.stop_reason, stop.usage);
    }
    emit_sse_event("message_stop", Value{{"type", "message_stop"}});
  }
  stopped_ = true;
}

// Closes a message whose body ended without the end marker. Text cut off in the middle gives
// content_block_stop, a message_delta with a null stop_reason, then message_stop. An event still
// waiting for its separator in frames_ is not translated.
void StreamTranslator::finish() {
  if (ended_) {
    return;
  }
  ended_ = true;
  // After handle_done or fail the closing events are already out, and a message that never started
  // has nothing to close.
  if (stopped_ || !message_started_) {
    return;
  }
  close_open_blocks();
  if (pending_stop_) {
    const PendingStop stop = std::move(*pending_stop_);
    pending_stop_.reset();
    emit_message_delta(stop.stop_reason, stop.usage);
  }
  // pending_stop_ is filled only once finish_seen_ is set, so this branch and the one above never
  // both run, and one message_delta goes out.
  if (!finish_seen_) {
    std::optional<Value> usage = std::move(latest_usage_);
    latest_usage_.reset();
    emit_message_delta(std::nullopt, usage);
  }
  emit_sse_event("message_stop", Value{{"type", "message_stop"}});
}

// Leaves open blocks unstopped, because the error event must be the last one. Setting both flags
// makes a later finish or feed do nothing.
void StreamTranslator::fail(std::string_view message) {
  if (ended_) {
    return;
  }
  ended_ = true;
  stopped_ = true;
  emit_sse_event("error", Value{{"error", Value{{"message", message}, {"type", "stream_error"}}},
                                {"type", "error"}});
}

// The order of the steps is the order of the events: message_start, thinking, text, tool calls,
// and the finish reason last, since it closes the blocks that the same chunk may have added to.
void StreamTranslator::handle_chunk(const ChunkFields& chunk) {
  if (!message_id_ && chunk.id.has) {
    message_id_ = std::string(chunk.id.value);
  }
  if (!model_ && chunk.model.has) {
    model_ = std::string(chunk.model.value);
  }
  std::optional<Value> chunk_usage;
  if (chunk.usage && chunk.usage->is_object()) {
    chunk_usage = convert_usage(*chunk.usage);
    // Usage replaces what was known before and is not added up. When the finish reason came first,
    // the held message_delta is updated too.
    latest_usage_ = chunk_usage;
    if (pending_stop_) {
      pending_stop_->usage = chunk_usage;
    }
  }
  // A chunk without a choice, such as one that carries only usage, updates the state above but
  // does not start a message.
  if (!chunk.has_choice) {
    return;
  }

  if (!message_started_) {
    message_started_ = true;
    Value usage = zero_usage();
    if (chunk_usage) {
      // Every converted count except output_tokens is copied; that one stays 0 at the start, and
      // the latest usage goes out with the closing message_delta.
      for (const auto& [key, count] : chunk_usage->items()) {
        if (key != "output_tokens") {
          usage[key] = count;
        }
      }
    }
    // "content" starts the message's block list; consumers such as the Anthropic SDK append
    // each started block to it and fail on a message without one.
    emit_sse_event("message_start", Value{{"message", Value{{"content", Value::array()},
                                                            {"id", message_id_.value_or("")},
                                                            {"model", model_.value_or("")},
                                                            {"role", "assistant"},
                                                            {"type", "message"},
                                                            {"usage", std::move(usage)}}},
                                          {"type", "message_start"}});
  }

  // When has_reasoning is set, reasoning_content is not looked at, so a chunk with both fields
  // does not send its thinking twice.
  const ChunkText& thinking = chunk.has_reasoning ? chunk.reasoning : chunk.reasoning_content;
  if (thinking.has && !thinking.value.empty()) {
    ensure_block(BlockKind::kThinking);
    emit_delta(open_block_->wire_index, "thinking_delta", "thinking", thinking.value);
  }
  // An empty content string opens no block; otherwise a chunk with "" beside a tool call would
  // leave an empty text block in the message.
  if (chunk.content.has && !chunk.content.value.empty()) {
    ensure_block(BlockKind::kText);
    emit_delta(open_block_->wire_index, "text_delta", "text", chunk.content.value);
  }
  if (chunk.call_count > 0) {
    // Tool calls have blocks of their own, so text that follows them starts a new text block.
    stop_block();
    for (std::size_t i = 0; i < chunk.call_count; ++i) {
      handle_tool_call(chunk.calls[i]);
    }
  }
  if (chunk.finish_reason && !chunk.finish_reason->is_null()) {
    handle_finish_reason(*chunk.finish_reason);
  }
}

// Gathers one call from its fragments, matched by call index. The block starts once both id and
// name are known. Arguments that come earlier are held in tool.arguments and sent as one delta
// right after the start; later ones are sent as they arrive.
void StreamTranslator::handle_tool_call(const ChunkToolCall& call) {
  auto [it, created] = tools_.try_emplace(call.index);
  ToolCallAccumulator& tool = it->second;
  if (created) {
    // This number is only reserved. If text took 0, call 0 took 1 and call 1 took 2, but call 1
    // starts first, then call 1 goes out as 1 and call 0 as 2.
    tool.block_index = next_block_index_++;
  }
  // An empty id or name in a later fragment does not wipe the known one; a non-empty one replaces
  // it.
  if (call.id.has && !call.id.value.empty()) {
    tool.id = call.id.value;
  }
  if (call.name.has && !call.name.value.empty()) {
    tool.name = call.name.value;
  }
  bool starts_here = false;
  std::string buffered;
  if (!tool.started && !tool.id.empty() && !tool.name.empty()) {
    tool.started = true;
    starts_here = true;
    buffered = std::move(tool.arguments);
    tool.arguments.clear();
  }
  std::optional<std::string_view> fragment;
  if (call.arguments.has) {
    fragment = call.arguments.value;
  }
  if (fragment && !tool.started) {
    tool.arguments += *fragment;
    fragment.reset();
  }
  if (starts_here) {
    // The text write_compact gives for {"content_block":{"id":ID,"name":NAME,"type":"tool_use"},
    // "index":N,"type":"content_block_start"}; the id and name came out of the reader.
    std::string data = R"({"content_block":{"id":)";
    json::append_quoted_valid_utf8(data, tool.id);
    data += R"(,"name":)";
    json::append_quoted_valid_utf8(data, tool.name);
    data += R"(,"type":"tool_use"},"index":)";
    append_count(data, wire_index_for_start(tool.block_index));
    data += R"(,"type":"content_block_start"})";
    emit_raw("content_block_start", data);
    open_tool_blocks_.push_back(tool.block_index);
  }
  // A block stopped at the finish takes no more input.
  if (tool.closed) {
    return;
  }
  // Held arguments go before this chunk's own fragment, since the pieces must join up in the order
  // they came.
  if (!buffered.empty()) {
    send_input_json(tool.block_index, buffered);
  }
  if (fragment) {
    send_input_json(tool.block_index, *fragment);
  }
}

// Starts the calls that are still waiting, closes all blocks and holds back the message_delta. The
// first finish reason stands; a repeated one only refreshes the usage.
void StreamTranslator::handle_finish_reason(const json::Value& reason) {
  std::optional<Value> usage = latest_usage_;
  if (finish_seen_) {
    if (pending_stop_ && usage) {
      pending_stop_->usage = std::move(usage);
    }
    return;
  }
  finish_seen_ = true;
  stop_block();
  for (auto& [index, tool] : tools_) {
    // A call with no id, name or arguments is dropped. Its reserved number never gets a wire
    // index, so it leaves no gap. Any other waiting call is started with made-up values where
    // needed: call index 2 without an id becomes "tool_call_2".
    if (tool.started || (tool.id.empty() && tool.name.empty() && tool.arguments.empty())) {
      continue;
    }
    tool.started = true;
    emit_sse_event(
        "content_block_start",
        Value{{"content_block",
               Value{{"id", tool.id.empty() ? "tool_call_" + std::to_string(index) : tool.id},
                     {"name", tool.name.empty() ? std::string("unknown_tool") : tool.name},
                     {"type", "tool_use"}}},
              {"index", wire_index_for_start(tool.block_index)},
              {"type", "content_block_start"}});
    open_tool_blocks_.push_back(tool.block_index);
    if (!tool.arguments.empty()) {
      send_input_json(tool.block_index, tool.arguments);
      tool.arguments.clear();
    }
  }
  for (auto& [index, tool] : tools_) {
    (void)index;
    if (tool.started) {
      tool.closed = true;
    }
  }
  close_open_blocks();
  pending_stop_ = PendingStop{stop_reason_for(reason), std::move(usage)};
}

// Goes on with an open block of the same kind, otherwise stops it and starts a new one. Thinking,
// text, then thinking again makes three blocks.
void StreamTranslator::ensure_block(BlockKind kind) {
  if (open_block_ && open_block_->kind == kind) {
    return;
  }
  stop_block();
  const std::uint32_t index = next_block_index_++;
  const std::uint32_t wire = wire_index_for_start(index);
  // The text write_compact gives for {"content_block":{KIND:"","type":KIND},"index":N,...}.
  std::string data = kind == BlockKind::kText
                         ? R"({"content_block":{"text":"","type":"text"},"index":)"
                         : R"({"content_block":{"thinking":"","type":"thinking"},"index":)";
  append_count(data, wire);
  data += R"(,"type":"content_block_start"})";
  emit_raw("content_block_start", data);
  open_block_ = OpenBlock{index, wire, kind};
}

void StreamTranslator::stop_block() {
  if (!open_block_) {
    return;
  }
  const std::uint32_t wire = open_block_->wire_index;
  // Cleared before the stop goes out, so a second call finds nothing open and a block is stopped
  // once.
  open_block_.reset();
  emit_block_stop(wire);
}

// Stops the open text or thinking block, then every open tool block in ascending index order.
void StreamTranslator::close_open_blocks() {
  stop_block();
  // A moved-from vector has no defined contents, hence the clear that follows.
  std::vector<std::uint32_t> blocks = std::move(open_tool_blocks_);
  open_tool_blocks_.clear();
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  for (const std::uint32_t index : blocks) {
    // The list holds reserved numbers and is sorted by them, so the wire indexes of the stops need
    // not ascend.
    emit_block_stop(wire_index(index));
  }
}

// Block indexes go out in the order the blocks start, counting from 0 without gaps: consumers
// (the Anthropic SDK among them) place each started block at the next position of the message's
// content and apply deltas by index, so a reserved index that no block uses, or tool calls started
// out of reservation order, would send input to the wrong block.
std::uint32_t StreamTranslator::wire_index_for_start(std::uint32_t block_index) {
  const std::uint32_t wire = next_wire_index_++;
  wire_indexes_[block_index] = wire;
  return wire;
}

std::uint32_t StreamTranslator::wire_index(std::uint32_t block_index) const {
  // Callers ask only for blocks that have started, so the number is normally found.
  const auto it = wire_indexes_.find(block_index);
  return it != wire_indexes_.end() ? it->second : block_index;
}

// Takes the reserved number, while emit_delta wants the one on the wire.
void StreamTranslator::send_input_json(std::uint32_t index, std::string_view fragment) {
  emit_delta(wire_index(index), "input_json_delta", "partial_json", fragment);
}

// The text write_compact gives for {"index":N,"type":"content_block_stop"}.
void StreamTranslator::emit_block_stop(std::uint32_t wire) {
  std::string data = R"({"index":)";
  append_count(data, wire);
  data += R"(,"type":"content_block_stop"})";
  emit_raw("content_block_stop", data);
}

// The deltas are the bulk of a stream; their fixed frame is written around the escaped text
// instead of building a value per event.
void StreamTranslator::emit_delta(std::uint32_t wire, std::string_view delta_type,
                                  std::string_view field, std::string_view text) {
  using namespace std::string_view_literals;
  std::string event;
  // The frame is under 128 bytes; escapes beyond that are rare enough to grow for.
  event.reserve(text.size() + 128);
  event += "event: content_block_delta\ndata: {\"delta\":{\""sv;
  event += field;
  event += "\":"sv;
  // Every text here came out of the reader (or the translator's own UTF-8 repair).
  json::append_quoted_valid_utf8(event, text);
  event += ",\"type\":\""sv;
  event += delta_type;
  event += "\"},\"index\":"sv;
  append_count(event, wire);
  event += ",\"type\":\"content_block_delta\"}\n\n"sv;
  queue_.push_back(std::move(event));
}

void StreamTranslator::emit_message_delta(const std::optional<std::string>& stop_reason,
                                          const std::optional<json::Value>& usage) {
  emit_sse_event(
      "message_delta",
      Value{{"delta", Value{{"stop_reason", stop_reason ? Value(*stop_reason) : Value(nullptr)},
                            {"stop_sequence", nullptr}}},
            {"type", "message_delta"},
            {"usage", usage ? *usage : zero_usage()}});
}

void StreamTranslator::emit_sse_event(std::string_view name, const json::Value& data) {
  // Compact JSON escapes line feeds inside strings, so the data fits on one "data:" line.
  emit_raw(name, json::write_compact(data));
}

void StreamTranslator::emit_raw(std::string_view name, std::string_view data) {
  using namespace std::string_view_literals;
  std::string event;
  // The fixed parts take exactly 16 bytes: 7 for "event: ", 7 for the line feed and "data: ", and
  // 2 for the blank line.
  event.reserve(name.size() + data.size() + 16);
  event += "event: "sv;
  event += name;
  event += "\ndata: "sv;
  event += data;
  event += "\n\n"sv;
  queue_.push_back(std::move(event));
}

}  // namespace quilltap::proxy
