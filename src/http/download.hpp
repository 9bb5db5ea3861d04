#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

// Blocking GET requests for jobs on the blocking pool (the Node.js release index, installer
// downloads), with the body handed over piece by piece. TLS is always verified. Which addresses
// may be fetched is a fixed rule: https, or plain http to a loopback address only (a test
// server on this machine). A redirect is followed only to an address the rule allows; from an
// https address only to https.
namespace quilltap::http {

// Error codes of a download: the request failed before the answer's body (no connection, TLS,
// an address the rule refuses, too many redirects, a status of 400 or above, the time limit),
// or the body broke off (read failure or the time limit while reading). A receiver's own error
// comes back unchanged.
inline constexpr std::string_view kDownloadRequestFailed = "download_request";
inline constexpr std::string_view kDownloadBodyFailed = "download_body";

struct DownloadLimits {
  // For the whole request: connection, redirects, head and body.
  std::chrono::milliseconds overall{10'000};
  // For establishing each connection; the client's default when absent.
  std::optional<std::chrono::milliseconds> connect;
  int max_redirects = 10;
  // Trust anchors (PEM) instead of the system bundle; tests point this at their own CA.
  std::optional<std::string> ca_file;
};

// Called once with the final answer's status (below 400) before any body piece; an error stops
// the transfer and is returned as it is.
using DownloadHead = std::function<Result<void>(unsigned status)>;
// Called with each piece of the body in order; an error stops the transfer and is returned.
using DownloadPiece = std::function<Result<void>(std::string_view piece)>;

// Why `url` may not be fetched ("only https addresses may be fetched: <url>"), or nothing when
// the rule allows it. Pure.
std::optional<std::string> refused_address(std::string_view url);

// GETs `url` and streams the answer into the two receivers. Blocks the calling thread; any
// thread. The message of a request or body failure is the client's description of the cause.
Result<void> download(const std::string& url, const DownloadLimits& limits,
                      const DownloadHead& on_head, const DownloadPiece& on_piece);

}  // namespace quilltap::http
