/*
 * Serves scripted replies over plain or TLS loopback sockets, with every coroutine on one
 * io_context that a single thread runs. The accept loop spawns a task per connection, which does
 * the TLS handshake if one is configured and then loops in serve: read the head and body, record
 * them, ask the script, write the pieces. Other threads see the results through atomics and
 * through vectors guarded by a mutex. The script is called on the io thread, so one that blocks
 * holds up all connections.
 */
#include "support/scripted_upstream.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace quilltap::testing_support {

namespace asio = boost::asio;
using asio::ip::tcp;

// Connection tasks hold a plain pointer: the io_context (and so every task) goes before the rest.
struct ScriptedUpstream::Impl {
  Script script;
  std::optional<asio::ssl::context> tls;
  mutable std::mutex mutex;
  std::vector<std::string> requests;    // guarded by mutex
  std::vector<std::size_t> body_bytes;  // guarded by mutex
  std::atomic<int> accepts{0};
  std::atomic<int> open{0};
  std::atomic<int> generation{0};  // connections made before the current one are forgotten
  std::atomic<int> forgotten{0};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
};

namespace {

// Limits how much of each body is stored in `requests`; the full length goes to `body_bytes`.
constexpr std::size_t kKeptBodyBytes = 64 * 1024;

// The Content-Length of a raw request head (0 when absent).
std::size_t content_length(const std::string& head) {
  const std::string lower = util::ascii_lower(head);
  // The leading CR LF ties the match to the start of a header line, so "X-Content-Length:" does
  // not match.
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) {
    return 0;
  }
  // 17 is the length of the search text, CR LF included. stoull skips the blank after the colon
  // and stops at the line end.
  return static_cast<std::size_t>(std::stoull(lower.substr(at + 17)));
}

// Closes with a reset: nothing of an answer, and no orderly end either.
void reset(tcp::socket& socket) {
  boost::system::error_code ignored;
  // Linger with a zero timeout makes close() drop unsent data and send a TCP reset.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}
template <class Stream>
void reset(asio::ssl::stream<Stream>& stream) {
  // Resets the TCP socket below TLS, so no close_notify is sent.
  reset(stream.next_layer());
}

// Handles requests on one connection until an error, a reset or the reply's `after` ends it.
// `born` is the generation at which the connection began. The caller closes the stream.
template <class Stream>
asio::awaitable<void> serve(ScriptedUpstream::Impl* impl, Stream& stream, int born) {
  std::string buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    std::string request = buffer.substr(0, n);
    // The read may have gone past the blank line; what remains is the start of the body or even
    // the next request, so `buffer` outlives each pass.
    buffer.erase(0, n);
    const std::size_t length = content_length(request);
    const std::size_t kept = std::min(length, kKeptBodyBytes);
    if (buffer.size() < kept) {
      auto [bec, bn] = co_await asio::async_read(stream, asio::dynamic_buffer(buffer),
                                                 asio::transfer_exactly(kept - buffer.size()),
                                                 asio::as_tuple(asio::use_awaitable));
      (void)bn;
      if (bec) {
        co_return;
      }
    }
    request += buffer.substr(0, kept);
    // The rest of a large body is counted, not kept.
    std::size_t skipped = std::min(buffer.size(), length) - kept;
    // Bytes beyond the body stay for the next request: with a length of 10 and 30 bytes buffered,
    // 10 are erased and 20 remain.
    buffer.erase(0, kept + skipped);
    // For a 100000-byte body with 65536 bytes buffered, the other 34464 pass through here. The
    // buffer is capped at 1 MiB and reused for longer bodies.
    std::vector<char> scratch(std::min<std::size_t>(length - kept - skipped, 1 << 20));
    while (skipped < length - kept) {
      const std::size_t want = std::min(scratch.size(), length - kept - skipped);
      auto [sec, sn] = co_await asio::async_read(stream, asio::buffer(scratch.data(), want),
                                                 asio::as_tuple(asio::use_awaitable));
      if (sec) {
        co_return;
      }
      skipped += sn;
    }
    // Tested only after the whole request is in, so the peer gets to send it before the reset. A
    // connection born at 0 is refused once the generation is 1.
    if (born < impl->generation.load()) {
      ++impl->forgotten;
      reset(stream);
      co_return;
    }
    {
      // Recorded before the script runs, and both vectors together, so an index means the same
      // request in each.
      std::lock_guard lock(impl->mutex);
      impl->requests.push_back(request);
      impl->body_bytes.push_back(length);
    }
    const UpstreamReply reply = impl->script(request);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
      // The gap falls between pieces, not before the first: three pieces 50 ms apart take about
      // 100 ms.
      if (i > 0 && reply.gap.count() > 0) {
        timer.expires_after(reply.gap);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(reply.pieces[i]),
                                                  asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) {
        co_return;
      }
    }
    if (reply.after == UpstreamReply::After::kClose) {
      co_return;
    }
    if (reply.after == UpstreamReply::After::kHoldOpen) {
      // Read (and drop) until the peer goes away.
      char sink[512];
      for (;;) {
        auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink),
                                                         asio::as_tuple(asio::use_awaitable));
        (void)rn;
        if (rec) {
          co_return;
        }
      }
    }
  }
}

// `open` counts from here until the socket is closed, so a connection still in its handshake, or
// failing it, is included.
asio::awaitable<void> connection(ScriptedUpstream::Impl* impl, tcp::socket socket) {
  ++impl->open;
  const int born = impl->generation.load();
  if (impl->tls) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *impl->tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      co_await serve(impl, stream, born);
    }
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  } else {
    co_await serve(impl, socket, born);
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  --impl->open;
}

asio::awaitable<void> accept_loop(ScriptedUpstream::Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    ++impl->accepts;
    // Detached, so the loop accepts the next connection without waiting for this one to end.
    asio::co_spawn(impl->io, connection(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

ScriptedUpstream::ScriptedUpstream(Script script, std::optional<TlsFiles> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certificate.string());
    impl_->tls->use_private_key_file(tls->key.string(), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which port() reads back. Listening starts before the
  // constructor returns, so clients may connect at once.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Spawned before the thread starts: run() returns immediately when the io_context has no work.
  asio::co_spawn(impl_->io, accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ScriptedUpstream::~ScriptedUpstream() {
  // Stopping makes run() return even with connections open; the suspended tasks are destroyed
  // later, with the io_context.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t ScriptedUpstream::port() const { return impl_->acceptor.local_endpoint().port(); }
int ScriptedUpstream::accepts() const { return impl_->accepts.load(); }
int ScriptedUpstream::open_connections() const { return impl_->open.load(); }
std::vector<std::string> ScriptedUpstream::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Raising the generation leaves existing connections with a smaller `born`, which serve checks at
// their next request.
void ScriptedUpstream::forget_open_connections() { ++impl_->generation; }
int ScriptedUpstream::forgotten_requests() const { return impl_->forgotten.load(); }

std::size_t ScriptedUpstream::body_bytes(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  // An index with no recorded request yet gives 0.
  return index < impl_->body_bytes.size() ? impl_->body_bytes[index] : 0;
}

std::string raw_response_head(unsigned status,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [name, value] : headers) {
    out += name + ": " + value + "\r\n";
  }
  return out + "\r\n";
}

std::string raw_chunk(const std::string& data) {
  char size[32];
  // Chunk sizes are hexadecimal: 26 bytes give "1a". Empty data gives "0" and two line ends, which
  // closes the body.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + data + "\r\n";
}

UpstreamReply sized_answer(unsigned status, const std::string& body,
                           std::vector<std::pair<std::string, std::string>> headers) {
  // Added to whatever the caller passed, so `headers` should not already hold a Content-Length.
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  return {{raw_response_head(status, headers) + body}};
}

}  // namespace quilltap::testing_support
