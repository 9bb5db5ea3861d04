/*
 * Pulls the fields the stream translation needs out of one chunk, either straight from its JSON
 * text or from a value already built. The text path is a set of nested lambdas over one
 * forward-only reader: each consumes exactly the value it is called for and returns false on
 * malformed input, which ends the whole read. Members that are not wanted are still skipped
 * through the reader, so their syntax is checked. Because a repeated key must replace the earlier
 * one, each reading step first resets what it is about to fill.
 */
#include "proxy/chunk_fields.hpp"

#include <cstring>

#include "json/reader.hpp"
#include "proxy/translation_values.hpp"

namespace quilltap::proxy {

using namespace detail;

namespace {

// Whether a key read from a chunk is `name`; the length is known, so the compare needs no call.
template <std::size_t N>
bool is_key(std::string_view key, const char (&name)[N]) {
  // N counts the literal's closing NUL: "index" has N = 6, so 5 bytes are compared. Checking the
  // size first keeps memcmp within the key.
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// A member's value: kept when it is a string, only checked otherwise.
template <typename TextField>
bool read_text_or_none(json::Reader& reader, TextField& out) {
  if (reader.peek() != '"') {
    // Clearing matters for repeated keys: in {"id":"a","id":null} the later null must remove "a".
    out.clear();
    return reader.skip_value();
  }
  out.has = true;
  return reader.read_string(out.value, out.scratch);
}

// A value kept whole; null is kept as nothing (every use ignores a null).
bool read_whole(json::Reader& reader, std::optional<Value>& out) {
  // The first character is enough to pick the branch, as no other JSON value starts with 'n';
  // read_null() then checks the rest of the word.
  if (reader.peek() == 'n') {
    out.reset();
    return reader.read_null();
  }
  out.emplace();
  return reader.read_value(*out);
}

}  // namespace

// Choices given as an object (JSON Pointer then looks up the key "0") are left to the value
// path: kUnusual.
ChunkRead read_chunk(std::string_view payload, bool want_names, ChunkFields& chunk) {
  chunk.clear();
  // The caller has made the payload valid UTF-8 already.
  json::Reader reader(payload, json::Reader::Utf8::kKnownValid);
  if (reader.peek() != '{') {
    // Not an object: nothing is looked up in it, whatever it holds.
    return ChunkRead::kInvalid;
  }
  // Both are shared by all nesting levels, so reading a nested object overwrites the outer key. A
  // callback must therefore finish comparing its name before it reads the value, as the ones below
  // do by returning straight from the matching branch.
  std::string scratch;
  std::string_view key;
  bool unusual = false;
  // Walks one object, calling `on_member` with the reader placed at the member's value. The
  // callback must consume that value whole, or the next key would be looked for in the wrong
  // place. True means the closing brace was reached.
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
    // Only whole numbers from 0 up replace the 0 set above: 2 gives 2, while -1 and 1.5 leave it
    // at 0.
    if (number.kind == json::Number::Kind::kUnsigned) {
      index = number.u;
    } else if (number.kind == json::Number::Kind::kSigned && number.i >= 0) {
      index = static_cast<std::uint64_t>(number.i);
    }
    return true;
  };
  const auto read_function = [&](ChunkToolCall& call) {
    // A second "function" key replaces the first entirely; a name from the earlier one must not be
    // joined with the arguments of the later one.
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
    // Only the count is reset. The elements stay in the deque, and add_call() clears and reuses
    // them together with their scratch capacity.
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
      // The slot is taken before the element's type is known, so an element such as null still
      // counts as a call.
      ChunkToolCall& call = chunk.add_call();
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
    // A repeated delta starts from nothing, so fields of the earlier one do not survive in it.
    chunk.clear_delta();
    if (reader.peek() != '{') {
      return reader.skip_value();
    }
    return each_member([&](std::string_view name) {
      if (is_key(name, "content")) {
        return read_text_or_none(reader, chunk.content);
      }
      if (is_key(name, "reasoning")) {
        // Set for the key itself, whatever its value: "reasoning": null still takes precedence
        // over "reasoning_content", though it carries no text.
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
    // Set before the type check: a first element that is not an object still counts as a choice,
    // just an empty one.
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
    // A repeated "choices" key drops everything taken from the earlier one. These resets also
    // cover an empty array or a value of another type, which leave no choice.
    chunk.has_choice = false;
    chunk.clear_delta();
    chunk.finish_reason.reset();
    const int c = reader.peek();
    if (c == '{') {
      // Reading goes on after this, so that broken JSON later in the chunk is still reported as
      // invalid.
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
      // Only the first choice is taken; later ones are consumed and checked without being stored.
      if (!(first ? read_choice() : reader.skip_value())) {
        return false;
      }
    }
  };
  const bool read = each_member([&](std::string_view name) {
    if (is_key(name, "choices")) {
      return read_choices();
    }
    // When the names are not wanted, both keys fall through to skip_value() and their fields stay
    // cleared.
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
  // A failed read outranks an unusual shape. Some fields may already be filled by then, so the
  // chunk's content means nothing unless kRead is returned.
  if (!read || !reader.finish()) {
    return ChunkRead::kInvalid;
  }
  return unusual ? ChunkRead::kUnusual : ChunkRead::kRead;
}

void chunk_fields_of_tree(const Value& tree, ChunkFields& chunk) {
  // The text is copied into the field's own scratch and viewed there, so the field does not depend
  // on the tree's lifetime. Nothing is reset when the text is missing, which is why the chunk must
  // come in cleared.
  const auto set = [](ChunkText& field, const std::string* text) {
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
  // The pointer step "0" finds the first element of an array as well as the member "0" of an
  // object, the shape read_chunk() reports as kUnusual.
  const Value* choice = pointer(&tree, {"choices", "0"});
  if (choice == nullptr) {
    return;
  }
  chunk.has_choice = true;
  const Value* delta = member(choice, "delta");
  // Tests for the key alone, not for a string, to match what read_chunk() records.
  chunk.has_reasoning = member(delta, "reasoning") != nullptr;
  set(chunk.reasoning, text_member(delta, "reasoning"));
  set(chunk.reasoning_content, text_member(delta, "reasoning_content"));
  set(chunk.content, text_member(delta, "content"));
  if (const Value* calls = member(delta, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const Value& element : *calls) {
      // Added for non-object elements too, so the calls line up with those of the one-pass reader.
      ChunkToolCall& call = chunk.add_call();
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

}  // namespace quilltap::proxy
