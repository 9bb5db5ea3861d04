/*
 * Pulls the provider's answer through a chain of UpstreamBody layers, feeds it to translator_ and
 * hands out the resulting events one at a time. next() and try_next() share the same two steps:
 * take_queued() gives what is already translated, and take_item() pushes one more upstream item
 * in. Queued events go out before the provider is read again, and only next() ever waits. The
 * gone_ and reading_ flags coordinate next() with on_disconnect(); they are plain bools without a
 * lock, so both must run on one thread.
 */
#include "proxy/model_transform_body.hpp"

#include <utility>

namespace quilltap::proxy {

ClientUpstreamBody::ClientUpstreamBody(std::shared_ptr<http::ClientBody> body)
    : body_(std::move(body)) {}

// A null body_ is tolerated here and in cancel(), but next() and take_ready() dereference it and
// so need a real body.
ClientUpstreamBody::~ClientUpstreamBody() {
  if (body_) {
    body_->cancel();
  }
}

void ClientUpstreamBody::cancel() {
  if (body_) {
    body_->cancel();
  }
}

boost::asio::awaitable<UpstreamItem> ClientUpstreamBody::next() {
  auto piece = co_await body_->next();
  if (!piece.ok()) {
    co_return UpstreamItem{UpstreamItem::Kind::kError, piece.error().message};
  }
  // A successful result that holds no piece marks the end of the body, as opposed to an error.
  if (!piece.value()) {
    co_return UpstreamItem{UpstreamItem::Kind::kEnd, ""};
  }
  co_return UpstreamItem{UpstreamItem::Kind::kBytes, std::move(*piece.value())};
}

std::optional<UpstreamItem> ClientUpstreamBody::take_ready() {
  auto piece = body_->take_ready();
  if (!piece) {
    return std::nullopt;
  }
  if (!piece->ok()) {
    return UpstreamItem{UpstreamItem::Kind::kError, piece->error().message};
  }
  if (!piece->value()) {
    return UpstreamItem{UpstreamItem::Kind::kEnd, ""};
  }
  return UpstreamItem{UpstreamItem::Kind::kBytes, std::move(*piece->value())};
}

DecodedUpstreamBody::DecodedUpstreamBody(std::unique_ptr<UpstreamBody> encoded,
                                         std::unique_ptr<http::ContentDecoder> decoder)
    : encoded_(std::move(encoded)), decoder_(std::move(decoder)) {}

UpstreamItem DecodedUpstreamBody::decode(UpstreamItem item) {
  if (item.kind == UpstreamItem::Kind::kBytes) {
    auto decoded = decoder_->feed(item.data);
    if (!decoded.ok()) {
      // Nothing after a corrupt piece can be decoded, so the transfer is dropped at once instead
      // of running on.
      encoded_->cancel();
      return UpstreamItem{UpstreamItem::Kind::kError, decoded.error().message};
    }
    item.data = std::move(*decoded);
  } else if (item.kind == UpstreamItem::Kind::kEnd) {
    // The end of the encoded bytes counts as a clean end only if the decoder agrees; a body cut
    // short turns into a kError item here.
    auto done = decoder_->finish();
    if (!done.ok()) {
      return UpstreamItem{UpstreamItem::Kind::kError, done.error().message};
    }
  }
  return item;
}

boost::asio::awaitable<UpstreamItem> DecodedUpstreamBody::next() {
  co_return decode(co_await encoded_->next());
}

std::optional<UpstreamItem> DecodedUpstreamBody::take_ready() {
  auto item = encoded_->take_ready();
  if (!item) {
    return std::nullopt;
  }
  return decode(std::move(*item));
}

SseTranslateStream::SseTranslateStream(std::unique_ptr<UpstreamBody> upstream)
    : upstream_(std::move(upstream)) {}

void SseTranslateStream::on_disconnect() {
  gone_ = true;
  if (reading_) {
    // next() is waiting on the provider: end that wait; next() lets the body go after it.
    upstream_->cancel();
  } else {
    // No read is pending, so the body can be destroyed right away.
    upstream_.reset();
  }
}

// True with an empty piece means the stream is over. The gone_ check comes first so that events
// still queued are discarded once the agent has left. False guarantees that upstream_ is set,
// which both callers rely on when they dereference it next.
bool SseTranslateStream::take_queued(std::optional<std::string>& piece) {
  if (gone_ || (!upstream_ && !translator_.ended())) {
    upstream_.reset();
    piece.reset();
    return true;
  }
  if (auto event = translator_.pop_event()) {
    piece = std::move(event);
    return true;
  }
  if (translator_.ended()) {
    // The provider is not read again; let its connection go now rather than with the body.
    upstream_.reset();
    piece.reset();
    return true;
  }
  return false;
}

void SseTranslateStream::take_item(const UpstreamItem& item) {
  switch (item.kind) {
    case UpstreamItem::Kind::kBytes:
      translator_.feed(item.data);
      break;
    case UpstreamItem::Kind::kError:
      translator_.fail("upstream stream error: " + item.data);
      break;
    case UpstreamItem::Kind::kEnd:
      translator_.finish();
      break;
  }
}

bool SseTranslateStream::try_next(std::optional<std::string>& piece) {
  while (!take_queued(piece)) {
    std::optional<UpstreamItem> item = upstream_->take_ready();
    if (!item) {
      return false;
    }
    take_item(*item);
  }
  return true;
}

boost::asio::awaitable<std::optional<std::string>> SseTranslateStream::next() {
  for (;;) {
    std::optional<std::string> piece;
    if (take_queued(piece)) {
      co_return piece;
    }
    if (std::optional<UpstreamItem> ready = upstream_->take_ready()) {
      take_item(*ready);
      continue;
    }
    // Set only across the wait, so that on_disconnect() cancels the body instead of destroying it
    // while its next() is still suspended.
    reading_ = true;
    UpstreamItem item = co_await upstream_->next();
    reading_ = false;
    if (gone_) {
      upstream_.reset();
      co_return std::nullopt;
    }
    take_item(item);
  }
}

}  // namespace quilltap::proxy
