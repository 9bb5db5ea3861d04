#pragma once

// Undoing the content-encoding of an answer body as it arrives: gzip (also "x-gzip"), deflate
// (zlib-wrapped, or raw as some servers send it) and br, or a list of them applied in turn.

#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quilltap::http {

// Error code of a body that cannot be decoded.
inline constexpr std::string_view kDecodeError = "content_decoding";

class ContentDecoder {
 public:
  virtual ~ContentDecoder() = default;
  // The decoded bytes of the next piece (possibly none yet); an error for a corrupt body.
  virtual Result<std::string> feed(std::string_view piece) = 0;
  // At the end of the body: an error when it stopped inside the encoded data.
  virtual Result<void> finish() = 0;
};

// Whether a content-encoding value asks for nothing to be undone (empty or "identity" only).
bool is_identity_encoding(std::string_view content_encoding);

// The decoder for a content-encoding value (names in any case, separated by commas). Fails with
// "unsupported content-encoding NAME" for a name it does not know; null for an identity one.
Result<std::unique_ptr<ContentDecoder>> make_content_decoder(std::string_view content_encoding);

// A whole body decoded at once.
Result<std::string> decode_content(std::string_view content_encoding, std::string_view body);

}  // namespace quilltap::http
