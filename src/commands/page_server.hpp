#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/page_calls.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "json/value.hpp"
#include "log/log.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

// The page on 127.0.0.1: the embedded page on every GET (public bytes, no token), its commands on
// POST /invoke/<command> (the page's door, commands/page_calls) and its events on GET /events,
// both behind a bearer token. The Host must name the server itself and an Origin, when sent, must
// be the server's own; no CORS headers are ever sent. The test bridge is one such server (with
// its tray route), the page a browser opens where the shell has no window is another.
namespace quilltap::commands::page_server {

// A subscriber with more undelivered events than this is closed.
inline constexpr std::size_t kSubscriberBacklog = 10'000;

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

// A new token for a page server: 64 hexadecimal digits from the system's random source. Any
// thread.
std::string new_token();

// Starts an operation that answers through a reply channel from any thread, and resumes on the
// calling coroutine's executor once it has answered.
boost::asio::awaitable<Reply> await_reply(std::function<void(ReplyChannel)> start);

struct PageServerOptions {
  std::string token;
  std::uint16_t port = 0;  // 0: any free port
  // The server's name in its log lines ("test bridge") and the target they go to.
  std::string_view name;
  log::Target log{"quilltap_lib::page_server"};
  // GET /events also takes the token as ?token=<token>; no other request ever does.
  bool events_token_in_query = false;
  // Where the page runs: in the browser, the window commands answer an error.
  page_calls::PageHost page_host = page_calls::PageHost::kWindow;
};

class PageServer;
// Adds routes of one server's own before the page's; called once, at construction.
using ExtraRoutes = std::function<void(http::Router& router, const PageServer& server)>;

class PageServer {
 public:
  // Binds 127.0.0.1 at the configured port, subscribes the hub to `shell`'s events and serves
  // on `executor` until the process ends. Logs "<name> listening on 127.0.0.1:<port>" (never the
  // token). Fails when the port cannot be bound. `shell` must outlive it.
  static Result<std::shared_ptr<PageServer>> start(PageServerOptions options, shell::Shell& shell,
                                                   std::shared_ptr<const Dispatcher> dispatcher,
                                                   boost::asio::any_io_executor executor,
                                                   ExtraRoutes extra = {});

  std::uint16_t port() const { return port_; }
  // The page's address with the token in its fragment, never in the query:
  // "http://127.0.0.1:<port>/#token=<token>", followed by "&window=none" for a page in the
  // browser. A secret: never logged.
  std::string page_address() const;

  // The server's requests; public for tests that drive it without a socket.
  boost::asio::awaitable<http::Response> handle(http::Request& request) const;

  // True when the request carries the bearer token (compared in constant time), or, with
  // `query_token`, the token as ?token=<token>.
  bool authorized(const http::Request& request, bool query_token = false) const;
  // Logs the refusal of a request without a valid token (peer and path, never a header) and
  // answers 401.
  http::Response refuse_unauthorized(const http::Request& request) const;

  shell::Shell& shell() const { return shell_; }

  PageServer(PageServerOptions options, shell::Shell& shell,
             std::shared_ptr<const Dispatcher> dispatcher, std::uint16_t port, ExtraRoutes extra);

 private:
  http::Router make_router(const ExtraRoutes& extra);
  boost::asio::awaitable<http::Response> invoke(http::Request& request) const;
  boost::asio::awaitable<http::Response> events(http::Request& request) const;

  PageServerOptions options_;
  shell::Shell& shell_;
  std::shared_ptr<const Dispatcher> dispatcher_;
  std::uint16_t port_;
  std::shared_ptr<EventHub> hub_ = std::make_shared<EventHub>();
  std::shared_ptr<const http::Router> router_;
};

}  // namespace quilltap::commands::page_server
