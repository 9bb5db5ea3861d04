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

#include "proxy/answer_translation.hpp"
#include "proxy/request_translation.hpp"
#include "proxy/stream_translation.hpp"
#include "proxy/translation_values.hpp"
