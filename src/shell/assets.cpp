/*
 * Looks up the page's files in a table built into the program and decompresses them with Brotli on
 * demand. find_asset reduces the request to a path, searches the table and uses the slot with the
 * same index. The views it returns point into the table and that slot, so callers own nothing.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "shell/embedded_assets.hpp"

namespace quilltap::shell {
namespace {

struct Decoded {
  std::once_flag once;
  bool ok = false;
  std::string bytes;
};

Decoded& decoded(std::size_t index) {
  // One slot per asset, made once; never freed, like the table it mirrors.
  static Decoded* const slots = new Decoded[kEmbeddedAssetCount == 0 ? 1 : kEmbeddedAssetCount];
  return slots[index];
}

const EmbeddedAsset* begin() { return kEmbeddedAssets; }
const EmbeddedAsset* end() { return kEmbeddedAssets + kEmbeddedAssetCount; }

std::string_view path_only(std::string_view request_path) {
  // With no "?" or "#", cut is npos and substr keeps everything; "/?a=1" becomes "/" and then
  // "/index.html".
  const auto cut = request_path.find_first_of("?#");
  std::string_view path = request_path.substr(0, cut);
  return path == "/" ? std::string_view("/index.html") : path;
}

}  // namespace

std::optional<Asset> find_asset(std::string_view request_path) {
  const std::string_view path = path_only(request_path);
  // The binary search needs the table sorted by path. It yields the first entry not below the key,
  // hence the equality check after it.
  const EmbeddedAsset* found = std::lower_bound(
      begin(), end(), path,
      [](const EmbeddedAsset& asset, std::string_view key) { return asset.path < key; });
  if (found == end() || found->path != path) {
    return std::nullopt;
  }
  Decoded& slot = decoded(static_cast<std::size_t>(found - begin()));
  std::call_once(slot.once, [&] {
    slot.bytes.resize(found->size);
    // Passed in as the buffer's capacity and set by the decoder to the length written.
    std::size_t size = found->size;
    const BrotliDecoderResult result = BrotliDecoderDecompress(
        found->brotli_size, found->brotli, &size, reinterpret_cast<uint8_t*>(slot.bytes.data()));
    slot.ok = result == BROTLI_DECODER_RESULT_SUCCESS && size == found->size;
  });
  // A failure is remembered too, since call_once does not run the decoding again.
  if (!slot.ok) {
    return std::nullopt;
  }
  return Asset{found->path, found->content_type, slot.bytes};
}

std::vector<std::string_view> asset_paths() {
  std::vector<std::string_view> paths;
  for (const EmbeddedAsset* asset = begin(); asset != end(); ++asset) {
    paths.emplace_back(asset->path);
  }
  return paths;
}

std::vector<std::string> script_hashes() {
  std::vector<std::string> hashes;
  for (const EmbeddedAsset* asset = begin(); asset != end(); ++asset) {
    if (std::strlen(asset->script_hash) > 0) {
      hashes.emplace_back(asset->script_hash);
    }
  }
  return hashes;
}

}  // namespace quilltap::shell
