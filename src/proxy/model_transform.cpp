/*
 * Translates Anthropic Messages traffic to OpenAI Chat Completions and back, on JSON values in
 * memory and with no I/O of its own. anthropic_to_openai_request rewrites a request,
 * openai_to_anthropic_response turns a whole answer into an Anthropic message, and
 * StreamTranslator does the same for a server-sent event stream. There, feed() repairs and buffers
 * the bytes, cuts them into events and turns the provider's chunks into Anthropic events on a
 * queue that pop_event() empties. The caller ends a stream with finish(), which closes a message
 * still open; after that, or after an error, feed() ignores its input.
 */
#include "services/model_transform.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "util/text.hpp"
#include "util/unicode_case.hpp"

namespace quilltap::services::model_transform {

namespace {

using json::Value;

// ---- Value lookups: a key of a non-object, or a missing key, finds nothing ---------------------

const Value* member(const Value* value, std::string_view key) {
  // A key that is present with a JSON null gives a pointer to that null value, not nullptr, so
  // callers that care test is_null() themselves. The pointer refers into the parent and must not
  // outlive a change to it.
  if (value == nullptr || !value->is_object()) {
    return nullptr;
  }
  const auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

const Value* member(const Value& value, std::string_view key) { return member(&value, key); }

const std::string* text_member(const Value* value, std::string_view key) {
  const Value* found = member(value, key);
  return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

const std::string* text_member(const Value& value, std::string_view key) {
  return text_member(&value, key);
}

const std::string* nonempty_text(const Value* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()
             ? value->get_ptr<const std::string*>()
             : nullptr;
}

std::string text_or_empty(const std::string* text) { return text != nullptr ? *text : ""; }

// An array index token of a JSON Pointer: "0" or digits without a leading zero.
std::optional<std::size_t> pointer_index(std::string_view token) {
  // Eighteen digits at most keep the value below 10^18, so the multiplication below cannot wrap in
  // 64 bits. "0" passes, while "01" is refused.
  if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0')) {
    return std::nullopt;
  }
  std::size_t index = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index;
}

// JSON Pointer lookup (RFC 6901) over already split, unescaped tokens.
const Value* pointer(const Value* value, std::initializer_list<std::string_view> tokens) {
  // A token is a key or an array position depending on the value it meets: {"choices", "0"} takes
  // the member "choices", then the first element of the array found there. An index past the end
  // yields nullptr, which the next round or the caller sees as nothing found.
  for (const std::string_view token : tokens) {
    if (value == nullptr) {
      return nullptr;
    }
    if (value->is_object()) {
      value = member(value, token);
    } else if (value->is_array()) {
      const auto index = pointer_index(token);
      value = index && *index < value->size() ? &(*value)[*index] : nullptr;
    } else {
      return nullptr;
    }
  }
  return value;
}

// A token count: a JSON integer that is not negative.
std::optional<std::uint64_t> as_count(const Value* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  // The unsigned form is tried first because a count above the int64 maximum would not survive the
  // signed read below. Fractional numbers such as 12.0 match neither branch and count as absent.
  if (value->is_number_unsigned()) {
    return value->get<std::uint64_t>();
  }
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

Value empty_object() { return Value::object(); }

// ---- Request helpers --------------------------------------------------------------------------

Value text_part(const std::string& text) { return Value{{"text", text}, {"type", "text"}}; }

bool is_text_part(const Value& part) {
  const std::string* type = text_member(part, "type");
  return type != nullptr && *type == "text";
}

// Builds a data URL from an inline image: media type "image/png" with data "QUJD" becomes
// "data:image/png;base64,QUJD". Any other source type, a media type outside image/ or empty data
// yields nothing, and convert_anthropic_message then leaves the block out without an error.
std::optional<Value> image_part(const Value& block) {
  const Value* source = member(block, "source");
  if (source == nullptr || !source->is_object()) {
    return std::nullopt;
  }
  const std::string* type = text_member(source, "type");
  const std::string* media_type = text_member(source, "media_type");
  const std::string* data = text_member(source, "data");
  if (type == nullptr || *type != "base64" || media_type == nullptr ||
      !media_type->starts_with("image/") || data == nullptr || data->empty()) {
    return std::nullopt;
  }
  std::string url = "data:";
  url += *media_type;
  url += ";base64,";
  url += *data;
  return Value{{"image_url", Value{{"url", std::move(url)}}}, {"type", "image_url"}};
}

// Chat Completions carries the arguments as JSON text inside a string, not as an object, so the
// input is serialized here. A block with no input gets "{}", which still parses as an object on
// the other side.
Value tool_call_from_block(const Value& block) {
  const Value* input = member(block, "input");
  std::string arguments = input != nullptr ? json::write_compact(*input) : "{}";
  return Value{{"function", Value{{"arguments", std::move(arguments)},
                                  {"name", text_or_empty(text_member(block, "name"))}}},
               {"id", text_or_empty(text_member(block, "id"))},
               {"type", "function"}};
}

// A tool message takes its content as text. A string goes through unchanged, while a list of
// blocks is written out whole as JSON, so nothing in it is lost even though it is no longer
// structured. The tool_use_id becomes tool_call_id, which ties the result to the call made by
// tool_call_from_block.
Value tool_message_from_block(const Value& block) {
  const Value* content = member(block, "content");
  std::string text;
  if (content == nullptr) {
    text = "";
  } else if (content->is_string()) {
    text = content->get<std::string>();
  } else {
    text = json::write_compact(*content);
  }
  return Value{{"content", std::move(text)},
               {"role", "tool"},
               {"tool_call_id", text_or_empty(text_member(block, "tool_use_id"))}};
}

std::string join_lines(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) {
      joined += '\n';
    }
    joined += texts[i];
  }
  return joined;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "o" followed by a digit, as sent (o1, o3-mini, o4-mini): these take "max_completion_tokens".
bool is_o_model(std::string_view model) {
  return model.size() >= 2 && model[0] == 'o' && is_ascii_digit(model[1]);
}

// An effort text in output_config decides alone: when its value is unknown the answer is no effort
// at all, not a fall back to "thinking". Without one, a thinking budget is graded, so 3999 gives
// "low", 4000 and 15999 give "medium" and 16000 gives "high".
std::optional<std::string> reasoning_effort(const Value& body) {
  if (const std::string* effort = text_member(member(body, "output_config"), "effort")) {
    if (*effort == "low" || *effort == "medium" || *effort == "high") {
      return *effort;
    }
    if (*effort == "max") {
      return "xhigh";
    }
    return std::nullopt;
  }
  const Value* thinking = member(body, "thinking");
  const std::string* type = text_member(thinking, "type");
  if (type == nullptr) {
    return std::nullopt;
  }
  if (*type == "enabled") {
    const auto budget = as_count(member(thinking, "budget_tokens"));
    // Thinking that is enabled without a usable budget, whether missing, negative or fractional,
    // counts as "high".
    if (!budget) {
      return "high";
    }
    if (*budget < 4000) {
      return "low";
    }
    return *budget < 16000 ? "medium" : "high";
  }
  if (*type == "adaptive") {
    return "xhigh";
  }
  return std::nullopt;
}

// Maps the Anthropic choice to its Chat Completions form. {"type":"tool","name":"search"} becomes
// {"type":"function","function":{"name":"search"}}, and "any" becomes "required" in both its text
// and object form. Values it does not recognize are passed on unchanged.
Value map_tool_choice(const Value& choice) {
  if (choice.is_string()) {
    return choice.get_ref<const std::string&>() == "any" ? Value("required") : choice;
  }
  if (!choice.is_object()) {
    return choice;
  }
  const std::string* type = text_member(choice, "type");
  if (type == nullptr) {
    return choice;
  }
  if (*type == "tool") {
    return Value{{"function", Value{{"name", text_or_empty(text_member(choice, "name"))}}},
                 {"type", "function"}};
  }
  // Chat Completions takes these as plain texts; the object forms are refused there.
  if (*type == "any") {
    return "required";
  }
  if (*type == "auto" || *type == "none") {
    return *type;
  }
  return choice;
}

}  // namespace

// ---- Request ----------------------------------------------------------------------------------

std::string_view strip_billing_header(std::string_view text) {
  // Removes one leading header line and the line breaks after it: "x-anthropic-billing-header:
  // a\r\n\r\nHello" becomes "Hello". The result is a view into the argument, so the caller must
  // keep that text alive while using it.
  constexpr std::string_view kPrefix = "x-anthropic-billing-header:";
  if (!text.starts_with(kPrefix)) {
    return text;
  }
  const std::size_t line_feed = text.find('\n');
  // With no line feed the whole text is the header, so nothing is left; the request conversion
  // then adds no system text for it.
  if (line_feed == std::string_view::npos) {
    return {};
  }
  std::size_t start = line_feed + 1;
  while (start < text.size() && (text[start] == '\r' || text[start] == '\n')) {
    ++start;
  }
  return text.substr(start);
}

// Takes the schema by value and returns the changed copy, which lets the recursion move subtrees
// out and back in without copying them. It descends into the values of "properties" and into
// "items"; schemas under other keywords are left as they are.
json::Value normalize_tool_schema(json::Value schema, bool top_level) {
  if (!schema.is_object()) {
    return schema;
  }
  // Only the root of a tool's parameters is completed, so an empty schema becomes
  // {"type":"object","properties":{}}. A nested schema without a type is legal and keeps its
  // meaning, which is why the recursive calls pass false.
  if (top_level && !schema.contains("type")) {
    schema["type"] = "object";
    if (!schema.contains("properties")) {
      schema["properties"] = empty_object();
    }
  }
  if (const std::string* format = text_member(schema, "format"); format && *format == "uri") {
    schema.erase("format");
  }
  if (auto properties = schema.find("properties");
      properties != schema.end() && properties->is_object()) {
    // The loop visits the property schemas and not the "properties" object itself, so a tool
    // parameter that happens to be named "format" is not mistaken for the keyword removed above.
    for (Value& property : *properties) {
      property = normalize_tool_schema(std::move(property), false);
    }
  }
  // When "items" is an array of schemas, the call returns it unchanged because it is not an
  // object.
  if (auto items = schema.find("items"); items != schema.end()) {
    *items = normalize_tool_schema(std::move(*items), false);
  }
  return schema;
}

// Looks for a family name anywhere in the text and without regard to case, so a vendor prefix does
// not matter: "Qwen/Qwen3-Coder" matches through "qwen3".
bool needs_reasoning_content(std::string_view text) {
  const std::string lowered = util::unicode_lower(text);
  for (const std::string_view family :
       {"deepseek", "mimo", "kimi", "moonshot", "glm-4", "zhipu", "qwen3"}) {
    if (lowered.find(family) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Decides whether reasoning_effort may be sent. Matching is anchored at the start of the lowered
// name: "o3-mini", "gpt-5" and "grok-4.5-x" match, while "gpt-4o" and "vendor/o3" do not. Lowering
// happens here but not for the token limit key, which tests the name as sent.
bool is_reasoning_model(std::string_view model) {
  const std::string lowered = util::unicode_lower(model);
  if (is_o_model(lowered)) {
    return true;
  }
  if (lowered.starts_with("gpt-") && lowered.size() > 4 && lowered[4] >= '5' && lowered[4] <= '9') {
    return true;
  }
  return lowered == "grok-4.5" || lowered.starts_with("grok-4.5-");
}

// Turns one Anthropic message into zero or more Chat Completions messages. Tool results become
// separate "tool" messages, and the remaining text, images and tool calls are gathered into one
// message after them. A list holding nothing that can be converted, such as thinking blocks alone,
// yields no message.
std::vector<json::Value> convert_anthropic_message(std::string_view role,
                                                   const json::Value* content,
                                                   bool echo_reasoning) {
  std::vector<Value> results;
  if (content == nullptr) {
    // A message without content is kept with a null content, so its place in the conversation is
    // not lost.
    results.push_back(Value{{"content", nullptr}, {"role", role}});
    return results;
  }
  if (!content->is_array()) {
    // A text, or a single other value, is passed on as it is.
    results.push_back(Value{{"content", *content}, {"role", role}});
    return results;
  }

  std::vector<Value> parts;
  std::vector<Value> tool_calls;
  std::vector<std::string> thinking;
  for (const Value& block : *content) {
    const std::string* kind = text_member(block, "type");
    if (kind == nullptr) {
      continue;
    }
    if (*kind == "text") {
      if (const std::string* text = text_member(block, "text")) {
        parts.push_back(text_part(*text));
      }
    } else if (*kind == "image") {
      if (auto part = image_part(block)) {
        parts.push_back(std::move(*part));
      }
    } else if (*kind == "tool_use") {
      tool_calls.push_back(tool_call_from_block(block));
    } else if (*kind == "tool_result") {
      // Results go straight into the output while text waits in parts, so they precede the user's
      // own text whatever the block order was. Chat Completions expects the tool messages directly
      // after the assistant message that made the calls; a user message in between would break
      // that pairing.
      results.push_back(tool_message_from_block(block));
    } else if (*kind == "thinking") {
      if (echo_reasoning) {
        if (const std::string* text = nonempty_text(member(block, "thinking"))) {
          thinking.push_back(*text);
        }
      }
    } else if (*kind == "redacted_thinking") {
      if (echo_reasoning) {
        // The hidden text cannot be shown, so a marker stands in its place and the reasoning still
        // records that a step happened there.
        thinking.emplace_back("[redacted thinking]");
      }
    }
  }

  // Reached with only tool results, or with nothing usable. An extra message with empty content
  // must not be added behind the tool messages.
  if (parts.empty() && tool_calls.empty()) {
    return results;
  }
  Value message = Value::object();
  message["role"] = role;
  if (parts.empty()) {
    message["content"] = nullptr;
  } else if (parts.size() == 1 && is_text_part(parts[0])) {
    // A single text is sent as a plain string, the simplest form of content. Two or more parts, or
    // a lone image, need the array form.
    message["content"] = parts[0]["text"];
  } else {
    message["content"] = Value(std::move(parts));
  }
  if (!tool_calls.empty()) {
    // The reasoning is attached only to assistant messages with tool calls. When echoing is on,
    // such a message has the field in every case: "[thinking]" fills it if no thinking text was
    // found, so the provider does not see a tool call whose reasoning is missing.
    const bool with_reasoning = echo_reasoning && role == "assistant";
    message["tool_calls"] = Value(std::move(tool_calls));
    if (with_reasoning) {
      message["reasoning_content"] = thinking.empty() ? std::string("[thinking]")
                                                      : join_lines(thinking);
    }
  }
  results.push_back(std::move(message));
  return results;
}

// Wraps an Anthropic tool in the "function" form. An empty result means that the tool is to be
// left out, which the caller does without failing the request. A missing description is sent as
// null and a missing schema as an empty object schema.
std::optional<json::Value> convert_tool_definition(const json::Value& tool) {
  const std::string* type = text_member(tool, "type");
  if (type != nullptr && *type == "BatchTool") {
    return std::nullopt;
  }
  const Value* description = member(tool, "description");
  const Value* schema = member(tool, "input_schema");
  return Value{
      {"function",
       Value{{"description", description != nullptr ? *description : Value(nullptr)},
             {"name", text_or_empty(text_member(tool, "name"))},
             {"parameters",
              normalize_tool_schema(schema != nullptr ? *schema : empty_object(), true)}}},
      {"type", "function"}};
}

// Builds a new request from the fields it knows instead of editing the body, so Anthropic fields
// with no counterpart here do not reach the provider. It fails only when the body is not an
// object; fields of an unexpected type inside it are skipped or passed through.
Result<json::Value> anthropic_to_openai_request(json::Value body, bool echo_reasoning) {
  if (!body.is_object()) {
    return make_error(std::string(kTransformError),
                      "anthropic request body must be a JSON object");
  }
  Value request = Value::object();

  const std::string* model_text = text_member(body, "model");
  const std::string model = model_text != nullptr ? *model_text : "";
  // An absent or empty model is left out of the request, and the model tests further down then see
  // an empty name, which matches no family.
  if (!model.empty()) {
    request["model"] = model;
  }

  Value messages = Value::array();
  if (const Value* system = member(body, "system")) {
    std::optional<std::string> system_text;
    if (system->is_string()) {
      // The header is stripped before the emptiness test, so a system prompt made of nothing but
      // the billing header adds no system message. In the list form the same is done for each
      // block, and the remaining texts are joined with line feeds.
      const std::string_view stripped = strip_billing_header(system->get_ref<const std::string&>());
      if (!stripped.empty()) {
        system_text = std::string(stripped);
      }
    } else if (system->is_array()) {
      std::vector<std::string> texts;
      for (const Value& block : *system) {
        if (const std::string* text = text_member(block, "text")) {
          const std::string_view stripped = strip_billing_header(*text);
          if (!stripped.empty()) {
            texts.emplace_back(stripped);
          }
        }
      }
      if (!texts.empty()) {
        system_text = join_lines(texts);
      }
    }
    if (system_text) {
      messages.push_back(Value{{"content", std::move(*system_text)}, {"role", "system"}});
    }
  }
  if (const Value* list = member(body, "messages"); list != nullptr && list->is_array()) {
    for (const Value& element : *list) {
      const std::string* role = text_member(element, "role");
      // One Anthropic message can give several entries, so they are appended one by one in the
      // order returned. A message with no role text is treated as the user's.
      for (Value& converted : convert_anthropic_message(role != nullptr ? *role : "user",
                                                        member(element, "content"),
                                                        echo_reasoning)) {
        messages.push_back(std::move(converted));
      }
    }
  }
  request["messages"] = std::move(messages);

  if (const Value* max_tokens = member(body, "max_tokens")) {
    // The key depends on the model: for "o3-mini" the limit goes out as max_completion_tokens, for
    // other names as max_tokens. The value itself is copied without a check.
    request[is_o_model(model) ? "max_completion_tokens" : "max_tokens"] = *max_tokens;
  }
  for (const std::string_view key : {"temperature", "top_p"}) {
    if (const Value* value = member(body, key)) {
      request[std::string(key)] = *value;
    }
  }
  if (const Value* stop = member(body, "stop_sequences")) {
    request["stop"] = *stop;
  }
  if (const Value* stream = member(body, "stream")) {
    request["stream"] = *stream;
  }

  if (is_reasoning_model(model)) {
    if (auto effort = reasoning_effort(body)) {
      request["reasoning_effort"] = std::move(*effort);
    }
  }

  if (const Value* tools = member(body, "tools"); tools != nullptr && tools->is_array()) {
    Value converted = Value::array();
    for (const Value& tool : *tools) {
      if (auto function_tool = convert_tool_definition(tool)) {
        converted.push_back(std::move(*function_tool));
      }
    }
    // An empty tool list, or one whose tools were all left out, is not sent at all.
    if (!converted.empty()) {
      request["tools"] = std::move(converted);
    }
  }
  if (const Value* choice = member(body, "tool_choice")) {
    request["tool_choice"] = map_tool_choice(*choice);
  }

  // Chat Completions reports no usage in a stream unless asked to. With this option the counts
  // arrive in a late chunk, which StreamTranslator needs for its message_delta. The test wants a
  // real boolean true, since the value was copied from the caller unchecked.
  if (const Value* stream = member(request, "stream");
      stream != nullptr && stream->is_boolean() && stream->get<bool>()) {
    request["stream_options"] = Value{{"include_usage", true}};
  }
  return request;
}

bool is_count_tokens_path(std::string_view forwarded_path) {
  // Matches the path itself or something below it, but not a longer name such as
  // "/v1/messages/count_tokensX". Reading the character at kPath.size() is within bounds because
  // the equal length case was accepted first.
  constexpr std::string_view kPath = "/v1/messages/count_tokens";
  return forwarded_path == kPath ||
         (forwarded_path.starts_with(kPath) && forwarded_path[kPath.size()] == '/');
}

json::Value count_tokens_unsupported_error() {
  return Value{{"error", Value{{"message", "count_tokens is not supported by openai_chat providers"},
                               {"type", "not_found_error"}}},
               {"type", "error"}};
}

// ---- Whole answer -----------------------------------------------------------------------------

json::Value convert_usage(const json::Value& usage) {
  // Cache counts are taken from the Anthropic-style names when the provider sends them, else from
  // prompt_tokens_details. An explicit 0 under the first name counts as found and stops the
  // fallback.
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
  // prompt_tokens includes the cached tokens while Anthropic counts them apart, so they are taken
  // out: 1000 prompt tokens with 600 read and 100 written leave 300 as input. Both steps stop at
  // 0, since the counts are unsigned and an inconsistent report would otherwise wrap to a huge
  // number.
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

// Converts the first choice of a finished completion; further choices are ignored. Blocks are
// added in a fixed order of thinking, text, refusal and tool use. A missing choice or message is
// an error, while absent fields inside the message just add no block.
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
  if (const std::string* reasoning = nonempty_text(member(message, "reasoning_content"))) {
    content.push_back(Value{{"thinking", *reasoning}, {"type", "thinking"}});
  }
  if (const Value* body = member(message, "content")) {
    if (const std::string* text = nonempty_text(body)) {
      // Some answers carry content as a list of parts. Refusal parts are turned into ordinary text
      // blocks, so the reader still sees them, and parts of other types add nothing because
      // part_text stays null.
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
      // Arguments come from the model as text and may be malformed or empty. Those that do not
      // parse become an empty object, so one bad call does not cost the whole answer.
      auto input = json::parse_value(arguments != nullptr ? *arguments : "{}");
      content.push_back(Value{{"id", text_or_empty(text_member(call, "id"))},
                              {"input", input.ok() ? std::move(input.value()) : empty_object()},
                              {"name", text_or_empty(text_member(function, "name"))},
                              {"type", "tool_use"}});
    }
  } else if (const Value* call = member(message, "function_call");
             call != nullptr && call->is_object()) {
    // The older function_call form holds a single call and is looked at only when tool_calls is
    // not an array. Without a name it cannot be matched to a tool, so it is dropped.
    const std::string name = text_or_empty(text_member(call, "name"));
    if (!name.empty()) {
      Value input = empty_object();
      if (const Value* arguments = member(call, "arguments")) {
        if (arguments->is_string()) {
          auto parsed = json::parse_value(arguments->get_ref<const std::string&>());
          if (parsed.ok()) {
            input = std::move(parsed.value());
          }
        } else {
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

  // Stays null when the provider gave no finish reason and no tool call was seen. A reason other
  // than the ones listed, "stop" and "content_filter" included, becomes "end_turn";
  // stop_reason_for applies the same mapping to streams, so the two must be changed together.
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

// ---- Event stream -----------------------------------------------------------------------------

namespace {

// U+FFFD, the replacement character, encoded in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the longest prefix at `pos` that a valid UTF-8 character could still start with
// (the "maximal subpart" of an ill-formed sequence), at least 1.
std::size_t utf8_subpart_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The lead byte fixes the length and, for four leads, narrows the second byte: E0 and F0 exclude
  // overlong forms, ED excludes surrogates and F4 excludes code points above U+10FFFF. For E2 82
  // 41 the result is 2, so one replacement character covers both bad bytes and the "A" after them
  // survives.
  const unsigned char b0 = byte(pos);
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) {
      low = 0xA0;
    } else if (b0 == 0xED) {
      high = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) {
      low = 0x90;
    } else if (b0 == 0xF4) {
      high = 0x8F;
    }
  } else {
    return 1;
  }
  std::size_t length = 1;
  while (length < need && pos + length < text.size()) {
    const unsigned char b = byte(pos + length);
    const unsigned char lo = length == 1 ? low : 0x80;
    const unsigned char hi = length == 1 ? high : 0xBF;
    if (b < lo || b > hi) {
      break;
    }
    ++length;
  }
  return length;
}

// Whether the subpart at `pos` is the start of a character cut off by the end of the text.
bool is_incomplete_tail(std::string_view text, std::size_t pos, std::size_t subpart) {
  // E2 82 at the very end is incomplete, since three bytes are needed and two are there, so it
  // must wait for more input. A byte such as FF can start no character and is replaced at once,
  // even in last position.
  if (pos + subpart != text.size()) {
    return false;
  }
  const auto b0 = static_cast<unsigned char>(text[pos]);
  const std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  return b0 >= 0xC2 && b0 <= 0xF4 && subpart < need;
}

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

// Finds the most readable text in an error value: the string itself, then a non-empty "message",
// and else the whole value as JSON so that no detail is lost.
std::string error_text(const Value& error) {
  if (error.is_string()) {
    return error.get<std::string>();
  }
  if (const std::string* message = nonempty_text(member(error, "message"))) {
    return *message;
  }
  return json::write_compact(error);
}

}  // namespace

// Hands out finished events in the order they were made. An empty result means that more input is
// needed or the stream is over. Events queued before a failure or finish() can still be taken
// afterwards.
std::optional<std::string> StreamTranslator::pop_event() {
  if (queue_.empty()) {
    return std::nullopt;
  }
  std::string event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

// Accepts pieces cut at arbitrary points, even inside a character or a separator. What cannot be
// handled yet stays in carry_ or text_buffer_ for the next call.
void StreamTranslator::feed(std::string_view bytes) {
  if (ended_) {
    return;
  }
  decode_into_buffer(bytes);
  while (!ended_) {
    const auto event = next_event();
    if (!event) {
      break;
    }
    handle_event(*event);
  }
  // Handled text is erased once after the loop and not per event, because the views from
  // next_event() point into text_buffer_, and because repeated erasing would move the remaining
  // bytes again for each event. scanned_ is moved back by the same amount to keep naming the same
  // place.
  if (consumed_ > 0) {
    text_buffer_.erase(0, consumed_);
    scanned_ -= std::min(scanned_, consumed_);
    consumed_ = 0;
  }
  // The check runs on what is left after the complete events are gone, so a large piece holding
  // many small events passes. It bounds the memory a provider can take by never sending a
  // separator.
  if (!ended_ && text_buffer_.size() > kMaxEventBytes) {
    fail("upstream stream error: event larger than 16 MiB without a separator");
  }
}

void StreamTranslator::decode_into_buffer(std::string_view bytes) {
  std::string_view input = bytes;
  std::string joined;
  // The bytes held back last time go in front of the new ones. joined must live as long as input,
  // which is a view into it.
  if (!carry_.empty()) {
    joined = std::move(carry_);
    carry_.clear();
    joined.append(bytes);
    input = joined;
  }
  std::size_t pos = 0;
  std::size_t valid_from = 0;
  while (pos < input.size()) {
    // Most provider text is ASCII: skip it eight bytes at a time.
    while (pos + 8 <= input.size()) {
      std::uint64_t word;
      std::memcpy(&word, input.data() + pos, sizeof word);
      // The mask picks the top bit of each of the eight bytes, so a zero result means all are
      // ASCII. Byte order does not matter for this test, and the memcpy avoids an unaligned read.
      if ((word & 0x8080808080808080ull) != 0) {
        break;
      }
      pos += 8;
    }
    if (pos >= input.size()) {
      break;
    }
    const auto c = static_cast<unsigned char>(input[pos]);
    if (c < 0x80) {
      ++pos;
      continue;
    }
    if (const auto decoded = util::decode_utf8(input, pos)) {
      pos += decoded->length;
      continue;
    }
    // Valid text is copied in runs: the bytes from valid_from up to the bad position go out before
    // the bad sequence is dealt with.
    text_buffer_.append(input.substr(valid_from, pos - valid_from));
    const std::size_t subpart = utf8_subpart_length(input, pos);
    if (is_incomplete_tail(input, pos, subpart)) {
      // At most three bytes are held back, as the sequence is shorter than the four a character
      // can take. The valid text before them is already in text_buffer_, so returning here loses
      // nothing.
      carry_.assign(input.substr(pos));
      return;
    }
    text_buffer_.append(kReplacement);
    pos += subpart;
    valid_from = pos;
  }
  text_buffer_.append(input.substr(valid_from));
}

std::optional<std::string_view> StreamTranslator::next_event() {
  const std::string_view buffer(text_buffer_);
  // No separator starts before scanned_; one may straddle the end of what was searched before.
  const std::size_t lf_from = std::max(consumed_, scanned_ > 1 ? scanned_ - 1 : 0);
  // Searching resumes a little before the old end: a buffer that ended in "\r\n\r" and now
  // receives "\n" has its separator starting three bytes back. The lower bound consumed_ keeps the
  // search out of events already returned.
  const std::size_t crlf_from = std::max(consumed_, scanned_ > 3 ? scanned_ - 3 : 0);
  std::size_t at = buffer.find("\n\n", lf_from);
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
  // Nothing is erased here; consumed_ only steps past the separator. The returned view stays valid
  // until feed() trims the buffer.
  consumed_ = at + separator;
  scanned_ = consumed_;
  return event;
}

// Looks for "data:" lines and skips the others, such as "event:" lines and comments. Each data
// line is handled as a payload of its own and not joined with its neighbours. The loop also ends
// as soon as a payload fails the stream.
void StreamTranslator::handle_event(std::string_view event) {
  std::size_t start = 0;
  while (start <= event.size() && !ended_) {
    std::size_t end = event.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) {
      end = event.size();
    }
    std::string_view line = event.substr(start, end - start);
    // With CRLF line ends the "\r" belongs to the line break. The last line has none to remove,
    // because the separator cut off by next_event() already took it.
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
  if (util::trim(payload) == "[DONE]") {
    handle_done();
    return;
  }
  auto chunk = json::parse_value(payload);
  // A payload that is not JSON is skipped and the stream goes on.
  if (!chunk.ok()) {
    return;
  }
  // Providers can report a failure inside a stream that began with a success status. A null
  // "error" member is no failure, so such a chunk is handled as usual.
  if (const Value* error = member(chunk.value(), "error"); error != nullptr && !error->is_null()) {
    fail("upstream stream error: " + error_text(*error));
    return;
  }
  handle_chunk(chunk.value());
}

// Ends the message at the provider's "[DONE]": open blocks first, then the held message_delta,
// then message_stop. If no message was ever started nothing is sent, but stopped_ is set either
// way so that later payloads and finish() add nothing.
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

// Called when the provider's body is over. After a normal "[DONE]" there is nothing left to do;
// otherwise the message is closed here so that the client is not left with an open one. Further
// calls have no effect.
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
  // The body ended without a finish reason. The client still gets a message_delta, with a null
  // stop_reason and the last usage seen, or zeros if there was none.
  if (!finish_seen_) {
    std::optional<Value> usage = std::move(latest_usage_);
    latest_usage_.reset();
    emit_message_delta(std::nullopt, usage);
  }
  emit_sse_event("message_stop", Value{{"type", "message_stop"}});
}

// Sends a single error event and ends the translation. Setting both flags first makes the loops in
// feed() and handle_event() stop and keeps finish() from adding a message_stop after the error.
void StreamTranslator::fail(std::string_view message) {
  if (ended_) {
    return;
  }
  ended_ = true;
  stopped_ = true;
  emit_sse_event("error", Value{{"error", Value{{"message", message}, {"type", "stream_error"}}},
                                {"type", "error"}});
}

void StreamTranslator::handle_chunk(const json::Value& chunk) {
  // The id and model are taken from the first chunk that has them, even one without choices, since
  // message_start needs them and goes out only once.
  if (!message_id_) {
    if (const std::string* id = text_member(chunk, "id")) {
      message_id_ = *id;
    }
  }
  if (!model_) {
    if (const std::string* model = text_member(chunk, "model")) {
      model_ = *model;
    }
  }
  std::optional<Value> chunk_usage;
  if (const Value* usage = member(chunk, "usage"); usage != nullptr && usage->is_object()) {
    chunk_usage = convert_usage(*usage);
    latest_usage_ = chunk_usage;
    // With include_usage the counts usually arrive after the finish reason, in a chunk whose
    // choices are empty. The message_delta has been held back for this, so its usage is updated
    // before the return below.
    if (pending_stop_) {
      pending_stop_->usage = chunk_usage;
    }
  }
  const Value* choice = pointer(&chunk, {"choices", "0"});
  if (choice == nullptr) {
    return;
  }

  if (!message_started_) {
    message_started_ = true;
    Value usage = zero_usage();
    if (chunk_usage) {
      for (const auto& [key, count] : chunk_usage->items()) {
        // The output count stays 0 in message_start, because nothing has been delivered yet; the
        // real figure follows in message_delta.
        if (key != "output_tokens") {
          usage[key] = count;
        }
      }
    }
    // "content" starts the message's block list; consumers such as the Anthropic SDK append
    // each started block to it and fail on a message without one.
    emit_sse_event("message_start",
                   Value{{"message", Value{{"content", Value::array()},
                                           {"id", message_id_.value_or("")},
                                           {"model", model_.value_or("")},
                                           {"role", "assistant"},
                                           {"type", "message"},
                                           {"usage", std::move(usage)}}},
                         {"type", "message_start"}});
  }

  const Value* delta = member(choice, "delta");
  const Value* reasoning = member(delta, "reasoning");
  if (reasoning == nullptr) {
    reasoning = member(delta, "reasoning_content");
  }
  if (const std::string* thinking = nonempty_text(reasoning)) {
    ensure_block(BlockKind::kThinking);
    emit_delta(open_block_->index, "thinking_delta", "thinking", *thinking);
  }
  if (const std::string* text = nonempty_text(member(delta, "content"))) {
    ensure_block(BlockKind::kText);
    emit_delta(open_block_->index, "text_delta", "text", *text);
  }
  if (const Value* calls = member(delta, "tool_calls");
      calls != nullptr && calls->is_array() && !calls->empty()) {
    // The text or thinking block must be stopped before tool blocks start. Tool blocks themselves
    // stay open until the finish, because the pieces of parallel calls can arrive interleaved.
    stop_block();
    for (const Value& element : *calls) {
      handle_tool_call(element);
    }
  }
  if (const Value* reason = member(choice, "finish_reason"); reason != nullptr && !reason->is_null()) {
    handle_finish_reason(*reason);
  }
}

void StreamTranslator::handle_tool_call(const json::Value& element) {
  // Chunks of one call are matched by their index; a missing one counts as 0, which suits a
  // provider that sends a single call. A block index is reserved at the first piece, even if the
  // block cannot start yet.
  const std::uint64_t index = as_count(member(element, "index")).value_or(0);
  auto [it, created] = tools_.try_emplace(index);
  ToolCallAccumulator& tool = it->second;
  if (created) {
    tool.block_index = next_block_index_++;
  }
  if (const std::string* id = nonempty_text(member(element, "id"))) {
    tool.id = *id;
  }
  const Value* function = member(element, "function");
  if (const std::string* name = nonempty_text(member(function, "name"))) {
    tool.name = *name;
  }
  bool starts_here = false;
  std::string buffered;
  // content_block_start must carry the id and the name, so the block waits for both. If arguments
  // "{\"a\"" come before the name, they are stored; once the name arrives the block starts, the
  // stored part is sent, and then the fragment of the current chunk, which keeps the JSON text in
  // order.
  if (!tool.started && !tool.id.empty() && !tool.name.empty()) {
    tool.started = true;
    starts_here = true;
    buffered = std::move(tool.arguments);
    tool.arguments.clear();
  }
  const std::string* fragment = text_member(function, "arguments");
  if (fragment != nullptr && !tool.started) {
    tool.arguments += *fragment;
    fragment = nullptr;
  }
  if (starts_here) {
    emit_sse_event("content_block_start",
                   Value{{"content_block",
                          Value{{"id", tool.id}, {"name", tool.name}, {"type", "tool_use"}}},
                         {"index", wire_index_for_start(tool.block_index)},
                         {"type", "content_block_start"}});
    open_tool_blocks_.push_back(tool.block_index);
  }
  // A block stopped at the finish takes no more input.
  if (tool.closed) {
    return;
  }
  if (!buffered.empty()) {
    send_input_json(tool.block_index, buffered);
  }
  if (fragment != nullptr) {
    send_input_json(tool.block_index, *fragment);
  }
}

void StreamTranslator::handle_finish_reason(const json::Value& reason) {
  std::optional<Value> usage = latest_usage_;
  // A repeated finish reason does not replace the first one. It may still bring newer usage, which
  // is passed to the stop being held.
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
  // Marking the started calls closed makes handle_tool_call drop fragments that arrive after the
  // finish; their blocks are stopped just below, and a delta for a stopped block would be invalid.
  for (auto& [index, tool] : tools_) {
    (void)index;
    if (tool.started) {
      tool.closed = true;
    }
  }
  close_open_blocks();
  // The stop is stored and not sent, because the final usage may still be on its way.
  // handle_done() or finish() sends it.
  pending_stop_ = PendingStop{stop_reason_for(reason), std::move(usage)};
}

// Keeps at most one text or thinking block open. Two text pieces in a row share a block, while a
// change from thinking to text stops the first block and starts another under a new index.
void StreamTranslator::ensure_block(BlockKind kind) {
  if (open_block_ && open_block_->kind == kind) {
    return;
  }
  stop_block();
  const std::uint32_t index = next_block_index_++;
  const Value block = kind == BlockKind::kText ? Value{{"text", ""}, {"type", "text"}}
                                               : Value{{"thinking", ""}, {"type", "thinking"}};
  emit_sse_event("content_block_start", Value{{"content_block", block},
                                              {"index", wire_index_for_start(index)},
                                              {"type", "content_block_start"}});
  open_block_ = OpenBlock{index, kind};
}

void StreamTranslator::stop_block() {
  if (!open_block_) {
    return;
  }
  const std::uint32_t index = open_block_->index;
  open_block_.reset();
  emit_sse_event("content_block_stop",
                 Value{{"index", wire_index(index)}, {"type", "content_block_stop"}});
}

// Stops the open text or thinking block, then every open tool block in ascending index order.
void StreamTranslator::close_open_blocks() {
  stop_block();
  // The list is taken over and cleared first, so a later call finds nothing and cannot send a
  // second stop for the same block.
  std::vector<std::uint32_t> blocks = std::move(open_tool_blocks_);
  open_tool_blocks_.clear();
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  for (const std::uint32_t index : blocks) {
    emit_sse_event("content_block_stop",
                 Value{{"index", wire_index(index)}, {"type", "content_block_stop"}});
  }
}

// Block indexes go out in the order the blocks start, counting from 0 without gaps: consumers
// (the Anthropic SDK among them) place each started block at the next position of the message's
// content and apply deltas by index, so a reserved index that no block uses, or tool calls started
// out of reservation order, would send input to the wrong block.
std::uint32_t StreamTranslator::wire_index_for_start(std::uint32_t block_index) {
  // Example: a text block holds index 0, call A reserves 1 but lacks its name, and call B reserves
  // 2 and starts first. B goes out as 1 and A, once started, as 2. This must be called exactly
  // once per block, at its start, since it advances the counter.
  const std::uint32_t wire = next_wire_index_++;
  wire_indexes_[block_index] = wire;
  return wire;
}

std::uint32_t StreamTranslator::wire_index(std::uint32_t block_index) const {
  const auto it = wire_indexes_.find(block_index);
  return it != wire_indexes_.end() ? it->second : block_index;
}

void StreamTranslator::send_input_json(std::uint32_t index, std::string_view fragment) {
  emit_delta(index, "input_json_delta", "partial_json", fragment);
}

// The deltas are the bulk of a stream; their fixed frame is written around the escaped text
// instead of building a value per event.
void StreamTranslator::emit_delta(std::uint32_t index, std::string_view delta_type,
                                  std::string_view field, std::string_view text) {
  // The field and delta type are inserted without escaping, so they must be plain names, as the
  // callers' literals are; the text is escaped by write_compact. "Hi" in block 0 gives
  // {"delta":{"text":"Hi","type":"text_delta"},"index":0,"type":"content_block_delta"}.
  std::string data = "{\"delta\":{\"";
  data += field;
  data += "\":";
  data += json::write_compact(Value(text));
  data += ",\"type\":\"";
  data += delta_type;
  data += "\"},\"index\":";
  data += std::to_string(wire_index(index));
  data += ",\"type\":\"content_block_delta\"}";
  emit_raw("content_block_delta", data);
}

void StreamTranslator::emit_message_delta(const std::optional<std::string>& stop_reason,
                                          const std::optional<json::Value>& usage) {
  emit_sse_event("message_delta",
                 Value{{"delta", Value{{"stop_reason", stop_reason ? Value(*stop_reason)
                                                                   : Value(nullptr)},
                                       {"stop_sequence", nullptr}}},
                       {"type", "message_delta"},
                       {"usage", usage ? *usage : zero_usage()}});
}

void StreamTranslator::emit_sse_event(std::string_view name, const json::Value& data) {
  emit_raw(name, json::write_compact(data));
}

void StreamTranslator::emit_raw(std::string_view name, std::string_view data) {
  std::string event;
  // The 16 extra bytes are the fixed frame: 7 for "event: ", 7 for the line feed with "data: ",
  // and 2 for the closing blank line. The data has to be a single line, because a line feed inside
  // it would break the event apart; compact JSON meets this.
  event.reserve(name.size() + data.size() + 16);
  event += "event: ";
  event += name;
  event += "\ndata: ";
  event += data;
  event += "\n\n";
  queue_.push_back(std::move(event));
}

}  // namespace quilltap::services::model_transform
