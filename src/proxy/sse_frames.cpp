#include "proxy/sse_frames.hpp"

#include <algorithm>
#include <cstring>

namespace quilltap::proxy {

void SseFrames::feed(std::string_view bytes) {
  carry_.feed(bytes, [this](std::string_view valid, bool replaced) {
    text_.append(valid);
    if (replaced) {
      text_.append(util::kReplacementCharacter);
    }
  });
}

std::optional<std::string_view> SseFrames::next_event(bool& one_line) {
  const std::string_view buffer(text_);
  // No separator starts before scanned_; one may straddle the end of what was searched before.
  const std::size_t lf_from = std::max(consumed_, scanned_ > 1 ? scanned_ - 1 : 0);
  const std::size_t crlf_from = std::max(consumed_, scanned_ > 3 ? scanned_ - 3 : 0);
  // The first "\n\n", noting on the way whether a line feed came before it, so that the usual
  // one-line event is not searched again for its lines.
  std::size_t at = std::string_view::npos;
  bool line_feed_before = lf_from != consumed_;
  for (std::size_t from = lf_from; from < buffer.size();) {
    const void* hit = std::memchr(buffer.data() + from, '\n', buffer.size() - from);
    if (hit == nullptr) {
      break;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer.data());
    if (lf + 1 < buffer.size() && buffer[lf + 1] == '\n') {
      at = lf;
      break;
    }
    line_feed_before = true;
    from = lf + 1;
  }
  one_line = at != std::string_view::npos && !line_feed_before;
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
  consumed_ = at + separator;
  scanned_ = consumed_;
  return event;
}

void SseFrames::compact() {
  if (consumed_ > 0) {
    text_.erase(0, consumed_);
    scanned_ -= std::min(scanned_, consumed_);
    consumed_ = 0;
  }
}

}  // namespace quilltap::proxy
