/*
 * Rewrites an agent's request body into a Chat Completions request and, separately, removes
 * unsigned thinking blocks from a body that stays in the Anthropic format.
 * anthropic_to_openai_request() builds a new object from the members it reads, so any other member
 * is not passed on. The system text goes first, each message becomes zero or more Chat messages
 * through convert_anthropic_message(), and tools pass through convert_tool_definition() and
 * normalize_tool_schema(). drop_unsigned_thinking() instead edits its argument in place, while
 * may_hold_unsigned_thinking() scans the raw text and needs no parsed body. No state is kept
 * between calls.
 */
#include "proxy/request_translation.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "proxy/answer_translation.hpp"
#include "proxy/translation_values.hpp"
#include "util/unicode_case.hpp"

namespace quilltap::proxy {

using namespace detail;

namespace {

// ---- Request helpers --------------------------------------------------------------------------

Value text_part(const std::string& text) { return Value{{"text", text}, {"type", "text"}}; }

bool is_text_part(const Value& part) {
  const std::string* type = text_member(part, "type");
  return type != nullptr && *type == "text";
}

// Only inline base64 images are carried over, as a data URL: media type "image/png" with data
// "AAAA" gives "data:image/png;base64,AAAA". Any other source gives nothing, and the caller then
// leaves the block out.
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

// Chat Completions wants the arguments as JSON text, not as an object, so the input {"n":1} is
// sent as a string holding those seven characters. A missing input becomes "{}", which still
// parses as an object.
Value tool_call_from_block(const Value& block) {
  const Value* input = member(block, "input");
  std::string arguments = input != nullptr ? json::write_compact(*input) : "{}";
  return Value{{"function", Value{{"arguments", std::move(arguments)},
                                  {"name", text_or_empty(text_member(block, "name"))}}},
               {"id", text_or_empty(text_member(block, "id"))},
               {"type", "function"}};
}

// The "tool_use_id" must reach "tool_call_id" unchanged, because it pairs the result with the "id"
// that tool_call_from_block() wrote. Content that is not a plain text, such as a list of blocks,
// is sent as its compact JSON text.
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

// Line feeds go only between the texts, so "a" and "b" give "a\nb" and a single text comes back
// unchanged.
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

// An "effort" text in "output_config" wins over "thinking": an unknown value there yields nothing
// and "thinking" is not consulted.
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
    if (!budget) {
      return "high";
    }
    // A budget of 3999 gives "low", 4000 to 15999 gives "medium", and 16000 or more gives "high".
    // An "enabled" block without a usable budget has already been answered with "high".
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

// A choice this function does not recognise, whether by shape or by type, is passed on unchanged,
// so the provider decides about it. The plain text "any" and the object form of it both become
// "required".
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
  // Forcing one tool needs the nested function form: type "tool" with name "grep" becomes type
  // "function" with a function object named "grep".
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
  constexpr std::string_view kPrefix = "x-anthropic-billing-header:";
  if (!text.starts_with(kPrefix)) {
    return text;
  }
  // Without a line feed the header is the whole text, so nothing is left. Otherwise the run of
  // line breaks after it goes too: the header line followed by "\n\nHello" gives "Hello". The
  // result is a view into the argument and must not outlive it.
  const std::size_t line_feed = text.find('\n');
  if (line_feed == std::string_view::npos) {
    return {};
  }
  std::size_t start = line_feed + 1;
  while (start < text.size() && (text[start] == '\r' || text[start] == '\n')) {
    ++start;
  }
  return text.substr(start);
}

// Works on its own copy and calls itself for each property and for "items", with top_level false,
// so nested schemas never gain a "type". Schemas under other keywords are not visited.
json::Value normalize_tool_schema(json::Value schema, bool top_level) {
  if (!schema.is_object()) {
    return schema;
  }
  // Properties are added only together with the type: a top-level schema that already says
  // "object" but has no "properties" stays that way.
  if (top_level && !schema.contains("type")) {
    schema["type"] = "object";
    if (!schema.contains("properties")) {
      schema["properties"] = empty_object();
    }
  }
  if (const std::string* format = text_member(schema, "format"); format && *format == "uri") {
    schema.erase("format");
  }
  // Each value is moved out, rewritten and assigned back under the same key, so the set of keys
  // does not change during the loop. An "items" that is a list is not an object and comes back as
  // it was.
  if (auto properties = schema.find("properties");
      properties != schema.end() && properties->is_object()) {
    for (Value& property : *properties) {
      property = normalize_tool_schema(std::move(property), false);
    }
  }
  if (auto items = schema.find("items"); items != schema.end()) {
    *items = normalize_tool_schema(std::move(*items), false);
  }
  return schema;
}

// The family name may stand anywhere in the text, so a prefix before a model name or the rest of a
// URL does not prevent a match.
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

bool is_reasoning_model(std::string_view model) {
  const std::string lowered = util::unicode_lower(model);
  if (is_o_model(lowered)) {
    return true;
  }
  // Only the character right after "gpt-" is tested: "gpt-5.1" passes, while "gpt-4.1" and
  // "gpt-10" do not. The size check keeps a bare "gpt-" from being indexed past its end.
  if (lowered.starts_with("gpt-") && lowered.size() > 4 && lowered[4] >= '5' && lowered[4] <= '9') {
    return true;
  }
  // The dash is required so that a longer number such as "grok-4.50" does not match.
  return lowered == "grok-4.5" || lowered.starts_with("grok-4.5-");
}

// Tool results go into the list as they are met, while texts, images and tool calls are gathered
// into one message appended at the end. That puts the "tool" messages first even when a text block
// precedes them. Blocks of an unknown type, or without one, are skipped.
std::vector<json::Value> convert_anthropic_message(std::string_view role,
                                                   const json::Value* content,
                                                   bool echo_reasoning) {
  std::vector<Value> results;
  if (content == nullptr) {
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
      results.push_back(tool_message_from_block(block));
    } else if (*kind == "thinking") {
      if (echo_reasoning) {
        if (const std::string* text = nonempty_text(member(block, "thinking"))) {
          thinking.push_back(*text);
        }
      }
    } else if (*kind == "redacted_thinking") {
      // The hidden content cannot be echoed, so a fixed marker keeps its place among the thinking
      // texts.
      if (echo_reasoning) {
        thinking.emplace_back("[redacted thinking]");
      }
    }
  }

  // Nothing but tool results, thinking or skipped blocks remains, so no message of this role is
  // added. A message of thinking alone therefore vanishes, and an empty content list gives an
  // empty result.
  if (parts.empty() && tool_calls.empty()) {
    return results;
  }
  Value message = Value::object();
  message["role"] = role;
  // Three shapes are possible: null when there are only tool calls, a plain string for a single
  // text, and otherwise the list of parts. Two text blocks stay two parts and are not joined.
  if (parts.empty()) {
    message["content"] = nullptr;
  } else if (parts.size() == 1 && is_text_part(parts[0])) {
    message["content"] = parts[0]["text"];
  } else {
    message["content"] = Value(std::move(parts));
  }
  // Thinking is sent back only beside tool calls of an assistant message; in any other message the
  // gathered texts are dropped. When echoing is on but no thinking was found, "[thinking]" fills
  // the field so that it is never absent or empty.
  if (!tool_calls.empty()) {
    const bool with_reasoning = echo_reasoning && role == "assistant";
    message["tool_calls"] = Value(std::move(tool_calls));
    if (with_reasoning) {
      message["reasoning_content"] =
          thinking.empty() ? std::string("[thinking]") : join_lines(thinking);
    }
  }
  results.push_back(std::move(message));
  return results;
}

// Missing members still give a complete definition: a null description, an empty name, and the
// schema that normalize_tool_schema() makes from an empty object, which is type "object" with
// empty "properties".
std::optional<json::Value> convert_tool_definition(const json::Value& tool) {
  const std::string* type = text_member(tool, "type");
  if (type != nullptr && *type == "BatchTool") {
    return std::nullopt;
  }
  const Value* description = member(tool, "description");
  const Value* schema = member(tool, "input_schema");
  return Value{
      {"function", Value{{"description", description != nullptr ? *description : Value(nullptr)},
                         {"name", text_or_empty(text_member(tool, "name"))},
                         {"parameters", normalize_tool_schema(
                                            schema != nullptr ? *schema : empty_object(), true)}}},
      {"type", "function"}};
}

Result<json::Value> anthropic_to_openai_request(json::Value body, bool echo_reasoning) {
  if (!body.is_object()) {
    return make_error(std::string(kTransformError), "anthropic request body must be a JSON object");
  }
  Value request = Value::object();

  const std::string* model_text = text_member(body, "model");
  const std::string model = model_text != nullptr ? *model_text : "";
  if (!model.empty()) {
    request["model"] = model;
  }

  Value messages = Value::array();
  if (const Value* system = member(body, "system")) {
    std::optional<std::string> system_text;
    if (system->is_string()) {
      // The billing line is stripped from each system text, and a text left empty is skipped. If
      // none remains, no system message is added at all. Several blocks become one message, joined
      // by line feeds.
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
  // An element without a role counts as "user". Converted messages are appended in order, so the
  // conversation keeps its sequence even where one element yields several.
  if (const Value* list = member(body, "messages"); list != nullptr && list->is_array()) {
    for (const Value& element : *list) {
      const std::string* role = text_member(element, "role");
      for (Value& converted : convert_anthropic_message(
               role != nullptr ? *role : "user", member(element, "content"), echo_reasoning)) {
        messages.push_back(std::move(converted));
      }
    }
  }
  request["messages"] = std::move(messages);

  // Only the key depends on the model: a limit of 1000 for "o3-mini" is sent as
  // "max_completion_tokens" 1000. The value itself is copied without a check.
  if (const Value* max_tokens = member(body, "max_tokens")) {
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

  // Other models get no "reasoning_effort", even when the body asks for thinking.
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
    // When every tool was left out, or the list was empty to begin with, "tools" is omitted rather
    // than sent as an empty list.
    if (!converted.empty()) {
      request["tools"] = std::move(converted);
    }
  }
  if (const Value* choice = member(body, "tool_choice")) {
    request["tool_choice"] = map_tool_choice(*choice);
  }

  // Looks at the new request, so it must come after "stream" was copied. Only a real boolean true
  // counts. A Chat Completions stream reports token usage only when this option asks for it.
  if (const Value* stream = member(request, "stream");
      stream != nullptr && stream->is_boolean() && stream->get<bool>()) {
    request["stream_options"] = Value{{"include_usage", true}};
  }
  return request;
}

bool is_count_tokens_path(std::string_view forwarded_path) {
  constexpr std::string_view kPath = "/v1/messages/count_tokens";
  // The exact match is tested first, so a path that reaches the second test is longer than kPath
  // and the index is in range. The slash keeps a longer name such as "/v1/messages/count_tokens_x"
  // from matching.
  return forwarded_path == kPath ||
         (forwarded_path.starts_with(kPath) && forwarded_path[kPath.size()] == '/');
}

json::Value count_tokens_unsupported_error() {
  return Value{
      {"error", Value{{"message", "count_tokens is not supported by openai_chat providers"},
                      {"type", "not_found_error"}}},
      {"type", "error"}};
}

bool may_hold_unsigned_thinking(std::string_view body) {
  constexpr std::string_view kName = "\"signature\"";
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // Each search resumes one character past the last hit, so every "continue" moves forward and the
  // loop ends.
  for (std::size_t at = body.find(kName); at != std::string_view::npos;
       at = body.find(kName, at + 1)) {
    std::size_t i = at + kName.size();
    while (i < body.size() && space(body[i])) {
      ++i;
    }
    if (i >= body.size() || body[i] != ':') {
      continue;
    }
    ++i;
    while (i < body.size() && space(body[i])) {
      ++i;
    }
    // True for "signature" : "" with any JSON whitespace around the colon, and not for
    // "signature":"abc". It is only a hint, since the member may belong to something other than a
    // thinking block. Here i is at most body.size(), so substr() does not throw.
    if (body.substr(i, 2) == "\"\"") {
      return true;
    }
  }
  return false;
}

namespace {

bool is_thinking_block(const json::Value& block) {
  const std::string* type = detail::text_member(block, "type");
  return type != nullptr && (*type == "thinking" || *type == "redacted_thinking");
}

// A "redacted_thinking" block is never unsigned by this test, so it is kept, and
// is_thinking_block() still counts it as thinking.
bool is_unsigned_thinking(const json::Value& block) {
  const std::string* type = detail::text_member(block, "type");
  if (type == nullptr || *type != "thinking") {
    return false;
  }
  const std::string* signature = detail::text_member(block, "signature");
  return signature == nullptr || signature->empty();
}

}  // namespace

bool drop_unsigned_thinking(json::Value& request) {
  if (!request.is_object()) {
    return false;
  }
  const auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array()) {
    return false;
  }
  // Each assistant message overwrites last_assistant_lost_thinking, so after the loop it describes
  // the last one only.
  bool changed = false;
  bool last_assistant_lost_thinking = false;
  // Messages are moved out into this list, so it has to be written back even when no block was
  // dropped.
  json::Value kept = json::Value::array();
  for (json::Value& message : *messages) {
    const std::string* role = detail::text_member(message, "role");
    const bool assistant = role != nullptr && *role == "assistant";
    const auto content = message.is_object() ? message.find("content") : message.end();
    if (content == message.end() || !content->is_array()) {
      // Content that is not a list holds no blocks to lose, so an earlier assistant message's loss
      // no longer matters.
      if (assistant) {
        last_assistant_lost_thinking = false;
      }
      kept.push_back(std::move(message));
      continue;
    }
    const auto dropped =
        std::erase_if(content->get_ref<json::Value::array_t&>(),
                      [](const json::Value& b) { return is_unsigned_thinking(b); });
    changed = changed || dropped > 0;
    // Set before the empty-content check below, so a last assistant message that is removed
    // entirely still counts as having lost its thinking. One that keeps a signed or redacted block
    // does not.
    if (assistant) {
      last_assistant_lost_thinking =
          dropped > 0 && std::none_of(content->begin(), content->end(),
                                      [](const json::Value& b) { return is_thinking_block(b); });
    }
    // Only a message emptied here is removed; one that arrived with an empty list is kept.
    if (dropped > 0 && content->empty()) {
      continue;  // nothing left to send
    }
    kept.push_back(std::move(message));
  }
  *messages = std::move(kept);
  if (!changed) {
    return false;
  }
  const json::Value* thinking = detail::member(request, "thinking");
  const std::string* mode = detail::text_member(thinking, "type");
  // Any mode other than "disabled" counts as asking for thinking, "adaptive" included. Without a
  // "thinking" type there is nothing to take out. The mode text lives inside the request, so it is
  // read before the erase.
  if (last_assistant_lost_thinking && mode != nullptr && *mode != "disabled") {
    request.erase("thinking");
  }
  return true;
}

}  // namespace quilltap::proxy
