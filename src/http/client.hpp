#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "util/result.hpp"

namespace quilltap::http {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  // A pooled connection idle for longer than this is not reused.
  std::chrono::seconds idle_timeout{90};
  // Trust anchors (PEM file) used instead of the system bundle; tests point this at their own CA.
  std::optional<std::string> ca_file;
  // Bytes buffered ahead of a slow reader before the transfer is paused.
  std::size_t max_buffered = 1 << 20;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Sent exactly as given, in this order; the client adds only Host and the body length.
  std::vector<Header> headers;
  // Attached only when not empty.
  std::string body;
  // Sent instead of `body` when set: one large body shared by several attempts is never
  // copied. It must not change while the transfer runs.
  std::shared_ptr<const std::string> shared_body = nullptr;

  const std::string& payload() const { return shared_body ? *shared_body : body; }
};

// The body of an answer as it arrives. One reader at a time.
class ClientBody {
 public:
  virtual ~ClientBody() = default;
  // The next piece, or nothing at the end; an error when the transfer broke. A cancelled wait
  // (cancellation slot of the awaiting coroutine) throws boost::system::system_error.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
  // What next() would give, when the transfer has it at hand without waiting (a piece, the end
  // or the error); nothing when next() would have to wait. Never waits; one reader at a time.
  virtual std::optional<Result<std::optional<std::string>>> take_ready() { return std::nullopt; }
  // Reads everything that is left.
  boost::asio::awaitable<Result<std::string>> read_all();
  // Drops the transfer now; its connection is closed, not reused. Any thread; idempotent.
  virtual void cancel() = 0;
};

struct ClientResponse {
  unsigned status = 0;
  std::vector<Header> headers;  // in arrival order, names as sent
  std::shared_ptr<ClientBody> body;

  const std::string* header(std::string_view name) const;
};

struct BufferedResponse {
  unsigned status = 0;
  std::vector<Header> headers;
  std::string body;
  // Set when the head arrived but the body did not come whole (the transfer broke, ran past the
  // overall limit or past the body cap); `body` then holds what came before.
  std::optional<std::string> body_error;
};

// The outbound HTTP(S) client: pooled connections (one pool per execution context sending at the
// same time; a context that sends after another has finished reuses that one's), TLS verified,
// no redirects followed, no content decoding, no overall timeout. An HTTP(S) proxy named by the
// environment (https_proxy, HTTPS_PROXY, http_proxy, NO_PROXY, ...) is used; the answer is the
// provider's, never the proxy's own answer to CONNECT. POST, PUT and PATCH carry a length even
// when their body is empty. A transfer runs on the execution context of the coroutine that sent
// it (curl driven there through its socket and timer callbacks, one thread at a time), so it
// never changes threads; a context whose threads stop with transfers in flight ends them when it
// shuts down. Thread-safe; destroy it only after every transfer has ended or been cancelled.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and completes when the answer's head has arrived. Fails with the
  // client's description of the error (no connection within the connect timeout, refused,
  // TLS, a URL without a host, a connection broken before the head). Error code "upstream".
  // A cancelled wait (cancellation slot of the awaiting coroutine) drops the request, closes
  // its connection and throws boost::system::system_error (operation_aborted).
  boost::asio::awaitable<Result<ClientResponse>> send(ClientRequest request);

  // Blocking form for jobs on the blocking pool: the whole answer, with an overall limit. Fails
  // (error code "upstream") only when no answer head arrived; a body that breaks off, outlasts
  // the limit or grows past `max_body` bytes ("body larger than {max_body} bytes") is reported in
  // the answer's body_error. Uses its own connection, not the pool.
  Result<BufferedResponse> fetch(ClientRequest request, std::chrono::milliseconds timeout,
                                 std::size_t max_body = SIZE_MAX);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Cancels every transfer (of any client) that a coroutine on `context` sent or read: each
// connection is closed, each parked wait completes with operation_aborted on its own executor,
// and every later send or wait from `context` fails the same way at once (nothing is sent). Returns
// once every completion posted to `context` by a client has run and every such transfer has left
// its client, so that the context may then go.
// The threads of `context` must keep running meanwhile: call it from another thread, before
// stopping them.
void cancel_transfers_of(boost::asio::execution_context& context);

// How many multis (connection pools) `context` lists as driven there. Any thread.
std::size_t listed_multis_for_test(boost::asio::execution_context& context);

}  // namespace quilltap::http
