#pragma once

// The answer body of a translated streaming request: the provider's Chat Completions event stream
// in, Anthropic Messages events out, one event per body chunk.
//
// The forwarding path wraps the provider's streamed answer body in an UpstreamBody, moves it into
// an SseTranslateStream and sets that as the http::Response stream of a "text/event-stream"
// answer; the connection writes and flushes each chunk that next() yields. When the agent goes
// away (on_disconnect) or the stream ends, the SseTranslateStream destroys the UpstreamBody, which
// must then drop the provider's connection; no read happens after that.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "http/content_decoding.hpp"
#include "http/message.hpp"
#include "proxy/model_transform.hpp"

namespace quilltap::proxy {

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
  // The item next() would give, when it is at hand without waiting; nothing otherwise. Not
  // called again after a kError or kEnd item.
  virtual std::optional<UpstreamItem> take_ready() { return std::nullopt; }
  // Drops the transfer; a pending next() then completes (with an error or the end). Called on
  // the reader's thread.
  virtual void cancel() {}
};

// An UpstreamBody over the outbound client's answer body. Destroying it cancels the transfer, so
// the provider's connection is closed rather than reused.
class ClientUpstreamBody : public UpstreamBody {
 public:
  explicit ClientUpstreamBody(std::shared_ptr<http::ClientBody> body);
  ~ClientUpstreamBody() override;
  ClientUpstreamBody(const ClientUpstreamBody&) = delete;
  ClientUpstreamBody& operator=(const ClientUpstreamBody&) = delete;

  boost::asio::awaitable<UpstreamItem> next() override;
  std::optional<UpstreamItem> take_ready() override;
  void cancel() override;

 private:
  std::shared_ptr<http::ClientBody> body_;
};

// The provider's body with its content-encoding undone: a corrupt or truncated body becomes a
// kError item with the decoder's description.
class DecodedUpstreamBody : public UpstreamBody {
 public:
  DecodedUpstreamBody(std::unique_ptr<UpstreamBody> encoded,
                      std::unique_ptr<http::ContentDecoder> decoder);

  boost::asio::awaitable<UpstreamItem> next() override;
  std::optional<UpstreamItem> take_ready() override;
  void cancel() override { encoded_->cancel(); }

 private:
  UpstreamItem decode(UpstreamItem item);

  std::unique_ptr<UpstreamBody> encoded_;
  std::unique_ptr<http::ContentDecoder> decoder_;
};

class SseTranslateStream : public http::ChunkSource {
 public:
  explicit SseTranslateStream(std::unique_ptr<UpstreamBody> upstream);

  // The next body chunk (exactly one event text), waiting for the provider while no event is
  // complete; nothing once the stream has ended and every event went out. A read error ends the
  // stream with an "error" event whose message is "upstream stream error: " + the error text.
  // Never fails. One caller at a time.
  boost::asio::awaitable<std::optional<std::string>> next() override;
  // The same without waiting: the events the provider's bytes at hand make, one per call.
  bool try_next(std::optional<std::string>& piece) override;
  // Drops the provider's body at once, also while next() waits on it; next() yields nothing more.
  void on_disconnect() override;

 private:
  // What next() and try_next() give without reading the provider: true with the piece (or the
  // end) when there is one.
  bool take_queued(std::optional<std::string>& piece);
  void take_item(const UpstreamItem& item);

  std::unique_ptr<UpstreamBody> upstream_;
  StreamTranslator translator_;
  bool reading_ = false;  // next() waits on upstream_
  bool gone_ = false;     // the agent left
};

}  // namespace quilltap::proxy
