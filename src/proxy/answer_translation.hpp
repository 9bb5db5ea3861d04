#pragma once

// Whole Chat Completions answer -> Anthropic Messages answer. Pure.

#include "json/value.hpp"
#include "util/result.hpp"

namespace quilltap::proxy {

// ---- Whole answer: Chat Completions -> Anthropic Messages --------------------------------------

// The Anthropic message for a complete chat completion. Fails with "openai response has no
// choices" or "openai choice has no message"; anything else malformed falls back to defaults.
Result<json::Value> openai_to_anthropic_response(const json::Value& completion);

// The Anthropic usage object for an OpenAI usage object ("input_tokens", "output_tokens", and the
// cache counts when above 0). A non-object gives zeros.
json::Value convert_usage(const json::Value& usage);

}  // namespace quilltap::proxy
