#pragma once

// The per-connection loop, a template so tests and the fuzz target can run it over Beast's
// in-memory test stream; the server instantiates it for beast::tcp_stream (listener.cpp).

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/message.hpp"
#include "http/replies.hpp"
#include "http/router.hpp"
#include "log/log.hpp"
#include "util/result.hpp"
#include "util/times.hpp"

namespace quilltap::http {

// Limits and timeouts of one connection. Responses have no timeout (long model streams).
struct ConnectionLimits {
  std::size_t header_limit = 16 * 1024;              // the whole request head
  std::chrono::milliseconds header_timeout{10'000};  // first request head
  std::chrono::milliseconds idle_timeout{75'000};    // waiting for (and reading) the next head
  std::chrono::milliseconds body_timeout{30'000};    // silence while reading a body
  std::size_t drain_limit = 64 * 1024;               // unread bodies up to this are skipped
  // Every reply, refusals of unreadable heads included, carries a Date field (RFC 9110
  // IMF-fixdate) unless the handler set one, so a client can learn the server's clock.
  bool date_field = false;
};

// What a listener learns of one connection's waits for a request head, so it can pick who
// makes room when it is full. Called on the connection's strand.
class HeadWatcher {
 public:
  virtual ~HeadWatcher() = default;
  // The connection starts waiting for a request head (its first, or the next one).
  virtual void waiting_for_head() = 0;
  // A head arrived; false when the listener picked this connection to close meanwhile.
  virtual bool head_arrived() = 0;
};

namespace detail {

inline constexpr log::Target kConnLog("quilltap_lib::http::connection");

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

template <class Stream>
void set_expiry(Stream& stream, std::chrono::milliseconds d) {
  if constexpr (requires { stream.expires_after(d); }) {
    stream.expires_after(d);
  }
}

template <class Stream>
void clear_expiry(Stream& stream) {
  if constexpr (requires { stream.expires_never(); }) {
    stream.expires_never();
  }
}

template <class Stream>
void close_stream(Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  if constexpr (requires { lowest.socket(); }) {
    lowest.socket().shutdown(asio::socket_base::shutdown_send, ec);
    lowest.socket().close(ec);
  } else {
    lowest.close();
  }
}

// What a failed read reports, with a deadline that closed the socket named as the cause.
template <class Stream>
boost::system::error_code read_error(Stream& stream, boost::system::error_code ec) {
  if constexpr (requires { stream.timed_out(); }) {
    if (ec && stream.timed_out()) {
      return beast::error::timeout;
    }
  }
  return ec;
}

inline bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

inline constexpr std::size_t kBodyReadStep = 64 * 1024;

// State of the current request's body, shared by the handler's reads and the loop's drain.
enum class BodyState { unread, read, broken };

template <class Stream>
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(Stream& stream, beast::flat_buffer& buffer,
                 bhttp::request_parser<bhttp::empty_body>& head, const ConnectionLimits& limits)
      : stream_(stream), buffer_(buffer), head_(head), limits_(limits) {
    const auto& fields = head_.get();
    const auto expect = fields[bhttp::field::expect];
    expect_continue_ = fields.version() >= 11 && iequals_ascii(expect, "100-continue");
  }

  BodyState state() const { return state_; }
  bool expect_continue_pending() const { return expect_continue_ && !continue_sent_; }

  asio::awaitable<Result<std::string>> read_all(std::size_t limit) override {
    if (state_ != BodyState::unread) {
      co_return make_error(std::string(kBodyReadFailed), "body already read");
    }
    if (head_.is_done()) {
      state_ = BodyState::read;
      co_return std::string();
    }
    if (const auto length = head_.content_length(); length && *length > limit) {
      // Refused before a byte of it is read: no 100 Continue, the connection closes after.
      state_ = BodyState::broken;
      co_return make_error(std::string(kBodyTooLarge), "length limit exceeded");
    }
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      clear_expiry(stream_);
      auto [ec, n] =
          co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                     asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        state_ = BodyState::broken;
        co_return make_error(std::string(kBodyReadFailed), ec.message());
      }
    }
    // Each read takes what the buffer has room for, and after a small head that is well under
    // a kilobyte: room for larger steps keeps a big body from costing thousands of reads.
    const std::size_t step =
        std::min<std::size_t>(kBodyReadStep, head_.content_length().value_or(kBodyReadStep));
    if (buffer_.capacity() - buffer_.size() < step) {
      buffer_.reserve(buffer_.size() + step);
    }
    bhttp::request_parser<bhttp::string_body> parser(std::move(head_));
    parser.body_limit(limit);
    while (!parser.is_done()) {
      set_expiry(stream_, limits_.body_timeout);
      auto [read_ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser,
                                                          asio::as_tuple(asio::use_awaitable));
      (void)n;
      const auto ec = read_error(stream_, read_ec);
      if (ec) {
        state_ = BodyState::broken;
        clear_expiry(stream_);
        if (ec == bhttp::error::body_limit) {
          co_return make_error(std::string(kBodyTooLarge), "length limit exceeded");
        }
        co_return make_error(std::string(kBodyReadFailed), ec.message());
      }
    }
    clear_expiry(stream_);
    state_ = BodyState::read;
    co_return std::move(parser.get().body());
  }

  // Skips an unread body of at most the drain limit. False when the connection must close.
  asio::awaitable<bool> drain() {
    if (state_ == BodyState::read) {
      co_return true;
    }
    if (state_ == BodyState::broken) {
      co_return false;
    }
    if (head_.is_done()) {
      co_return true;
    }
    if (expect_continue_ && !continue_sent_) {
      // The client waits for our go-ahead; it would never come. Close instead.
      co_return false;
    }
    if (const auto length = head_.content_length(); length && *length > limits_.drain_limit) {
      co_return false;
    }
    bhttp::request_parser<bhttp::string_body> parser(std::move(head_));
    parser.body_limit(limits_.drain_limit);
    while (!parser.is_done()) {
      set_expiry(stream_, limits_.body_timeout);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser,
                                                     asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        co_return false;
      }
    }
    state_ = BodyState::read;
    co_return true;
  }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::empty_body>& head_;
  const ConnectionLimits& limits_;
  BodyState state_ = BodyState::unread;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
};

inline bool status_has_no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The Date field of a reply sent now; the text is made once a second per thread.
inline void add_date_field(Response& response) {
  for (const auto& h : response.headers) {
    if (iequals_ascii(h.name, "date")) {
      return;
    }
  }
  // Trivially destructible on purpose: on MinGW a thread_local's destructor may run after the
  // thread's TLS block is freed. An IMF-fixdate is 29 characters.
  struct Cached {
    std::chrono::system_clock::time_point second{};
    std::array<char, 32> text{};
    std::size_t size = 0;
  };
  thread_local Cached cached;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (cached.size == 0 || cached.second != now) {
    const std::string text = util::imf_fixdate(now);
    cached.second = now;
    cached.size = std::min(text.size(), cached.text.size());
    std::copy_n(text.begin(), cached.size, cached.text.begin());
  }
  response.headers.push_back({"Date", std::string(cached.text.data(), cached.size)});
}

template <class Header>
void fill_header(Header& out, const Response& response, unsigned version, bool keep_alive) {
  out.version(version);
  out.result(response.status);
  for (const auto& h : response.headers) {
    out.insert(h.name, h.value);
  }
  out.keep_alive(keep_alive);
}

// Waits for the client to send something or hang up while a stream producer is silent.
// Returns an error when the client is gone; data that arrives (a pipelined request) is kept in
// the buffer.
template <class Stream>
asio::awaitable<boost::system::error_code> watch_client(Stream& stream,
                                                        beast::flat_buffer& buffer) {
  auto& lowest = beast::get_lowest_layer(stream);
  std::size_t n = 0;
  boost::system::error_code ec;
  if constexpr (requires { lowest.socket(); }) {
    std::tie(ec, n) = co_await lowest.socket().async_read_some(buffer.prepare(1024),
                                                               asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(ec, n) =
        co_await stream.async_read_some(buffer.prepare(1024), asio::as_tuple(asio::use_awaitable));
  }
  buffer.commit(n);
  co_return ec;
}

// What Request::until_hangup needs of the connection serving the request.
template <class Stream>
struct HangupWatch {
  Stream& stream;
  beast::flat_buffer& buffer;
  std::size_t header_limit;
  bool gone = false;  // the client hung up before the handler ended
};

// Returns once the client hangs up. What it sends meanwhile (a pipelined request) is kept in the
// buffer while that fits the header limit; beyond it the client is simply left waiting.
template <class Stream>
asio::awaitable<void> watch_hangup(HangupWatch<Stream>& watch) {
  while (watch.buffer.size() < watch.header_limit) {
    if (co_await watch_client(watch.stream, watch.buffer)) {
      co_return;
    }
  }
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

template <class Stream>
asio::awaitable<Response> run_until_hangup(HangupWatch<Stream>& watch,
                                           asio::awaitable<Response> work) {
  auto executor = co_await asio::this_coro::executor;
  auto handler_op = asio::co_spawn(executor, std::move(work), asio::deferred);
  auto watch_op = asio::co_spawn(executor, watch_hangup(watch), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(handler_op), std::move(watch_op));
  // The first to end cancels the other, and the group completes once both have.
  auto [order, handler_error, response, watch_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)watch_error;
  if (order[0] == 0) {
    if (handler_error) {
      std::rethrow_exception(handler_error);
    }
    co_return std::move(response);
  }
  // The client is gone: whatever the cancelled work ended with has nobody to go to.
  watch.gone = true;
  Response closed;
  closed.close = true;
  co_return closed;
}

// Watches the client for the whole of a streamed answer, one read at a time: a client that
// hangs up has the source drop its upstream at once, even while the source's own wait is still
// pending (it then ends that wait itself). Data the client sends meanwhile (a pipelined request)
// is kept in the buffer; once that holds header_limit bytes the watch parks until it is
// cancelled. Returns when the client is gone.
template <class Stream>
asio::awaitable<void> watch_streaming_client(Stream& stream, beast::flat_buffer& buffer,
                                             ChunkSource& source, std::size_t header_limit) {
  while (buffer.size() < header_limit) {
    const auto ec = co_await watch_client(stream, buffer);
    if (ec) {
      if (ec != asio::error::operation_aborted) {
        source.on_disconnect();
      }
      co_return;
    }
  }
  asio::steady_timer parked(co_await asio::this_coro::executor,
                            asio::steady_timer::time_point::max());
  (void)co_await parked.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Appends one chunk of a streamed body framed as Beast's chunk encoder frames it: the size in
// lower-case hex, CRLF, the bytes, CRLF.
inline void append_chunk(std::string& out, std::string_view piece) {
  char digits[2 * sizeof(std::size_t)];
  const auto end = std::to_chars(digits, digits + sizeof digits, piece.size(), 16).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
  out += "\r\n";
  out += piece;
  out += "\r\n";
}

inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Appends every piece the source has at hand as its own chunk, and the last chunk when the body
// ends among them. True when it ended.
inline bool append_ready_chunks(std::string& out, ChunkSource& source) {
  std::optional<std::string> piece;
  while (source.try_next(piece)) {
    if (!piece) {
      out += kLastChunk;
      return true;
    }
    if (!piece->empty()) {  // an empty chunk would end the body
      append_chunk(out, *piece);
    }
  }
  return false;
}

// Pulls the rest of a streamed body; each wait's piece goes out with whatever the source has at
// hand after it in one write, each piece its own chunk, the last chunk with the final pieces.
// `out` is the connection's reused write buffer. False when the connection cannot be reused.
template <class Stream>
asio::awaitable<bool> pump_stream(Stream& stream, ChunkSource& source, std::string& out,
                                  std::string_view peer) {
  for (bool ended = false; !ended;) {
    std::optional<std::string> piece = co_await source.next();
    out.clear();
    if (!piece) {
      if (const auto why = source.broken()) {
        kConnLog.error("connection {} ended: {}", peer, why->message);
        co_return false;
      }
      out += kLastChunk;
      ended = true;
    } else {
      if (!piece->empty()) {
        append_chunk(out, *piece);
      }
      ended = append_ready_chunks(out, source);
      if (out.empty()) {
        continue;
      }
    }
    auto [wec, wn] =
        co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) {
      source.on_disconnect();
      co_return false;
    }
  }
  co_return true;
}

inline void append_stream_head(std::string& out, const Response& response, unsigned version,
                               bool keep_alive);

// Writes a streamed body chunked. The head goes out with the pieces the source has at hand,
// and with the last chunk when the body ends among them: an answer that is all there costs one
// write and no watch. Otherwise one watch on the client runs beside the rest of the body (not one
// per chunk). False when the connection cannot be reused.
template <class Stream>
asio::awaitable<bool> write_stream(Stream& stream, beast::flat_buffer& buffer,
                                   const Response& response, unsigned version, bool keep_alive,
                                   std::size_t header_limit, std::string& out,
                                   std::string_view peer) {
  ChunkSource& source = *response.stream;
  out.clear();
  append_stream_head(out, response, version, keep_alive);
  const bool ended = append_ready_chunks(out, source);
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) {
    source.on_disconnect();
    co_return false;
  }
  if (ended) {
    co_return true;
  }
  // The first to end cancels the other. Not `||`: that goes on waiting for the client when the
  // source throws, and an upstream that broke would leave the client hanging.
  auto executor = co_await asio::this_coro::executor;
  auto pump_op = asio::co_spawn(executor, pump_stream(stream, source, out, peer), asio::deferred);
  auto watch_op = asio::co_spawn(
      executor, watch_streaming_client(stream, buffer, source, header_limit), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(pump_op), std::move(watch_op));
  auto [order, pump_error, reusable, watch_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)watch_error;
  if (order[0] == 0) {
    if (pump_error) {
      std::rethrow_exception(pump_error);
    }
    co_return reusable;
  }
  source.on_disconnect();
  co_return false;
}

// The status line as Beast writes it: "HTTP/<major>.<minor> <code> <reason>\r\n".
template <class Text>
void append_status_line(std::string& out, unsigned version, unsigned code, const Text& reason) {
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + (code / 10) % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
}

// The head of a response byte for byte as Beast's serializer writes it: the status line, then
// each field as stored, then the blank line.
template <class Fields>
std::string render_head(const bhttp::header<false, Fields>& head) {
  const unsigned version = head.version();
  const unsigned code = head.result_int();
  const auto reason = head.reason();
  std::size_t size = 13 + reason.size() + 4;
  for (const auto& field : head) {
    size += field.name_string().size() + field.value().size() + 4;
  }
  std::string out;
  out.reserve(size);
  append_status_line(out, version, code, reason);
  for (const auto& field : head) {
    const auto name = field.name_string();
    const auto value = field.value();
    out.append(name.data(), name.size());
    out += ": ";
    out.append(value.data(), value.size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

inline std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// Whether Beast would keep the response's own fields as they are, in their order: none it
// rewrites itself (Connection, Content-Length, Transfer-Encoding), no name twice (it would move
// the second beside the first), a status of three digits and HTTP/1.0 or 1.1.
inline bool head_is_plain(const Response& response, unsigned version) {
  if ((version != 10 && version != 11) || response.status > 999) {
    return false;
  }
  const auto& headers = response.headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string& name = headers[i].name;
    if (name.empty() || iequals_ascii(name, "connection") ||
        iequals_ascii(name, "content-length") || iequals_ascii(name, "transfer-encoding")) {
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (iequals_ascii(headers[j].name, name)) {
        return false;
      }
    }
  }
  return true;
}

// The head render_head writes for the same response, built without Beast's field list (which
// allocates each field): the response's fields (values trimmed as Beast trims them), then the
// Connection field keep_alive() adds, then Content-Length when `content_length` is given, or
// Transfer-Encoding as chunked(true) sets it when `chunked`. Only for a head_is_plain response.
inline void append_plain_head(std::string& out, const Response& response, unsigned version,
                              bool keep_alive, std::optional<std::size_t> content_length,
                              bool chunked = false) {
  const unsigned code = response.status;
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  std::size_t size = 13 + reason.size() + 2 + 26 + 40 + 2;
  for (const auto& h : response.headers) {
    size += h.name.size() + h.value.size() + 4;
  }
  out.reserve(out.size() + size);
  append_status_line(out, version, code, reason);
  for (const auto& h : response.headers) {
    out += h.name;
    out += ": ";
    out += trim_ows(h.value);
    out += "\r\n";
  }
  if (version == 11 && !keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10 && keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  if (content_length) {
    out += "Content-Length: ";
    out += std::to_string(*content_length);
    out += "\r\n";
  } else if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  out += "\r\n";
}

inline std::string render_plain_head(const Response& response, unsigned version, bool keep_alive,
                                     std::optional<std::size_t> content_length) {
  std::string out;
  append_plain_head(out, response, version, keep_alive, content_length);
  return out;
}

// Appends the head of a chunked answer, byte for byte as Beast's serializer writes the message
// {fields, keep_alive(keep_alive), chunked(true)}.
inline void append_stream_head(std::string& out, const Response& response, unsigned version,
                               bool keep_alive) {
  if (head_is_plain(response, version)) {
    append_plain_head(out, response, version, keep_alive, std::nullopt, true);
    return;
  }
  bhttp::response<bhttp::empty_body> head;
  fill_header(head, response, version, keep_alive);
  head.chunked(true);
  out += render_head(head.base());
}

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, beast::flat_buffer& buffer, Response& response,
                                     bool head_request, unsigned version, bool keep_alive,
                                     std::size_t header_limit, std::string& out,
                                     std::string_view peer) {
  clear_expiry(stream);
  const bool no_body = status_has_no_body(response.status);
  if (response.stream && !no_body && !head_request) {
    co_return co_await write_stream(stream, buffer, response, version, keep_alive, header_limit,
                                    out, peer);
  }
  const bool head_only = no_body || head_request;
  boost::system::error_code ec;
  if (head_is_plain(response, version)) {
    std::optional<std::size_t> length;
    if (!no_body && !response.stream) {
      length = response.body.size();
    }
    const std::string head = render_plain_head(response, version, keep_alive, length);
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head), head_only ? asio::const_buffer() : asio::buffer(response.body)};
    std::tie(ec, std::ignore) =
        co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  bhttp::response<bhttp::empty_body> message;
  fill_header(message, response, version, keep_alive);
  if (no_body) {
    message.erase(bhttp::field::content_length);
    message.erase(bhttp::field::transfer_encoding);
  } else if (response.stream) {
    message.erase(bhttp::field::content_length);
  } else {
    message.content_length(response.body.size());
  }
  if (!head_only && message.chunked()) {
    // A handler's own Transfer-Encoding: Beast chunk-encodes the body then; keep its writer.
    bhttp::response<bhttp::string_body> full(std::move(message.base()));
    full.body() = std::move(response.body);
    std::tie(ec, std::ignore) =
        co_await bhttp::async_write(stream, full, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  // One write of head and body (a single writev), not the serializer's walk over its buffers.
  const std::string head = render_head(message.base());
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(head), head_only ? asio::const_buffer() : asio::buffer(response.body)};
  std::tie(ec, std::ignore) =
      co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

inline bool is_client_gone(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == beast::error::timeout;
}

template <class Stream>
asio::awaitable<void> serve_connection_impl(Stream& stream, const Handler& handler,
                                            const ConnectionLimits& limits, const std::string& peer,
                                            HeadWatcher* watcher) {
  beast::flat_buffer buffer;
  // Every streamed answer of the connection is written from this one buffer.
  std::string out;
  bool first = true;
  for (;;) {
    bhttp::request_parser<bhttp::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    head.body_limit(boost::none);  // each reader sets its own
    set_expiry(stream, first ? limits.header_timeout : limits.idle_timeout);
    first = false;
    if (watcher != nullptr) {
      watcher->waiting_for_head();
    }
    auto [read_ec, n] = co_await bhttp::async_read_header(stream, buffer, head,
                                                          asio::as_tuple(asio::use_awaitable));
    (void)n;
    const auto ec = read_error(stream, read_ec);
    // The deadline covers the wait for the head only, not the handler's time.
    clear_expiry(stream);
    if (!ec && watcher != nullptr && !watcher->head_arrived()) {
      break;  // closed to make room for a newer connection
    }
    if (ec) {
      if (!is_client_gone(ec) &&
          ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
        const bool too_big = ec == bhttp::error::header_limit;
        kConnLog.debug("refusing request from {}: {}", peer, ec.message());
        Response refusal = text_reply(too_big ? 431 : 400,
                                      too_big ? "Request Header Fields Too Large" : "Bad Request");
        refusal.close = true;
        if (limits.date_field) {
          add_date_field(refusal);
        }
        co_await write_response(stream, buffer, refusal, false, 11, false, limits.header_limit, out,
                                peer);
      }
      break;
    }
    const auto& fields = head.get();
    Request request;
    request.method = std::string(fields.method_string());
    request.target = std::string(fields.target());
    request.peer = peer;
    request.headers.reserve(8);
    for (const auto& f : fields) {
      request.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    const unsigned version = fields.version();
    const bool head_request = request.method == "HEAD";
    bool keep_alive = fields.keep_alive();
    const bool has_body = !head.is_done();
    const auto content_length = head.content_length();
    ConnectionBody<Stream> body(stream, buffer, head, limits);
    request.body = &body;
    HangupWatch<Stream> watch{stream, buffer, limits.header_limit};
    request.hangup_guard = [&watch](asio::awaitable<Response> work) {
      return run_until_hangup(watch, std::move(work));
    };

    Response response;
    bool failed = false;
    try {
      response = co_await handler(request);
    } catch (const std::exception& e) {
      kConnLog.error("handler failed for {} {}: {}", request.method, request.path(), e.what());
      failed = true;
    }
    if (failed) {
      response = text_reply(500, "Internal Server Error");
      response.close = true;
    }
    if (watch.gone) {
      kConnLog.debug("{} hung up before the answer to {} {}", peer, request.method, request.path());
      break;
    }
    keep_alive = keep_alive && !response.close;
    if (limits.date_field) {
      add_date_field(response);
    }
    // A body the handler left unread is skipped after the reply when it is small; otherwise the
    // connection closes after the reply, which a client waiting on Expect: 100-continue needs.
    const bool unread = has_body && body.state() != BodyState::read;
    if (unread && (body.state() == BodyState::broken || body.expect_continue_pending() ||
                   (content_length && *content_length > limits.drain_limit))) {
      keep_alive = false;
    }
    if (!co_await write_response(stream, buffer, response, head_request, version, keep_alive,
                                 limits.header_limit, out, peer)) {
      break;
    }
    if (!keep_alive) {
      break;
    }
    if (unread && !co_await body.drain()) {
      break;
    }
  }
  close_stream(stream);
}

}  // namespace detail

// Serves HTTP/1.1 requests on one connection, one after another, until the client leaves, a
// timeout fires, a request cannot be parsed or a reply asks to close. Owns the stream. Never
// throws: a handler exception is answered 500 and logged. The handler must outlive the call.
template <class Stream>
boost::asio::awaitable<void> serve_connection(Stream stream, std::shared_ptr<const Handler> handler,
                                              ConnectionLimits limits, std::string peer) {
  try {
    co_await detail::serve_connection_impl(stream, *handler, limits, peer, nullptr);
  } catch (const std::exception& e) {
    detail::kConnLog.error("connection {} ended: {}", peer, e.what());
  }
}

// The same on a stream the caller owns (and may close from its strand), telling `watcher` of
// each wait for a request head. The stream, handler and watcher must outlive the call.
template <class Stream>
boost::asio::awaitable<void> serve_watched_connection(Stream& stream, const Handler& handler,
                                                      ConnectionLimits limits, std::string peer,
                                                      HeadWatcher& watcher) {
  try {
    co_await detail::serve_connection_impl(stream, handler, limits, peer, &watcher);
  } catch (const std::exception& e) {
    detail::kConnLog.error("connection {} ended: {}", peer, e.what());
  }
}

}  // namespace quilltap::http
