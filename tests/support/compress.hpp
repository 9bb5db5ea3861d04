/*
 * Turns a plain string into a complete compressed body in one call, through brotli's one-shot
 * encoder or a single zlib deflate, and throws std::runtime_error when the library reports
 * failure.
 */
#pragma once

// Compressed bodies for tests of content decoding: what a provider sends with content-encoding
// gzip, deflate (zlib-wrapped or raw) or br.

#include <brotli/encode.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace quilltap::testing_support {

enum class Coding { kGzip, kZlib, kRawDeflate, kBrotli };

inline std::string compress(Coding coding, std::string_view plain) {
  if (coding == Coding::kBrotli) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    // Goes in as the capacity of the buffer and comes back as the number of bytes written.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
      throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
  }
  // zlib picks the wrapper from this number. With MAX_WBITS at 15, 31 gives gzip, 15 the zlib
  // header and -15 bare deflate data.
  const int window = coding == Coding::kGzip   ? 16 + MAX_WBITS
                     : coding == Coding::kZlib ? MAX_WBITS
                                               : -MAX_WBITS;
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // The bound depends on the wrapper, so it is asked for after deflateInit2. With that much room
  // one Z_FINISH call can end the stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(plain.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Released before rc is tested, so the throw below leaks no zlib state.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) {
    throw std::runtime_error("deflate failed");
  }
  return out;
}

}  // namespace quilltap::testing_support
