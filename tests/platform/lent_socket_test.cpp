// A socket another owner keeps, watched for readiness on an executor and given back untouched.

#include "platform/lent_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace quilltap::platform {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// A connected loopback pair owned by a context of its own, never run: the owner's side plays
// the library that made the socket; the lent side's waits run on `io`.
class LentSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asio::ip::tcp::acceptor acceptor(owner_io_, {asio::ip::address_v4::loopback(), 0});
    owned_.connect(acceptor.local_endpoint());
    acceptor.accept(peer_);
  }

  void lend(LentSocket& socket) {
    error_code ec;
    lend_socket(socket, owned_.native_handle(), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // The owner's side still carries bytes both ways after the watch.
  void expect_owner_still_connected() {
    asio::write(peer_, asio::buffer(std::string("ping")));
    std::string got(4, '\0');
    asio::read(owned_, asio::buffer(got));
    EXPECT_EQ(got, "ping");
    asio::write(owned_, asio::buffer(std::string("pong")));
    asio::read(peer_, asio::buffer(got));
    EXPECT_EQ(got, "pong");
  }

  asio::io_context owner_io_;
  asio::ip::tcp::socket owned_{owner_io_};
  asio::ip::tcp::socket peer_{owner_io_};
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
};

TEST_F(LentSocketTest, ReadWaitEndsOnItsStrandOnlyOnceBytesArriveAndLeavesThemUnread) {
  LentSocket socket(strand_);
  lend(socket);
  std::promise<std::pair<error_code, bool>> ended;
  socket.async_wait(LentSocket::wait_read, [&](error_code ec) {
    ended.set_value({ec, strand_.running_in_this_thread()});
  });
  // A pending wait is work: run() does not return while it waits.
  std::thread runner([&] { io_.run(); });
  auto result = ended.get_future();
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
  asio::write(peer_, asio::buffer(std::string("x")));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  runner.join();
  const auto [ec, on_strand] = result.get();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(on_strand);
  EXPECT_EQ(socket.release(), owned_.native_handle());
  char byte = 0;
  asio::read(owned_, asio::buffer(&byte, 1));
  EXPECT_EQ(byte, 'x');
  expect_owner_still_connected();
}

TEST_F(LentSocketTest, WriteWaitEndsAtOnceOnAConnectedSocket) {
  LentSocket socket(strand_);
  lend(socket);
  std::optional<error_code> ended;
  socket.async_wait(LentSocket::wait_write, [&](error_code ec) { ended = ec; });
  io_.run_for(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(*ended) << ended->message();
}

TEST_F(LentSocketTest, ReleaseAbortsPendingWaitsAndNeverClosesTheSocket) {
  std::optional<error_code> read_ended;
  {
    LentSocket socket(strand_);
    lend(socket);
    socket.async_wait(LentSocket::wait_read, [&](error_code ec) { read_ended = ec; });
    EXPECT_EQ(socket.release(), owned_.native_handle());
    EXPECT_FALSE(socket.is_open());
  }
  // Nothing is left pending once the aborted wait has run.
  io_.run_for(10s);
  EXPECT_TRUE(io_.stopped());
  ASSERT_TRUE(read_ended.has_value());
  EXPECT_EQ(*read_ended, asio::error::operation_aborted);
  // Bytes that come after the release reach no watch.
  asio::write(peer_, asio::buffer(std::string("late")));
  std::string got(4, '\0');
  asio::read(owned_, asio::buffer(got));
  EXPECT_EQ(got, "late");
  expect_owner_still_connected();
}

TEST_F(LentSocketTest, PeerClosingEndsAReadWaitWithoutAnError) {
  // The owner finds the end of the stream when it reads; the wait only says "look now".
  LentSocket socket(strand_);
  lend(socket);
  std::optional<error_code> ended;
  socket.async_wait(LentSocket::wait_read, [&](error_code ec) { ended = ec; });
  peer_.close();
  io_.run_for(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(*ended) << ended->message();
  (void)socket.release();
}

TEST_F(LentSocketTest, AContextGoingAwayDropsItsPendingWaitsUncalled) {
  auto io = std::make_unique<asio::io_context>();
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = token;
  bool called = false;
  // The wait holds the socket, as a watch's handler holds the watch: only the context's end
  // breaks that cycle.
  auto socket = std::make_shared<LentSocket>(io->get_executor());
#ifdef _WIN32
  const LentSocket::native_handle_type handle = owned_.native_handle();
#else
  // The descriptor form closes what it still holds when it is destroyed: it gets a copy.
  const LentSocket::native_handle_type handle = ::dup(owned_.native_handle());
#endif
  error_code ec;
  lend_socket(*socket, handle, ec);
  ASSERT_FALSE(ec) << ec.message();
  socket->async_wait(LentSocket::wait_read,
                     [socket, token = std::move(token), &called](error_code) { called = true; });
  socket.reset();
  io.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(called);
  expect_owner_still_connected();
}

TEST_F(LentSocketTest, ContextsMadeAfterOthersWentAwayStillGetTheirWaits) {
  // A new context may take the place (and the address) of one that went away.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto io = std::make_unique<asio::io_context>();
    LentSocket socket(io->get_executor());
    lend(socket);
    std::optional<error_code> ended;
    socket.async_wait(LentSocket::wait_write, [&](error_code ec) { ended = ec; });
    io->run_for(10s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(*ended) << ended->message();
    (void)socket.release();
  }
}

}  // namespace
}  // namespace quilltap::platform
