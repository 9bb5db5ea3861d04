#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilltap::shell {

// The one policy the page runs under, sent with every page response by the window's scheme
// handler and by the test bridge alike. Workers come only from the page's own files: the page in
// a browser reads its page server through one.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; font-src 'self' data:; connect-src 'self'; frame-src 'none'; child-src 'none'; "
    "worker-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

// A file of the embedded page, decompressed.
struct Asset {
  std::string_view path;
  std::string_view content_type;
  std::string_view bytes;
};

// The asset a request path names: the query and fragment are ignored and "/" means
// "/index.html". Nothing for any other path, or when the stored bytes do not decompress.
// Any thread; each file is decompressed once, on its first request, and kept for the life of
// the process.
std::optional<Asset> find_asset(std::string_view request_path);

// Every embedded path, sorted.
std::vector<std::string_view> asset_paths();

// The CSP source expression of each embedded script, in path order.
std::vector<std::string> script_hashes();

}  // namespace quilltap::shell
