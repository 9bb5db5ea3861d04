/*
 * Turns a finished Chat Completions answer into one Anthropic message. Only the first choice is
 * used: its reasoning, text, refusal and tool calls become content blocks in that order, and its
 * finish reason is mapped to a stop reason. The token counts are converted separately, because the
 * two formats count cached tokens differently. A missing choice or message is an error, while
 * other gaps are filled with defaults.
 */
#include "proxy/answer_translation.hpp"

#include <algorithm>
#include <utility>

#include "proxy/translation_values.hpp"

namespace quilltap::proxy {

using namespace detail;

// ---- Whole answer -----------------------------------------------------------------------------

json::Value convert_usage(const json::Value& usage) {
  // The top-level count wins over the nested one, even when it is 0; the nested one is read only
  // if the first gives no count.
  auto cache_read = as_count(member(usage, "cache_read_input_tokens"));
  if (!cache_read) {
    cache_read = as_count(pointer(&usage, {"prompt_tokens_details", "cached_tokens"}));
  }
  auto cache_write = as_count(member(usage, "cache_creation_input_tokens"));
  if (!cache_write) {
    cache_write = as_count(pointer(&usage, {"prompt_tokens_details", "cache_write_tokens"}));
  }
  const std::uint64_t reads = cache_read.value_or(0);
  const std::uint64_t writes = cache_write.value_or(0);
  std::uint64_t input = as_count(member(usage, "prompt_tokens")).value_or(0);
  // `prompt_tokens` is taken to include the cached tokens, which are reported apart here, so both
  // are subtracted. With 100 prompt tokens, 30 read and 20 written, the input is 50. The counts
  // are unsigned, so each subtraction stops at 0: 20 prompt tokens with 30 read give 0, not a huge
  // wrapped number.
  input = input > reads ? input - reads : 0;
  input = input > writes ? input - writes : 0;

  Value out = Value::object();
  out["input_tokens"] = input;
  out["output_tokens"] = as_count(member(usage, "completion_tokens")).value_or(0);
  if (reads > 0) {
    out["cache_read_input_tokens"] = reads;
  }
  if (writes > 0) {
    out["cache_creation_input_tokens"] = writes;
  }
  return out;
}

Result<json::Value> openai_to_anthropic_response(const json::Value& completion) {
  const Value* choice = pointer(&completion, {"choices", "0"});
  if (choice == nullptr) {
    return make_error(std::string(kTransformError), "openai response has no choices");
  }
  const Value* message = member(choice, "message");
  if (message == nullptr) {
    return make_error(std::string(kTransformError), "openai choice has no message");
  }

  Value content = Value::array();
  const auto add_text = [&content](const std::string& text) {
    content.push_back(Value{{"text", text}, {"type", "text"}});
  };
  // Pushed before the text, so the thinking block comes first in the content.
  if (const std::string* reasoning = nonempty_text(member(message, "reasoning_content"))) {
    content.push_back(Value{{"thinking", *reasoning}, {"type", "thinking"}});
  }
  if (const Value* body = member(message, "content")) {
    if (const std::string* text = nonempty_text(body)) {
      // Content is either one string or an array of typed parts. Empty strings add no block, and
      // parts of other types, such as images, are dropped because `part_text` stays null.
      add_text(*text);
    } else if (body->is_array()) {
      for (const Value& part : *body) {
        const std::string* type = text_member(part, "type");
        if (type == nullptr) {
          continue;
        }
        const Value* part_text = nullptr;
        if (*type == "text" || *type == "output_text") {
          part_text = member(part, "text");
        } else if (*type == "refusal") {
          part_text = member(part, "refusal");
        }
        if (const std::string* nonempty = nonempty_text(part_text)) {
          add_text(*nonempty);
        }
      }
    }
  }
  // A refusal beside the content becomes an ordinary text block after it.
  if (const std::string* refusal = nonempty_text(member(message, "refusal"))) {
    add_text(*refusal);
  }

  bool tool_calls_seen = false;
  const Value* tool_calls = member(message, "tool_calls");
  if (tool_calls != nullptr && tool_calls->is_array()) {
    tool_calls_seen = true;
    for (const Value& call : *tool_calls) {
      const Value* function = member(call, "function");
      const std::string* arguments = text_member(function, "arguments");
      // Arguments arrive as JSON text and must become a value. Missing arguments are parsed as
      // "{}", and text that does not parse gives an empty object, so the call itself is kept
      // either way.
      auto input = json::parse_value(arguments != nullptr ? *arguments : "{}");
      content.push_back(Value{{"id", text_or_empty(text_member(call, "id"))},
                              {"input", input.ok() ? std::move(input.value()) : empty_object()},
                              {"name", text_or_empty(text_member(function, "name"))},
                              {"type", "tool_use"}});
    }
  } else if (const Value* call = member(message, "function_call");
             call != nullptr && call->is_object()) {
    const std::string name = text_or_empty(text_member(call, "name"));
    // The older single-call form is looked at only when `tool_calls` is no array. Without a name
    // it adds no block and does not count as a tool call for the stop reason.
    if (!name.empty()) {
      Value input = empty_object();
      if (const Value* arguments = member(call, "arguments")) {
        if (arguments->is_string()) {
          auto parsed = json::parse_value(arguments->get_ref<const std::string&>());
          if (parsed.ok()) {
            input = std::move(parsed.value());
          }
        } else {
          // Arguments already given as a value, not as JSON text, are passed on unchanged.
          input = *arguments;
        }
      }
      content.push_back(Value{{"id", text_or_empty(text_member(call, "id"))},
                              {"input", std::move(input)},
                              {"name", name},
                              {"type", "tool_use"}});
      tool_calls_seen = true;
    }
  }

  // A finish reason given as a string decides alone: "length" gives "max_tokens", and one not
  // named below, such as "stop", gives "end_turn" even if tool calls were seen. Without it, seen
  // tool calls give "tool_use"; otherwise the stop reason stays null.
  Value stop_reason = nullptr;
  if (const std::string* finish = text_member(choice, "finish_reason")) {
    if (*finish == "length") {
      stop_reason = "max_tokens";
    } else if (*finish == "tool_calls" || *finish == "function_call") {
      stop_reason = "tool_use";
    } else {
      stop_reason = "end_turn";
    }
  } else if (tool_calls_seen) {
    stop_reason = "tool_use";
  }

  const Value* usage = member(completion, "usage");
  const std::string* id = text_member(completion, "id");
  const std::string* model = text_member(completion, "model");
  return Value{{"content", std::move(content)},
               {"id", text_or_empty(id)},
               {"model", text_or_empty(model)},
               {"role", "assistant"},
               {"stop_reason", std::move(stop_reason)},
               {"stop_sequence", nullptr},
               {"type", "message"},
               {"usage", convert_usage(usage != nullptr ? *usage : empty_object())}};
}

}  // namespace quilltap::proxy
