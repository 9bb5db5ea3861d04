#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quilltap::testing_support {

// What a scripted upstream answers to one request.
struct UpstreamReply {
  // Written one after another, `gap` apart (the raw bytes: status line, headers, body).
  std::vector<std::string> pieces;
  std::chrono::milliseconds gap{0};
  // After the last piece: keep the connection open until the peer closes it (a stream that
  // never ends), or close it, or wait for the next request on it.
  enum class After { kNextRequest, kClose, kHoldOpen } after = After::kNextRequest;
};

// A certificate and key (PEM files) the upstream serves TLS with.
struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// A raw HTTP/1.1 upstream on 127.0.0.1 at a free port, on its own thread: reads each request
// (head and Content-Length body), records it and answers from the script. It counts the TCP
// connections it accepted and those still open, so tests see reuse and closes.
class ScriptedUpstream {
 public:
  using Script = std::function<UpstreamReply(const std::string& request)>;
  explicit ScriptedUpstream(Script script, std::optional<TlsFiles> tls = std::nullopt);
  ~ScriptedUpstream();
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  std::uint16_t port() const;
  int accepts() const;
  int open_connections() const;
  // Every request received so far, raw: the head and the first 64 KiB of the body.
  std::vector<std::string> requests() const;
  // The whole body length of request `index`.
  std::size_t body_bytes(std::size_t index) const;
  // From now on each connection open at this moment meets its next request with a reset and
  // no answer (a peer that has forgotten it); connections made later are served as usual.
  void forget_open_connections();
  // Requests that met such a reset (they are not in requests()).
  int forgotten_requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds a raw answer head with the given status and headers (no Content-Length is added).
std::string raw_response_head(unsigned status,
                              const std::vector<std::pair<std::string, std::string>>& headers);

// A whole answer in one piece: the head with the given fields and a Content-Length, then the body.
UpstreamReply sized_answer(unsigned status, const std::string& body,
                           std::vector<std::pair<std::string, std::string>> headers = {});
// One chunk of a chunked body ("" gives the last chunk).
std::string raw_chunk(const std::string& data);

}  // namespace quilltap::testing_support
