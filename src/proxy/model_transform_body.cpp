#include "proxy/model_transform_body.hpp"

#include <utility>

namespace quilltap::proxy::model_transform {

ClientUpstreamBody::ClientUpstreamBody(std::shared_ptr<http::ClientBody> body)
    : body_(std::move(body)) {}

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
  if (!piece.value()) {
    co_return UpstreamItem{UpstreamItem::Kind::kEnd, ""};
  }
  co_return UpstreamItem{UpstreamItem::Kind::kBytes, std::move(*piece.value())};
}

SseTranslateStream::SseTranslateStream(std::unique_ptr<UpstreamBody> upstream)
    : upstream_(std::move(upstream)) {}

void SseTranslateStream::on_disconnect() {
  gone_ = true;
  if (reading_) {
    // next() is waiting on the provider: end that wait; next() lets the body go after it.
    upstream_->cancel();
  } else {
    upstream_.reset();
  }
}

boost::asio::awaitable<std::optional<std::string>> SseTranslateStream::next() {
  for (;;) {
    if (gone_ || (!upstream_ && !translator_.ended())) {
      upstream_.reset();
      co_return std::nullopt;
    }
    if (auto event = translator_.pop_event()) {
      co_return event;
    }
    if (translator_.ended()) {
      // The provider is not read again; let its connection go now rather than with the body.
      upstream_.reset();
      co_return std::nullopt;
    }
    reading_ = true;
    UpstreamItem item = co_await upstream_->next();
    reading_ = false;
    if (gone_) {
      upstream_.reset();
      co_return std::nullopt;
    }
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
}

}  // namespace quilltap::proxy::model_transform
