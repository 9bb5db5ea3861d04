#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "json/value.hpp"
#include "platform/environment.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

// The test bridge: the dispatcher, the UI events and the tray clicks on 127.0.0.1, so that
// process-level and browser tests drive the real core. Off unless QUILLTAP_TEST_BRIDGE_TOKEN is
// set. Every call but the public page needs the token; the Host must name the bridge itself and
// an Origin, when sent, must be the bridge's own. No CORS headers are ever sent.
namespace quilltap::commands::test_bridge {

inline constexpr std::string_view kTokenVariable = "QUILLTAP_TEST_BRIDGE_TOKEN";
inline constexpr std::string_view kPortVariable = "QUILLTAP_TEST_BRIDGE_PORT";
inline constexpr std::size_t kMinTokenLength = 32;
// A subscriber with more undelivered events than this is closed.
inline constexpr std::size_t kSubscriberBacklog = 10'000;

struct BridgeConfig {
  std::string token;
  std::uint16_t port = 0;  // 0: any free port
};

// Nothing when the token variable is unset. An error (the text for standard error) for a token
// shorter than 32 characters or a port that is not a number from 0 to 65535. Never logs the
// token.
Result<std::optional<BridgeConfig>> bridge_config(const platform::Environment& environment);

// "event: <name>\ndata: <compact JSON>\n\n".
std::string event_frame(std::string_view name, const json::Value& payload);

// One /events stream: its frames in emit order, from the moment it subscribed.
class Subscriber {
 public:
  explicit Subscriber(boost::asio::any_io_executor executor);

  // Appends a frame and wakes the stream; past the backlog the subscriber is closed instead.
  // Never blocks on I/O. Any thread.
  void push(std::shared_ptr<const std::string> frame);
  // The next frame, or nothing once the subscriber is closed or its client went away. On the
  // executor given at construction.
  boost::asio::awaitable<std::optional<std::string>> next();
  // The client went away (or the backlog overflowed): next() ends. Any thread.
  void close();
  bool closed() const;

 private:
  void wake();

  boost::asio::any_io_executor executor_;
  struct Waker;
  std::shared_ptr<Waker> waker_;  // touched only on executor_
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<std::shared_ptr<const std::string>> frames_;
  bool closed_ = false;
};

// The fan-out from the shell's event listener to every subscriber. The listener only writes the
// frame text and appends it to each queue: no I/O and no state access on the emitting thread,
// where a state lock may be held. Any thread.
class EventHub {
 public:
  void publish(std::string_view name, const json::Value& payload);
  std::shared_ptr<Subscriber> subscribe(boost::asio::any_io_executor executor);
  std::size_t subscriber_count() const;

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::weak_ptr<Subscriber>> subscribers_;
};

class TestBridge {
 public:
  // Binds 127.0.0.1 at the configured port, subscribes the hub to `shell`'s events and serves
  // on `executor` until the process ends. Logs "test bridge listening on 127.0.0.1:<port>" under
  // quilltap_lib::test_bridge. Fails when the port cannot be bound. `shell` must outlive it.
  static Result<std::shared_ptr<TestBridge>> start(BridgeConfig config, shell::Shell& shell,
                                                   std::shared_ptr<const Dispatcher> dispatcher,
                                                   boost::asio::any_io_executor executor);

  std::uint16_t port() const { return port_; }

  // The bridge's requests; public for tests that drive it without a socket.
  boost::asio::awaitable<http::Response> handle(http::Request& request) const;

  TestBridge(BridgeConfig config, shell::Shell& shell, std::shared_ptr<const Dispatcher> dispatcher,
             std::uint16_t port);

 private:
  http::Router make_router();
  bool authorized(const http::Request& request, bool query_token) const;
  boost::asio::awaitable<http::Response> invoke(http::Request& request) const;
  boost::asio::awaitable<http::Response> events(http::Request& request) const;
  boost::asio::awaitable<http::Response> tray(http::Request& request) const;

  BridgeConfig config_;
  shell::Shell& shell_;
  std::shared_ptr<const Dispatcher> dispatcher_;
  std::uint16_t port_;
  std::shared_ptr<EventHub> hub_ = std::make_shared<EventHub>();
  std::shared_ptr<const http::Router> router_;
};

}  // namespace quilltap::commands::test_bridge
