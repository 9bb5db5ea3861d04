/*
 * Checks that a read on a timed socket obeys the deadline set last. Each case sets one deadline,
 * replaces or lifts it, starts a read and lets a client write after a delay. The outcome is then
 * either a failed read with the socket closed or the text "hi".
 */
#include "http/timed_socket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace quilltap::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// The delays are chosen so that an outdated deadline would flip the result. Moving from 50 to 1500
// ms with data at 300 ms fails if the old limit still acts. Moving from 5000 to 50 ms with data at
// 3000 ms succeeds wrongly if the new one is ignored.
struct DeadlineCase {
  const char* name;
  milliseconds first;
  std::optional<milliseconds> then;  // nothing: expires_never()
  milliseconds client_sends_after;
  bool times_out;
};

// One read on a loopback connection under the deadlines of `c`, the client writing "hi" after
// its delay.
TEST(TimedSocket, AReadEndsAtItsDeadlineAndOnlyThen) {
  const DeadlineCase cases[] = {
      {"silent client", milliseconds(50), milliseconds(50), milliseconds(3000), true},
      {"deadline moved later", milliseconds(50), milliseconds(1500), milliseconds(300), false},
      {"deadline moved earlier", milliseconds(5000), milliseconds(50), milliseconds(3000), true},
      {"deadline lifted", milliseconds(50), std::nullopt, milliseconds(300), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    // This blocking connect can finish before accept is called, because the system completes the
    // handshake for a listening socket.
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted(asio::make_strand(io));
    acceptor.accept(accepted);
    TimedSocket stream(std::move(accepted));

    stream.expires_after(c.first);
    if (c.then) {
      stream.expires_after(*c.then);
    } else {
      stream.expires_never();
    }
    std::array<char, 16> data{};
    // Empty means the read is still pending; a value that holds no error means it succeeded.
    std::optional<boost::system::error_code> result;
    std::size_t got = 0;
    stream.async_read_some(asio::buffer(data), [&](boost::system::error_code ec, std::size_t n) {
      result = ec;
      got = n;
    });
    asio::steady_timer send(io, c.client_sends_after);
    send.async_wait([&](boost::system::error_code ec) {
      // Skips the write once the read has ended, since a timed-out socket is already closed.
      if (!ec && !result) {
        asio::write(client, asio::buffer(std::string_view("hi")));
      }
    });
    const auto started = std::chrono::steady_clock::now();
    while (!result && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
      // Runs in short slices, so the loop ends soon after the read does instead of waiting for the
      // client's timer.
      io.run_for(milliseconds(50));
    }
    ASSERT_TRUE(result.has_value()) << "the read never ended";
    if (c.times_out) {
      EXPECT_TRUE(*result) << "the read should have failed";
      EXPECT_TRUE(stream.timed_out());
      EXPECT_FALSE(stream.socket().is_open());
    } else {
      EXPECT_FALSE(*result) << result->message();
      EXPECT_EQ(std::string(data.data(), got), "hi");
      EXPECT_FALSE(stream.timed_out());
    }
  }
}

}  // namespace
}  // namespace quilltap::http
