#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

// The HTTP layer shared by the LAN API and the model proxy, in use:
//   Router router;                                  // router.hpp
//   router.add("GET", "/health", handler);          // any method token, "{param}" segments
//   router.set_fallback(catch_all);                 // the proxy forwards everything else
//   auto listener = bind_first_free(ex, "127.0.0.1", ports);              // listener.hpp
//   co_spawn(ex, serve(std::move(*listener), std::make_shared<const Handler>(
//                          router_handler(router_ptr)), ServeOptions{}), detached);
// A handler reads the body only when it wants it: `co_await request.read_body(kProxyBodyLimit)`
// (json_body.hpp has the limits and the JSON reader); a streamed answer sets Response::stream.
namespace quilltap::http {

// One header line as received or to be sent: raw bytes, arrival order, duplicates kept.
struct Header {
  std::string name;
  std::string value;
};

// Error codes of BodySource::read_all.
inline constexpr std::string_view kBodyTooLarge = "body_too_large";
inline constexpr std::string_view kBodyReadFailed = "body_read_failed";

// The connection side of a request body: read at most once, only when a handler asks for it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Buffers the whole body. Fails with kBodyTooLarge (message "length limit exceeded") when it
  // is longer than `limit` bytes, else with kBodyReadFailed and the cause. A second call fails.
  virtual boost::asio::awaitable<Result<std::string>> read_all(std::size_t limit) = 0;
};

// A body produced piece by piece (the model proxy's streamed answers). The connection pulls
// the next piece only after the previous one was written and flushed, so a slow client slows
// the producer down.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The next piece of the body, or nothing at its end, whole or broken (see broken()). When the
  // client hangs up while this waits, the wait is cancelled through its cancellation slot and
  // on_disconnect() follows.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // Once next() gave nothing: why the body broke off before its end, or nothing when it is
  // whole. A broken body ends the response without its last chunk, so the client sees it
  // failed, and the connection closes. try_next() never gives the end of a broken body.
  virtual std::optional<Error> broken() const { return std::nullopt; }
  // What next() would give, when that is at hand without waiting: true with the piece in
  // `piece` (nothing at the end of the body); false when next() would wait or fail. The
  // connection gathers what is at hand into one write (each piece still its own chunk).
  virtual bool try_next(std::optional<std::string>& piece) {
    (void)piece;
    return false;
  }
  // The client went away; the source should drop its upstream now.
  virtual void on_disconnect() {}
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set, the body is sent chunked from this source instead of `body` (not for 1xx, 204,
  // 304 or answers to HEAD, which carry no body).
  std::shared_ptr<ChunkSource> stream;
  // Close the connection after this response.
  bool close = false;
};

// A request as the router and handlers see it: the head has been read, the body not yet.
class Request {
 public:
  std::string method;  // as sent ("GET", or any extension token)
  std::string target;  // raw request target, query included
  std::vector<Header> headers;
  // Path parameters of the matched route, percent-decoded, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;
  std::string peer;  // "address:port" of the client, for log lines
  BodySource* body = nullptr;

  // The target without its query; "/" when that is empty.
  std::string_view path() const;
  // The text after the first "?", or nothing when the target has none.
  std::optional<std::string_view> query() const;
  // First value of a header, names compared without regard to ASCII case.
  const std::string* header(std::string_view name) const;
  // Decoded value of a path parameter.
  const std::string* param(std::string_view name) const;
  // Reads the whole body (see BodySource::read_all); fails when there is no body source.
  boost::asio::awaitable<Result<std::string>> read_body(std::size_t limit);

  // Runs `work` (the rest of the handler) to its end, unless the client hangs up first: then
  // the wait `work` is in is cancelled through its cancellation slot (it sees operation_aborted),
  // its outcome is dropped and the connection closes without an answer. Call it only once the
  // body has been read (or when there is none), since the connection reads the client's socket
  // meanwhile. Without a connection (a request built by hand) it is `work` itself.
  boost::asio::awaitable<Response> until_hangup(boost::asio::awaitable<Response> work);

  // Set by the connection; until_hangup goes through it.
  std::function<boost::asio::awaitable<Response>(boost::asio::awaitable<Response>)> hangup_guard;
};

}  // namespace quilltap::http
