#pragma once

#include <cstddef>

namespace quilltap::shell {

// One file of the page's build as the build embedded it (written by tools/embed_assets into
// the generated ui_assets.gen.cpp). `path` is "/" + the file's path under the build folder.
struct EmbeddedAsset {
  const char* path;
  const char* content_type;
  const unsigned char* brotli;
  std::size_t brotli_size;
  std::size_t size;
  // "'sha256-<base64 of the served bytes>'" for scripts, else "".
  const char* script_hash;
};

// Sorted by path (byte order).
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

}  // namespace quilltap::shell
