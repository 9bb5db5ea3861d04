#pragma once

// Anthropic Messages request -> Chat Completions request, and the clean-up of an Anthropic request
// before it goes to an Anthropic provider. Pure.

#include <optional>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "util/result.hpp"

namespace quilltap::proxy {

// ---- Request: Anthropic Messages -> Chat Completions -------------------------------------------

// Builds the Chat Completions request for an Anthropic Messages request body. The only failure is
// a body that is not an object: "anthropic request body must be a JSON object". `echo_reasoning`
// sends earlier thinking back as "reasoning_content" on assistant messages with tool calls.
Result<json::Value> anthropic_to_openai_request(json::Value body, bool echo_reasoning);

// The Chat messages for one Anthropic message (`content` null = the message had no "content").
// Tool results come first as "tool" messages; the list may be empty.
std::vector<json::Value> convert_anthropic_message(std::string_view role,
                                                   const json::Value* content, bool echo_reasoning);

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

// ---- Request: Anthropic Messages -> Anthropic provider ----------------------------------------

// Whether the body text may hold a thinking block without a signature (a "signature" member
// whose value is ""): false means it holds none. Reads the text, builds nothing.
bool may_hold_unsigned_thinking(std::string_view body);

// Drops the thinking blocks whose signature is missing or empty (made by translation; an
// Anthropic provider refuses them), and messages left with no content. When that leaves the last
// assistant message without a thinking block while the request enables thinking, the request's
// "thinking" goes too. Signed blocks stay as they are. Returns whether anything changed.
bool drop_unsigned_thinking(json::Value& request);

// True for the token-count route ("/v1/messages/count_tokens"), which a Chat Completions
// provider cannot answer without billing a completion.
bool is_count_tokens_path(std::string_view forwarded_path);

// The Anthropic-style error body answered with status 404 for that route.
json::Value count_tokens_unsupported_error();

}  // namespace quilltap::proxy
