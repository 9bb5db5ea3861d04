#pragma once

// Checks that the one-pass chunk reader and the value path agree on a chunk's text. Shared by
// the chunk reader's unit tests and its fuzz target.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "proxy/chunk_fields.hpp"

namespace quilltap::fuzz_support {

namespace chunk_check_detail {

using proxy::ChunkFields;
using proxy::ChunkText;

// A kept value as the translation uses it: a null counts as none.
inline std::string used(const std::optional<json::Value>& value) {
  return value && !value->is_null() ? json::write_compact(*value) : "(none)";
}

inline std::string text(const ChunkText& field) {
  return field.has ? "\"" + std::string(field.value) + "\"" : "(none)";
}

inline std::string describe(const ChunkFields& chunk, bool with_names) {
  std::string out = "error=" + used(chunk.error) + " usage=" + used(chunk.usage);
  if (with_names) {
    out += " id=" + text(chunk.id) + " model=" + text(chunk.model);
  }
  out += " choice=" + std::string(chunk.has_choice ? "yes" : "no");
  if (chunk.has_choice) {
    out += " reasoning=" + std::string(chunk.has_reasoning ? "yes " : "no ") +
           text(chunk.reasoning) + " reasoning_content=" + text(chunk.reasoning_content) +
           " content=" + text(chunk.content) + " finish=" + used(chunk.finish_reason) +
           " calls=" + std::to_string(chunk.call_count);
    for (std::size_t i = 0; i < chunk.call_count; ++i) {
      const auto& call = chunk.calls[i];
      out += " [" + std::to_string(call.index) + " " + text(call.id) + " " + text(call.name) + " " +
             text(call.arguments) + "]";
    }
  }
  return out;
}

}  // namespace chunk_check_detail

// `payload` must be valid UTF-8. Returns "" when the two agree: a chunk the one-pass reader
// reads is a JSON object whose fields the value path finds the same; one it calls invalid is not
// a JSON object; one it leaves to the value path is a JSON object. Else what differs.
inline std::string check_chunk_readers(std::string_view payload, bool want_names) {
  using namespace chunk_check_detail;
  using proxy::ChunkRead;
  ChunkFields read;
  const ChunkRead result = proxy::read_chunk(payload, want_names, read);
  const auto tree = json::parse_value(payload);
  const bool object = tree.ok() && tree.value().is_object();
  if (result == ChunkRead::kInvalid) {
    return object ? "the one-pass reader refused a JSON object" : "";
  }
  if (!object) {
    return "the one-pass reader read what is not a JSON object";
  }
  if (result == ChunkRead::kUnusual) {
    return "";
  }
  ChunkFields from_tree;
  proxy::chunk_fields_of_tree(tree.value(), from_tree);
  const std::string one_pass = describe(read, want_names);
  const std::string value_path = describe(from_tree, want_names);
  return one_pass == value_path ? "" : "one pass: " + one_pass + "\nvalue path: " + value_path;
}

}  // namespace quilltap::fuzz_support
