/*
 * Gives tests a plain HTTP client over one TCP socket. Connecting and sending block directly,
 * while reads start an asynchronous operation and drive the private io_context on the calling
 * thread until it completes or its deadline passes. Reading a response can take in more bytes than
 * it needs; these stay in a buffer that later calls to read_response and read_bytes use first.
 * Helpers build a request as text, exchange it on a connection of its own, or run a shell command
 * and collect its output.
 */
#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>

namespace quilltap::testing_support {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct TestConnection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
  // Set once by the constructor; a connection lost later does not change it.
  bool ok = false;

  // Runs the io_context until the operation finished or the deadline passed.
  bool run(std::chrono::milliseconds deadline, const bool& done) {
    // An io_context that has run out of work counts as stopped, and without restart the next
    // run_for would return at once.
    io.restart();
    io.run_for(deadline);
    if (!done) {
      boost::system::error_code ec;
      // Cancelling only queues the handler with an error. The second run lets it execute while the
      // caller's buffers and flags, which it refers to, still exist.
      socket.cancel(ec);
      io.restart();
      io.run_for(std::chrono::seconds(2));
      return false;
    }
    return true;
  }
};

TestConnection::TestConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  impl_->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  impl_->ok = !ec;
}

TestConnection::TestConnection(const std::string& address, std::uint16_t port,
                               const std::string& source)
    : impl_(std::make_unique<Impl>()) {
  // Each step runs only if the ones before it succeeded, so one test of ec at the end covers them
  // all. The source address has to be bound between open and connect; port 0 leaves the source
  // port to the system.
  boost::system::error_code ec;
  const tcp::endpoint to(asio::ip::make_address(address, ec), port);
  if (!ec) impl_->socket.open(to.protocol(), ec);
  if (!ec && !source.empty()) {
    const auto from = asio::ip::make_address(source, ec);
    if (!ec) impl_->socket.bind(tcp::endpoint(from, 0), ec);
  }
  if (!ec) impl_->socket.connect(to, ec);
  impl_->ok = !ec;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
TestConnection::~TestConnection() = default;

bool TestConnection::connected() const { return impl_->ok; }

bool TestConnection::send(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

std::optional<ClientResponse> TestConnection::read_response(std::chrono::milliseconds deadline) {
  bhttp::response_parser<bhttp::string_body> parser;
  // A body above 64 MiB ends the read with an error, so the caller gets no response.
  parser.body_limit(64 * 1024 * 1024);
  bool done = false;
  boost::system::error_code result;
  bhttp::async_read(impl_->socket, impl_->buffer, parser,
                    [&](boost::system::error_code ec, std::size_t) {
                      result = ec;
                      done = true;
                    });
  if (!impl_->run(deadline, done) || result) {
    return std::nullopt;
  }
  ClientResponse out;
  const auto& message = parser.get();
  out.status = message.result_int();
  for (const auto& f : message) {
    std::string name(f.name_string());
    for (auto& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // emplace keeps the first value when a name repeats, so of two Set-Cookie headers the second
    // is dropped.
    out.headers.emplace(std::move(name), std::string(f.value()));
  }
  out.body = message.body();
  return out;
}

std::string TestConnection::read_bytes(std::size_t count, std::chrono::milliseconds deadline) {
  std::string out;
  // Bytes the response parser buffered come first.
  const auto buffered = impl_->buffer.size();
  if (buffered > 0) {
    // Takes no more than was asked for; what is left stays buffered for the next read.
    const auto take = std::min(buffered, count);
    out.assign(static_cast<const char*>(impl_->buffer.data().data()), take);
    impl_->buffer.consume(take);
  }
  if (out.size() >= count) {
    return out;
  }
  std::string rest(count - out.size(), '\0');
  bool done = false;
  std::size_t got = 0;
  asio::async_read(impl_->socket, asio::buffer(rest),
                   [&](boost::system::error_code, std::size_t n) {
                     // Set on failure and cancellation as well, so a read cut short still returns
                     // what came. With count 10, 4 bytes buffered and 3 more before the deadline,
                     // the result has 7 bytes.
                     got = n;
                     done = true;
                   });
  impl_->run(deadline, done);
  out.append(rest.data(), got);
  return out;
}

bool TestConnection::read_until(std::string& seen, std::string_view text,
                                std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (seen.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    // Reading one byte at a time leaves whatever follows the text for the next call, and the short
    // wait lets the loop look at the overall deadline again.
    seen += read_bytes(1, std::chrono::milliseconds(20));
  }
  return true;
}

bool TestConnection::closed_by_peer(std::chrono::milliseconds deadline) {
  // One fixed end for the whole wait: bytes that still arrive are read and discarded, and do not
  // extend it.
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    char byte = 0;
    bool done = false;
    boost::system::error_code result;
    impl_->socket.async_read_some(asio::buffer(&byte, 1),
                                  [&](boost::system::error_code ec, std::size_t) {
                                    result = ec;
                                    done = true;
                                  });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !impl_->run(left, done)) {
      return false;
    }
    if (result) {
      return true;  // EOF or reset
    }
  }
}

void TestConnection::close() {
  // Errors are ignored, so closing a connection that the peer has already dropped is fine.
  boost::system::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket.close(ec);
}

std::optional<ClientResponse> http_request(std::uint16_t port, std::string_view raw) {
  TestConnection connection(port);
  if (!connection.connected() || !connection.send(raw)) {
    return std::nullopt;
  }
  // Waits for the default deadline of 10 seconds; the connection closes on return.
  return connection.read_response();
}

std::string raw_request(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [name, value] : headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  // The length counts bytes, not characters: a body of "é" in UTF-8 is sent with Content-Length 2.
  if (!body.empty()) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

CommandOutput run_command(const std::string& command_line) {
  CommandOutput result;
  FILE* pipe = ::popen(command_line.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char chunk[4096];
  std::size_t n = 0;
  // The pipe is read to its end before pclose waits for the command, which could otherwise block
  // on a full pipe.
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    result.out.append(chunk, n);
  }
  const int status = ::pclose(pipe);
  // In a wait status the low seven bits are zero after a normal exit and the next byte holds the
  // exit code: 768 (0x300) gives 3. A command killed by signal 9 has status 9 and gives -1, as
  // does a failed pclose.
  result.status = (status >= 0 && (status & 0x7f) == 0) ? ((status >> 8) & 0xff) : -1;
  return result;
}

}  // namespace quilltap::testing_support
