#pragma once

// The answer body of a translated streaming request: the provider's Chat Completions event stream
// in, Anthropic Messages events out, one event per body chunk.
//
// The forwarding path wraps the provider's streamed answer body in an UpstreamBody, moves it into
// an SseTranslateStream, and serves that as a chunked "text/event-stream" body: it co_awaits
// next_chunk() and writes (and flushes) each chunk until next_chunk() yields nothing. Destroying
// the SseTranslateStream (the answer is complete or the agent went away) destroys the
// UpstreamBody, which must then drop the provider's connection; no read happens after that.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "services/model_transform.hpp"

namespace quilltap::services::model_transform {

// One item of the provider's answer body.
struct UpstreamItem {
  enum class Kind { kBytes, kError, kEnd };
  Kind kind = Kind::kEnd;
  // The bytes of a kBytes item; the HTTP client's description of a kError item.
  std::string data;
};

// The provider's answer body, read item by item.
class UpstreamBody {
 public:
  virtual ~UpstreamBody() = default;
  // Waits for the next item. Not called again after a kError or kEnd item.
  virtual boost::asio::awaitable<UpstreamItem> next() = 0;
};

class SseTranslateStream {
 public:
  explicit SseTranslateStream(std::unique_ptr<UpstreamBody> upstream);

  // The next body chunk (exactly one event text), waiting for the provider while no event is
  // complete; nothing once the stream has ended and every event went out. A read error ends the
  // stream with an "error" event whose message is "upstream stream error: " + the error text.
  // Never fails. One caller at a time.
  boost::asio::awaitable<std::optional<std::string>> next_chunk();

 private:
  std::unique_ptr<UpstreamBody> upstream_;
  StreamTranslator translator_;
};

}  // namespace quilltap::services::model_transform
