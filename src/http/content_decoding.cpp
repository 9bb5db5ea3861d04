/*
 * Builds streaming decoders over zlib and the brotli library from a content-encoding value.
 * make_content_decoder splits the value into names and makes one stage for each, the last name
 * first; a lone stage is handed out bare, while several are wrapped in a chain that feeds each
 * stage's output to the next. A decoder keeps its state between calls, so pieces must come in
 * order, with finish after the last one to tell a complete body from a cut one. decode_content
 * runs that sequence over a body already in memory.
 */
#include "http/content_decoding.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include <vector>

#include "util/text.hpp"

namespace quilltap::http {
namespace {

// Output grows by this much for each call into a library, so a small piece that expands greatly is
// drained over several rounds.
constexpr std::size_t kOutStep = 16 * 1024;

Error decode_error(std::string message) {
  return Error{std::string(kDecodeError), std::move(message)};
}

// The zlib state is set up by the first usable piece rather than the constructor, because the
// window argument depends on what a deflate body begins with.
class ZlibDecoder final : public ContentDecoder {
 public:
  // gzip: the gzip wrapper; deflate: the zlib wrapper, falling back to raw deflate when the
  // first bytes are no zlib header.
  explicit ZlibDecoder(bool gzip) : gzip_(gzip) {}
  ~ZlibDecoder() override {
    // inflateEnd is owed only after inflateInit2 succeeded, which is what started_ records.
    if (started_) {
      inflateEnd(&stream_);
    }
  }
  // The zlib state hangs on this one stream; a copy would end it a second time.
  ZlibDecoder(const ZlibDecoder&) = delete;
  ZlibDecoder& operator=(const ZlibDecoder&) = delete;

  Result<std::string> feed(std::string_view piece) override {
    std::string out;
    if (piece.empty()) {
      return out;
    }
    if (ended_) {
      return decode_error("data after the end of the compressed body");
    }
    // Declared out here because piece may become a view of it, which inflate still reads further
    // down.
    std::string head;
    if (!started_ && !gzip_) {
      // Which deflate this is shows in its first two bytes: wait for them.
      head_ += piece;
      // A first piece holding only the byte 78 gives no output; when 9C follows, both go on
      // together as 78 9C.
      if (head_.size() < 2) {
        return out;
      }
      head = std::move(head_);
      head_.clear();
      piece = head;
    }
    if (!started_) {
      // With MAX_WBITS at 15, 31 makes zlib expect a gzip wrapper, 15 a zlib wrapper, and -15 raw
      // deflate without header or checksum.
      int window = gzip_ ? 16 + MAX_WBITS : MAX_WBITS;
      if (!gzip_ && !looks_like_zlib(piece)) {
        window = -MAX_WBITS;
      }
      if (inflateInit2(&stream_, window) != Z_OK) {
        return decode_error("cannot start the decoder");
      }
      started_ = true;
    }
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream_.avail_in = static_cast<uInt>(piece.size());
    // A completely filled step may mean that more output is pending, so the loop goes round again
    // even when the input is used up. If nothing was pending, that extra round ends in
    // Z_BUF_ERROR, which is no failure.
    do {
      const std::size_t had = out.size();
      out.resize(had + kOutStep);
      // Set anew in each round, since the resize may have moved the buffer.
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + had);
      stream_.avail_out = static_cast<uInt>(kOutStep);
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      // Cuts off the unused tail: with 16384 bytes before the round and 6384 left unused, 26384
      // remain.
      out.resize(had + kOutStep - stream_.avail_out);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc == Z_BUF_ERROR) {
        break;  // nothing more without input
      }
      if (rc != Z_OK) {
        return decode_error(std::string("corrupt ") + (gzip_ ? "gzip" : "deflate") + " body");
      }
    } while (stream_.avail_out == 0 || stream_.avail_in > 0);
    // At the end of the stream inflate leaves the bytes it did not use in avail_in. The output of
    // this call is then dropped in favour of the error.
    if (ended_ && stream_.avail_in > 0) {
      return decode_error("data after the end of the compressed body");
    }
    return out;
  }

  Result<void> finish() override {
    // A held first byte counts as truncated too. A body without a single byte passes, unlike in
    // the br decoder, which insists on having seen the end of its stream.
    if ((started_ && !ended_) || !head_.empty()) {
      return decode_error(std::string("truncated ") + (gzip_ ? "gzip" : "deflate") + " body");
    }
    return Result<void>();
  }

 private:
  // A zlib header names method 8 in its low four bits, and its two bytes read as one big-endian
  // number divide by 31: 0x789C is 30876, or 31 * 996. The piece must hold at least two bytes,
  // which feed ensures.
  static bool looks_like_zlib(std::string_view piece) {
    const auto cmf = static_cast<unsigned char>(piece[0]);
    const auto flg = static_cast<unsigned char>(piece[1]);
    return (cmf & 0x0F) == 8 && ((cmf << 8) | flg) % 31 == 0;
  }

  bool gzip_;
  std::string head_;  // the first byte of a deflate body, until the second comes
  bool started_ = false;
  bool ended_ = false;
  z_stream stream_{};
};

class BrotliDecoder final : public ContentDecoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }
  BrotliDecoder(const BrotliDecoder&) = delete;
  BrotliDecoder& operator=(const BrotliDecoder&) = delete;

  Result<std::string> feed(std::string_view piece) override {
    std::string out;
    if (piece.empty()) {
      return out;
    }
    if (ended_) {
      return decode_error("data after the end of the compressed body");
    }
    std::size_t available_in = piece.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(piece.data());
    // The library moves next_in and available_in forward itself. The one result not handled below
    // asks for more output room, and the next round provides it.
    for (;;) {
      const std::size_t had = out.size();
      out.resize(had + kOutStep);
      std::size_t available_out = kOutStep;
      auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + had);
      const BrotliDecoderResult rc = BrotliDecoderDecompressStream(
          state_, &available_in, &next_in, &available_out, &next_out, nullptr);
      out.resize(had + kOutStep - available_out);
      if (rc == BROTLI_DECODER_RESULT_ERROR) {
        return decode_error("corrupt br body");
      }
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        if (available_in > 0) {
          return decode_error("data after the end of the compressed body");
        }
        return out;
      }
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
        return out;
      }
    }
  }

  Result<void> finish() override {
    if (!ended_) {
      return decode_error("truncated br body");
    }
    return Result<void>();
  }

 private:
  BrotliDecoderState* state_;
  bool ended_ = false;
};

// Several codings: the last one applied is undone first.
class ChainDecoder final : public ContentDecoder {
 public:
  // The stages must come in the order of undoing, the outermost coding first.
  explicit ChainDecoder(std::vector<std::unique_ptr<ContentDecoder>> stages)
      : stages_(std::move(stages)) {}

  Result<std::string> feed(std::string_view piece) override {
    std::string bytes(piece);
    // A stage with nothing to give yet passes on an empty string, which the next one's feed
    // accepts without effect.
    for (auto& stage : stages_) {
      auto decoded = stage->feed(bytes);
      if (!decoded.ok()) {
        return decoded.error();
      }
      bytes = std::move(*decoded);
    }
    return bytes;
  }

  Result<void> finish() override {
    for (auto& stage : stages_) {
      auto done = stage->finish();
      if (!done.ok()) {
        return done;
      }
    }
    return Result<void>();
  }

 private:
  std::vector<std::unique_ptr<ContentDecoder>> stages_;
};

// Empty items and "identity" drop out: "gzip,,BR" gives "gzip" and "br".
std::vector<std::string> coding_names(std::string_view content_encoding) {
  std::vector<std::string> names;
  for (std::string_view rest = content_encoding; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string name = util::ascii_lower(util::trim(rest.substr(0, comma)));
    if (!name.empty() && name != "identity") {
      names.push_back(name);
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return names;
}

}  // namespace

bool is_identity_encoding(std::string_view content_encoding) {
  return coding_names(content_encoding).empty();
}

Result<std::unique_ptr<ContentDecoder>> make_content_decoder(std::string_view content_encoding) {
  const auto names = coding_names(content_encoding);
  std::vector<std::unique_ptr<ContentDecoder>> stages;
  // The value lists codings in the order they were applied, so "gzip, br" makes a br stage
  // followed by a gzip stage.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (*it == "gzip" || *it == "x-gzip") {
      stages.push_back(std::make_unique<ZlibDecoder>(true));
    } else if (*it == "deflate") {
      stages.push_back(std::make_unique<ZlibDecoder>(false));
    } else if (*it == "br") {
      stages.push_back(std::make_unique<BrotliDecoder>());
    } else {
      return decode_error("unsupported content-encoding " + *it);
    }
  }
  // Success with a null pointer means the body is to be used as it is; callers must test for it
  // before calling feed.
  if (stages.empty()) {
    return std::unique_ptr<ContentDecoder>();
  }
  if (stages.size() == 1) {
    return std::move(stages.front());
  }
  return std::unique_ptr<ContentDecoder>(std::make_unique<ChainDecoder>(std::move(stages)));
}

Result<std::string> decode_content(std::string_view content_encoding, std::string_view body) {
  auto decoder = make_content_decoder(content_encoding);
  if (!decoder.ok()) {
    return decoder.error();
  }
  if (!*decoder) {
    return std::string(body);
  }
  auto decoded = (*decoder)->feed(body);
  if (!decoded.ok()) {
    return decoded.error();
  }
  // Without this a body cut short would come back as a success with only part of its content.
  auto done = (*decoder)->finish();
  if (!done.ok()) {
    return done.error();
  }
  return decoded;
}

}  // namespace quilltap::http
