#include "proxy/stream_translation.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "proxy/answer_translation.hpp"
#include "proxy/translation_values.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quilltap::proxy::model_transform {

using namespace detail;

// ---- Event stream -----------------------------------------------------------------------------

namespace {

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

Value zero_usage() { return Value{{"input_tokens", 0}, {"output_tokens", 0}}; }

std::string error_text(const Value& error) {
  if (error.is_string()) {
    return error.get<std::string>();
  }
  if (const std::string* message = nonempty_text(member(error, "message"))) {
    return *message;
  }
  return json::write_compact(error);
}

// Whether a key read from a chunk is `name`; the length is known, so the compare needs no call.
template <std::size_t N>
bool is_key(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// Appends the decimal digits of `n`.
void append_count(std::string& out, std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// A member's value: kept when it is a string, only checked otherwise.
template <typename TextField>
bool read_text_or_none(json::Reader& reader, TextField& out) {
  if (reader.peek() != '"') {
    out.clear();
    return reader.skip_value();
  }
  out.has = true;
  return reader.read_string(out.value, out.scratch);
}

// A value kept whole; null is kept as nothing (every use ignores a null).
bool read_whole(json::Reader& reader, std::optional<Value>& out) {
  if (reader.peek() == 'n') {
    out.reset();
    return reader.read_null();
  }
  out.emplace();
  return reader.read_value(*out);
}

}  // namespace

// Reads the fields of a chunk in one pass without building it as a value; a repeated key keeps
// its last value, as the value reader does. Choices given as an object (JSON Pointer then looks
// up the key "0") are left to the value path: kUnusual.
StreamTranslator::ChunkRead StreamTranslator::read_chunk(std::string_view payload, bool want_names,
                                                         ChunkFields& chunk) {
  // decode_into_buffer has already made the whole buffer valid UTF-8.
  json::Reader reader(payload, json::Reader::Utf8::kKnownValid);
  if (reader.peek() != '{') {
    // Not an object: nothing is looked up in it, whatever it holds.
    return ChunkRead::kInvalid;
  }
  std::string scratch;
  std::string_view key;
  bool unusual = false;
  const auto each_member = [&](auto&& on_member) {
    if (!reader.begin_object()) {
      return false;
    }
    for (bool first = true;; first = false) {
      bool has = false;
      if (!reader.next_key(first, key, scratch, has)) {
        return false;
      }
      if (!has) {
        return true;
      }
      if (!on_member(key)) {
        return false;
      }
    }
  };
  // A tool call's index as a count: a negative or fractional number, or no number, is 0.
  const auto read_index = [&](std::uint64_t& index) {
    index = 0;
    const int c = reader.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) {
      return reader.skip_value();
    }
    json::Number number;
    if (!reader.read_number(number)) {
      return false;
    }
    if (number.kind == json::Number::Kind::kUnsigned) {
      index = number.u;
    } else if (number.kind == json::Number::Kind::kSigned && number.i >= 0) {
      index = static_cast<std::uint64_t>(number.i);
    }
    return true;
  };
  const auto read_function = [&](ToolCall& call) {
    call.name.clear();
    call.arguments.clear();
    if (reader.peek() != '{') {
      return reader.skip_value();
    }
    return each_member([&](std::string_view name) {
      if (is_key(name, "name")) {
        return read_text_or_none(reader, call.name);
      }
      if (is_key(name, "arguments")) {
        return read_text_or_none(reader, call.arguments);
      }
      return reader.skip_value();
    });
  };
  // Anything but an array (null included) carries no tool call; an element that is not an
  // object is a call at index 0 with nothing in it, as a lookup in the value finds.
  const auto read_tool_calls = [&] {
    chunk.call_count = 0;
    if (reader.peek() != '[') {
      return reader.skip_value();
    }
    if (!reader.begin_array()) {
      return false;
    }
    for (bool first = true;; first = false) {
      bool has = false;
      if (!reader.next_element(first, has)) {
        return false;
      }
      if (!has) {
        return true;
      }
      ToolCall& call = chunk.add_call();
      if (reader.peek() != '{') {
        if (!reader.skip_value()) {
          return false;
        }
        continue;
      }
      const bool read = each_member([&](std::string_view name) {
        if (is_key(name, "index")) {
          return read_index(call.index);
        }
        if (is_key(name, "id")) {
          return read_text_or_none(reader, call.id);
        }
        if (is_key(name, "function")) {
          return read_function(call);
        }
        return reader.skip_value();
      });
      if (!read) {
        return false;
      }
    }
  };
  const auto read_delta = [&] {
    chunk.clear_delta();
    if (reader.peek() != '{') {
      return reader.skip_value();
    }
    return each_member([&](std::string_view name) {
      if (is_key(name, "content")) {
        return read_text_or_none(reader, chunk.content);
      }
      if (is_key(name, "reasoning")) {
        chunk.has_reasoning = true;
        return read_text_or_none(reader, chunk.reasoning);
      }
      if (is_key(name, "reasoning_content")) {
        return read_text_or_none(reader, chunk.reasoning_content);
      }
      if (is_key(name, "tool_calls")) {
        return read_tool_calls();
      }
      return reader.skip_value();
    });
  };
  const auto read_choice = [&] {
    chunk.has_choice = true;
    if (reader.peek() != '{') {
      return reader.skip_value();
    }
    return each_member([&](std::string_view name) {
      if (is_key(name, "delta")) {
        return read_delta();
      }
      if (is_key(name, "finish_reason")) {
        return read_whole(reader, chunk.finish_reason);
      }
      return reader.skip_value();
    });
  };
  const auto read_choices = [&] {
    chunk.has_choice = false;
    chunk.clear_delta();
    chunk.finish_reason.reset();
    const int c = reader.peek();
    if (c == '{') {
      unusual = true;
      return reader.skip_value();
    }
    if (c != '[') {
      return reader.skip_value();
    }
    if (!reader.begin_array()) {
      return false;
    }
    for (bool first = true;; first = false) {
      bool has = false;
      if (!reader.next_element(first, has)) {
        return false;
      }
      if (!has) {
        return true;
      }
      if (!(first ? read_choice() : reader.skip_value())) {
        return false;
      }
    }
  };
  const bool read = each_member([&](std::string_view name) {
    if (is_key(name, "choices")) {
      return read_choices();
    }
    if (want_names && is_key(name, "id")) {
      return read_text_or_none(reader, chunk.id);
    }
    if (want_names && is_key(name, "model")) {
      return read_text_or_none(reader, chunk.model);
    }
    if (is_key(name, "usage")) {
      return read_whole(reader, chunk.usage);
    }
    if (is_key(name, "error")) {
      return read_whole(reader, chunk.error);
    }
    return reader.skip_value();
  });
  if (!read || !reader.finish()) {
    return ChunkRead::kInvalid;
  }
  return unusual ? ChunkRead::kUnusual : ChunkRead::kRead;
}

void StreamTranslator::fields_of_tree(const Value& tree, ChunkFields& chunk) {
  const auto set = [](Text& field, const std::string* text) {
    if (text != nullptr) {
      field.has = true;
      field.scratch = *text;
      field.value = field.scratch;
    }
  };
  if (const Value* error = member(tree, "error")) {
    chunk.error = *error;
  }
  set(chunk.id, text_member(tree, "id"));
  set(chunk.model, text_member(tree, "model"));
  if (const Value* usage = member(tree, "usage")) {
    chunk.usage = *usage;
  }
  const Value* choice = pointer(&tree, {"choices", "0"});
  if (choice == nullptr) {
    return;
  }
  chunk.has_choice = true;
  const Value* delta = member(choice, "delta");
  chunk.has_reasoning = member(delta, "reasoning") != nullptr;
  set(chunk.reasoning, text_member(delta, "reasoning"));
  set(chunk.reasoning_content, text_member(delta, "reasoning_content"));
  set(chunk.content, text_member(delta, "content"));
  if (const Value* calls = member(delta, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const Value& element : *calls) {
      ToolCall& call = chunk.add_call();
      call.index = as_count(member(element, "index")).value_or(0);
      set(call.id, text_member(element, "id"));
      const Value* function = member(element, "function");
      set(call.name, text_member(function, "name"));
      set(call.arguments, text_member(function, "arguments"));
    }
  }
  if (const Value* reason = member(choice, "finish_reason")) {
    chunk.finish_reason = *reason;
  }
}

std::optional<std::string> StreamTranslator::pop_event() {
  if (queue_.empty()) {
    return std::nullopt;
  }
  std::string event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

void StreamTranslator::feed(std::string_view bytes) {
  if (ended_) {
    return;
  }
  decode_into_buffer(bytes);
  while (!ended_) {
    bool one_line = false;
    const auto event = next_event(one_line);
    if (!event) {
      break;
    }
    handle_event(*event, one_line);
  }
  if (consumed_ > 0) {
    text_buffer_.erase(0, consumed_);
    scanned_ -= std::min(scanned_, consumed_);
    consumed_ = 0;
  }
  if (!ended_ && text_buffer_.size() > kMaxEventBytes) {
    fail("upstream stream error: event larger than 16 MiB without a separator");
  }
}

void StreamTranslator::decode_into_buffer(std::string_view bytes) {
  carry_.feed(bytes, [this](std::string_view valid, bool replaced) {
    text_buffer_.append(valid);
    if (replaced) {
      text_buffer_.append(util::kReplacementCharacter);
    }
  });
}

std::optional<std::string_view> StreamTranslator::next_event(bool& one_line) {
  const std::string_view buffer(text_buffer_);
  // No separator starts before scanned_; one may straddle the end of what was searched before.
  const std::size_t lf_from = std::max(consumed_, scanned_ > 1 ? scanned_ - 1 : 0);
  const std::size_t crlf_from = std::max(consumed_, scanned_ > 3 ? scanned_ - 3 : 0);
  // The first "\n\n", noting on the way whether a line feed came before it, so that the usual
  // one-line event is not searched again for its lines.
  std::size_t at = std::string_view::npos;
  bool line_feed_before = lf_from != consumed_;
  for (std::size_t from = lf_from; from < buffer.size();) {
    const void* hit = std::memchr(buffer.data() + from, '\n', buffer.size() - from);
    if (hit == nullptr) {
      break;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer.data());
    if (lf + 1 < buffer.size() && buffer[lf + 1] == '\n') {
      at = lf;
      break;
    }
    line_feed_before = true;
    from = lf + 1;
  }
  one_line = at != std::string_view::npos && !line_feed_before;
  std::size_t separator = 2;
  if (at == std::string_view::npos) {
    at = buffer.find("\r\n\r\n", crlf_from);
    separator = 4;
  }
  if (at == std::string_view::npos) {
    scanned_ = buffer.size();
    return std::nullopt;
  }
  const std::string_view event = buffer.substr(consumed_, at - consumed_);
  consumed_ = at + separator;
  scanned_ = consumed_;
  return event;
}

void StreamTranslator::handle_event(std::string_view event, bool one_line) {
  std::size_t start = 0;
  while (start <= event.size() && !ended_) {
    std::size_t end = one_line ? std::string_view::npos : event.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) {
      end = event.size();
    }
    std::string_view line = event.substr(start, end - start);
    if (!last && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.starts_with("data:")) {
      std::string_view payload = line.substr(5);
      if (payload.starts_with(' ')) {
        payload.remove_prefix(1);
      }
      handle_data(payload);
    }
    if (last) {
      break;
    }
    start = end + 1;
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
  chunk.clear();
  switch (read_chunk(payload, !message_id_ || !model_, chunk)) {
    case ChunkRead::kInvalid:
      return;
    case ChunkRead::kRead:
      break;
    case ChunkRead::kUnusual: {
      auto tree = json::parse_value(payload);
      if (!tree.ok()) {
        return;
      }
      chunk.clear();
      fields_of_tree(tree.value(), chunk);
      break;
    }
  }
  if (chunk.error && !chunk.error->is_null()) {
    fail("upstream stream error: " + error_text(*chunk.error));
    return;
  }
  handle_chunk(chunk);
}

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

void StreamTranslator::finish() {
  if (ended_) {
    return;
  }
  ended_ = true;
  if (stopped_ || !message_started_) {
    return;
  }
  close_open_blocks();
  if (pending_stop_) {
    const PendingStop stop = std::move(*pending_stop_);
    pending_stop_.reset();
    emit_message_delta(stop.stop_reason, stop.usage);
  }
  if (!finish_seen_) {
    std::optional<Value> usage = std::move(latest_usage_);
    latest_usage_.reset();
    emit_message_delta(std::nullopt, usage);
  }
  emit_sse_event("message_stop", Value{{"type", "message_stop"}});
}

void StreamTranslator::fail(std::string_view message) {
  if (ended_) {
    return;
  }
  ended_ = true;
  stopped_ = true;
  emit_sse_event("error", Value{{"error", Value{{"message", message}, {"type", "stream_error"}}},
                                {"type", "error"}});
}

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
    latest_usage_ = chunk_usage;
    if (pending_stop_) {
      pending_stop_->usage = chunk_usage;
    }
  }
  if (!chunk.has_choice) {
    return;
  }

  if (!message_started_) {
    message_started_ = true;
    Value usage = zero_usage();
    if (chunk_usage) {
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

  const Text& thinking = chunk.has_reasoning ? chunk.reasoning : chunk.reasoning_content;
  if (thinking.has && !thinking.value.empty()) {
    ensure_block(BlockKind::kThinking);
    emit_delta(open_block_->wire_index, "thinking_delta", "thinking", thinking.value);
  }
  if (chunk.content.has && !chunk.content.value.empty()) {
    ensure_block(BlockKind::kText);
    emit_delta(open_block_->wire_index, "text_delta", "text", chunk.content.value);
  }
  if (chunk.call_count > 0) {
    stop_block();
    for (std::size_t i = 0; i < chunk.call_count; ++i) {
      handle_tool_call(chunk.calls[i]);
    }
  }
  if (chunk.finish_reason && !chunk.finish_reason->is_null()) {
    handle_finish_reason(*chunk.finish_reason);
  }
}

void StreamTranslator::handle_tool_call(const ToolCall& call) {
  auto [it, created] = tools_.try_emplace(call.index);
  ToolCallAccumulator& tool = it->second;
  if (created) {
    tool.block_index = next_block_index_++;
  }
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
  if (!buffered.empty()) {
    send_input_json(tool.block_index, buffered);
  }
  if (fragment) {
    send_input_json(tool.block_index, *fragment);
  }
}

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
  open_block_.reset();
  emit_block_stop(wire);
}

// Stops the open text or thinking block, then every open tool block in ascending index order.
void StreamTranslator::close_open_blocks() {
  stop_block();
  std::vector<std::uint32_t> blocks = std::move(open_tool_blocks_);
  open_tool_blocks_.clear();
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  for (const std::uint32_t index : blocks) {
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
  const auto it = wire_indexes_.find(block_index);
  return it != wire_indexes_.end() ? it->second : block_index;
}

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
  emit_raw(name, json::write_compact(data));
}

void StreamTranslator::emit_raw(std::string_view name, std::string_view data) {
  using namespace std::string_view_literals;
  std::string event;
  event.reserve(name.size() + data.size() + 16);
  event += "event: "sv;
  event += name;
  event += "\ndata: "sv;
  event += data;
  event += "\n\n"sv;
  queue_.push_back(std::move(event));
}

}  // namespace quilltap::proxy::model_transform
