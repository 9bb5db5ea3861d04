/*
 * Serves the shell's page over HTTP on the loopback address and bridges callback-style shell code
 * to coroutines. Starting binds the port, builds the server, whose constructor sets up the routes
 * and hooks the hub to the shell's events, and then spawns the accept loop. A request passes the
 * Host and Origin checks before the router sees it. A command call parks its coroutine on a
 * Handoff until the reply arrives from whichever thread answers. An event goes from the hub into
 * each live subscriber's queue, which the open response stream drains. Both waits work alike:
 * state under a mutex, and a timer that is cancelled to wake the reader.
 */
#include "commands/page_server.hpp"

#include <openssl/crypto.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/json_body.hpp"
#include "http/listener.hpp"
#include "http/query.hpp"
#include "http/replies.hpp"
#include "json/writer.hpp"
#include "platform/random.hpp"
#include "shell/assets.hpp"
#include "util/text.hpp"

namespace quilltap::commands::page_server {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

// The error code of a failed start: the log target's last segment ("test_bridge").
std::string last_segment(std::string_view target) {
  // With "quilltap_lib::page_server" this gives "page_server". Without a colon, rfind returns
  // npos, adding 1 wraps it to 0, and the whole text is returned.
  return std::string(target.substr(target.rfind(':') + 1));
}

// CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match first.
// Timing can therefore tell the length of the token but not how many leading characters were
// right.
bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One reply handed from any thread to the coroutine that waits for it. The coroutine checks for
// the reply before each wait on its own executor, and the hand-over wakes it on that executor,
// so a reply can never fall between the check and the wait.
struct Handoff {
  // The timer is built from the member `executor`, not from `e`, which has already been moved
  // from; this needs `executor` to stay declared before `timer`. The expiry is the farthest time
  // point, so in practice only a cancel ends a wait.
  explicit Handoff(asio::any_io_executor e)
      : executor(std::move(e)), timer(executor, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;  // touched only on `executor`
  std::mutex mutex;
  std::optional<Reply> reply;  // guarded by mutex
};

// The returned callback shares ownership of the handoff, so a reply that comes after the waiting
// coroutine is gone still has somewhere to land.
std::function<void(Reply)> deliver_to(std::shared_ptr<Handoff> handoff) {
  return [handoff](Reply reply) {
    {
      std::lock_guard lock(handoff->mutex);
      handoff->reply = std::move(reply);
    }
    // Posted rather than called, because the replying thread must not touch the timer. The reply
    // is stored before this, so a wake-up that runs before the wait has begun loses nothing: the
    // next check finds the reply.
    asio::post(handoff->executor, [handoff] { handoff->timer.cancel(); });
  };
}

// Moves the reply out, so a handoff serves one receive only. A cancelled wait comes back as a
// value through as_tuple instead of an exception, and the loop then looks at the reply again.
asio::awaitable<Reply> receive(std::shared_ptr<Handoff> handoff) {
  for (;;) {
    {
      std::lock_guard lock(handoff->mutex);
      if (handoff->reply) {
        co_return std::move(*handoff->reply);
      }
    }
    (void)co_await handoff->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The streamed body of GET /events.
class EventStream final : public http::ChunkSource {
 public:
  explicit EventStream(std::shared_ptr<Subscriber> subscriber)
      : subscriber_(std::move(subscriber)) {}
  // Covers a stream dropped without a disconnect call. Closing twice is harmless, as it only sets
  // the flag again and posts another wake-up.
  ~EventStream() override { subscriber_->close(); }
  asio::awaitable<std::optional<std::string>> next() override { return subscriber_->next(); }
  void on_disconnect() override { subscriber_->close(); }

 private:
  // The lasting owner of the subscriber: the hub holds only a weak pointer, so the subscription
  // ends with this stream.
  std::shared_ptr<Subscriber> subscriber_;
};

// Runs detached, so the acceptor and handler are taken by value and live in the coroutine's frame.
// `name` is only a view: its text must last as long as the server runs.
asio::awaitable<void> serve_pages(asio::ip::tcp::acceptor acceptor,
                                  std::shared_ptr<const http::Handler> handler, log::Target log,
                                  std::string_view name) {
  auto served = co_await http::serve(std::move(acceptor), std::move(handler), http::ServeOptions{});
  if (!served) {
    log.error("{} stopped: {}", name, served.error().message);
  }
}

}  // namespace

// An event stream is split at line breaks and a blank line ends the event, so neither the name nor
// the JSON text may contain a raw line break.
std::string event_frame(std::string_view name, const json::Value& payload) {
  std::string frame = "event: ";
  frame += name;
  frame += "\ndata: ";
  frame += json::write_compact(payload);
  frame += "\n\n";
  return frame;
}

std::string new_token() {
  std::array<unsigned char, 32> bytes{};
  platform::fill_random(bytes);
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string token;
  // Each byte gives two digits, high half first: 0x3c becomes "3" and then "c", and leading zeros
  // are kept, so the length is fixed.
  for (const unsigned char byte : bytes) {
    token += kDigits[byte >> 4];
    token += kDigits[byte & 0x0f];
  }
  return token;
}

// The handoff uses the caller's own executor, so the check, the wait and the wake-up all run
// there. `start` must lead to a reply: there is no timeout, and without one the caller stays
// suspended.
asio::awaitable<Reply> await_reply(std::function<void(ReplyChannel)> start) {
  auto handoff = std::make_shared<Handoff>(co_await asio::this_coro::executor);
  // The operation may answer before this call returns; the reply is then already stored when
  // receive makes its first check, and no wait happens.
  start(deliver_to(handoff));
  co_return co_await receive(handoff);
}

// ---- subscribers -----------------------------------------------------------------------------

struct Subscriber::Waker {
  // The timer is a separate shared object so that a posted wake-up can hold it without holding the
  // subscriber.
  explicit Waker(asio::any_io_executor executor)
      : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

// The waker is built from the member executor_, which is declared, and so initialised, before
// waker_.
Subscriber::Subscriber(asio::any_io_executor executor)
    : executor_(std::move(executor)), waker_(std::make_shared<Waker>(executor_)) {}

void Subscriber::push(std::shared_ptr<const std::string> frame) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    // Checked before adding: 10,000 frames may wait, and the next one closes the subscriber. The
    // whole queue is dropped with it, so a slow client sees its stream end rather than go on with
    // a gap.
    if (frames_.size() >= kSubscriberBacklog) {
      closed_ = true;
      frames_.clear();
    } else {
      frames_.push_back(std::move(frame));
    }
  }
  // Also needed after an overflow, so that a waiting next() notices the closing. It runs once the
  // mutex is released.
  wake();
}

// Frames still queued are not delivered, since next() looks at closed_ before the queue.
void Subscriber::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake();
}

bool Subscriber::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// The task captures the waker and not `this`: it may run after the subscriber is destroyed, as
// when the stream's destructor closes it.
void Subscriber::wake() {
  // The timer lives on the stream's executor; the stream checks its queue before each wait on
  // that same executor, so a wake-up can never fall between the check and the wait.
  asio::post(executor_, [waker = waker_] { waker->timer.cancel(); });
}

asio::awaitable<std::optional<std::string>> Subscriber::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        co_return std::nullopt;
      }
      if (!frames_.empty()) {
        // Only the pointer is moved out of the queue. The text is const and shared with the other
        // subscribers, so returning it makes a copy, after the frame has left the queue.
        auto frame = std::move(frames_.front());
        frames_.pop_front();
        co_return *frame;
      }
    }
    waker_->timer.expires_at(asio::steady_timer::time_point::max());
    auto [error] = co_await waker_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)error;
    // Woken by an event, by close(), or cancelled because the client hung up (close() was
    // called first then): the loop tells them apart.
    const auto state = co_await asio::this_coro::cancellation_state;
    // A cancelled coroutine ends the stream here instead of going round into another wait.
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return std::nullopt;
    }
  }
}

// The frame is written once, before the lock, and its text is shared by every queue. Live
// subscribers are collected as strong pointers under the lock and pushed to after it, so none can
// be destroyed between the two steps.
void EventHub::publish(std::string_view name, const json::Value& payload) {
  auto frame = std::make_shared<const std::string>(event_frame(name, payload));
  std::vector<std::shared_ptr<Subscriber>> live;
  {
    std::lock_guard lock(mutex_);
    // Entries of ended streams are pruned only here, so they may linger until the next event. The
    // predicate runs once per element, so each live subscriber is collected once. closed() takes
    // the subscriber's mutex inside the hub's; keep that order, and never call the hub while
    // holding a subscriber's mutex.
    std::erase_if(subscribers_, [&](const std::weak_ptr<Subscriber>& weak) {
      auto subscriber = weak.lock();
      if (!subscriber || subscriber->closed()) {
        return true;
      }
      live.push_back(std::move(subscriber));
      return false;
    });
  }
  for (const auto& subscriber : live) {
    subscriber->push(frame);
  }
}

// The caller must keep the returned pointer: the hub's own entry is weak and expires with it.
std::shared_ptr<Subscriber> EventHub::subscribe(asio::any_io_executor executor) {
  auto subscriber = std::make_shared<Subscriber>(std::move(executor));
  std::lock_guard lock(mutex_);
  subscribers_.push_back(subscriber);
  return subscriber;
}

std::size_t EventHub::subscriber_count() const {
  std::lock_guard lock(mutex_);
  std::size_t live = 0;
  for (const auto& weak : subscribers_) {
    // Since pruning waits for an event, the list's size would count ended streams too; each entry
    // is checked instead.
    if (auto subscriber = weak.lock(); subscriber && !subscriber->closed()) {
      ++live;
    }
  }
  return live;
}

// ---- the server ------------------------------------------------------------------------------

PageServer::PageServer(PageServerOptions options, shell::Shell& shell,
                       std::shared_ptr<const Dispatcher> dispatcher, std::uint16_t port,
                       ExtraRoutes extra)
    : options_(std::move(options)), shell_(shell), dispatcher_(std::move(dispatcher)), port_(port) {
  // The routes capture `this`, and extra routes receive a server whose options, port and hub are
  // set but whose router_ is still empty. They may keep the reference but must not call handle()
  // during construction.
  router_ = std::make_shared<const http::Router>(make_router(extra));
  // The listener holds the hub by shared pointer, not the server, so an event that arrives after
  // the server is gone still has a valid hub.
  shell_.listen([hub = hub_](std::string_view name, const json::Value& payload) {
    hub->publish(name, payload);
  });
}

Result<std::shared_ptr<PageServer>> PageServer::start(PageServerOptions options,
                                                      shell::Shell& shell,
                                                      std::shared_ptr<const Dispatcher> dispatcher,
                                                      asio::any_io_executor executor,
                                                      ExtraRoutes extra) {
  const std::uint16_t ports[] = {options.port};
  auto acceptor = http::bind_first_free(executor, "127.0.0.1", ports);
  if (!acceptor) {
    return make_error(last_segment(options.log.name()),
                      std::string(options.name) + " cannot listen on 127.0.0.1:" +
                          std::to_string(options.port) + ": " + acceptor.error().message);
  }
  // Read back from the bound socket, since a configured port of 0 lets the system choose. The Host
  // and Origin checks and the page's address depend on the real number.
  const std::uint16_t port = acceptor->local_endpoint().port();
  // Copied out here because `options` is moved into the server just below, while the accept loop
  // and the log line still need both.
  const log::Target log = options.log;
  const std::string_view name = options.name;
  auto server = std::make_shared<PageServer>(std::move(options), shell, std::move(dispatcher), port,
                                             std::move(extra));
  // The handler owns the server, so it lives as long as the accept loop does, even if the caller
  // drops the returned pointer.
  auto handler = std::make_shared<const http::Handler>(
      [server](Request& request) { return server->handle(request); });
  asio::co_spawn(executor, serve_pages(std::move(acceptor).value(), std::move(handler), log, name),
                 asio::detached);
  log.info("{} listening on 127.0.0.1:{}", name, port);
  return server;
}

std::string PageServer::page_address() const {
  std::string address = "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + options_.token;
  // Stays inside the fragment, which a browser keeps to itself and does not send with its
  // requests.
  if (options_.page_host == page_calls::PageHost::kBrowser) {
    address += "&window=none";
  }
  return address;
}

http::Router PageServer::make_router(const ExtraRoutes& extra) {
  http::Router router;
  router.add("POST", "/invoke/{command}", [this](Request& request) { return invoke(request); });
  router.add("GET", "/events", [this](Request& request) { return events(request); });
  // An empty function would throw when called, so a server without routes of its own skips this.
  if (extra) {
    extra(router, *this);
  }
  // Every other GET is the embedded page (public bytes, no token), under the window's policy.
  router.set_fallback([](Request& request) -> asio::awaitable<Response> {
    if (request.method == "GET" || request.method == "HEAD") {
      if (const auto asset = shell::find_asset(request.target)) {
        Response response;
        // The nosniff header holds the browser to the declared type, and no-cache makes it check
        // with the server before reusing a stored copy.
        response.headers = {{"content-type", std::string(asset->content_type)},
                            {"content-security-policy", std::string(shell::kContentSecurityPolicy)},
                            {"x-content-type-options", "nosniff"},
                            {"cache-control", "no-cache"}};
        response.body = std::string(asset->bytes);
        co_return response;
      }
    }
    co_return http::text_reply(404, "not found");
  });
  return router;
}

asio::awaitable<Response> PageServer::handle(Request& request) const {
  const std::string port = std::to_string(port_);
  const std::string* host = request.header("host");
  if (host == nullptr || (*host != "127.0.0.1:" + port && *host != "localhost:" + port)) {
    options_.log.info("refused {} {} from {}: foreign Host", request.method, request.path(),
                      request.peer);
    co_return http::text_reply(421, "misdirected request");
  }
  // A missing Origin passes, because browsers leave it out of ordinary page loads; the value
  // "null" does not match and is refused.
  if (const std::string* origin = request.header("origin"); origin != nullptr &&
                                                            *origin != "http://127.0.0.1:" + port &&
                                                            *origin != "http://localhost:" + port) {
    options_.log.info("refused {} {} from {}: foreign Origin", request.method, request.path(),
                      request.peer);
    co_return http::text_reply(403, "forbidden origin");
  }
  // No token is checked here, since the page itself needs none. Each route that needs one must
  // call authorized() itself, extra routes included.
  co_return co_await router_->handle(request);
}

bool PageServer::authorized(const Request& request, bool query_token) const {
  if (const std::string* value = request.header("authorization")) {
    constexpr std::string_view kScheme = "bearer ";
    // The scheme is matched in any letter case, the token exactly. The size must exceed the 7
    // characters of "bearer ", so a header with no token after the scheme fails.
    if (value->size() > kScheme.size() &&
        util::ascii_lower(std::string_view(*value).substr(0, kScheme.size())) == kScheme &&
        constant_time_equal(std::string_view(*value).substr(kScheme.size()), options_.token)) {
      return true;
    }
  }
  // Reached also after a wrong header, so either place may carry the token. The browser's
  // EventSource cannot set request headers, which is where a token in the query helps.
  if (query_token) {
    constexpr std::string_view kKeys[] = {"token"};
    auto query = http::read_query(request.query(), kKeys);
    if (query && query->contains("token") &&
        constant_time_equal(query->at("token"), options_.token)) {
      return true;
    }
  }
  return false;
}

Response PageServer::refuse_unauthorized(const Request& request) const {
  options_.log.info("refused {} {} from {}: no valid token", request.method, request.path(),
                    request.peer);
  return http::text_reply(401, "unauthorized");
}

// The token is checked before the body is read, so a refused caller cannot make the server take in
// its data.
asio::awaitable<Response> PageServer::invoke(Request& request) const {
  if (!authorized(request)) {
    co_return refuse_unauthorized(request);
  }
  auto body = co_await request.read_body(http::kLanBodyLimit);
  if (!body) {
    co_return http::text_reply(body.error().code == http::kBodyTooLarge ? 413 : 400,
                               body.error().message);
  }
  const std::string* param = request.param("command");
  std::string name = param ? *param : std::string();
  // The page's own door, as in the window: the main window's permissions, then the dispatcher.
  const Reply reply = co_await await_reply([&](ReplyChannel channel) {
    page_calls::call(shell_, *dispatcher_, "main", std::move(name), std::move(body).value(),
                     std::move(channel), options_.page_host);
  });
  // A command that fails still answers 200: the failure is told by the "err" member of the
  // envelope, and HTTP errors are left for the token and the body.
  co_return http::json_text_reply(200, page_calls::reply_envelope(reply));
}

asio::awaitable<Response> PageServer::events(Request& request) const {
  if (!authorized(request, options_.events_token_in_query)) {
    co_return refuse_unauthorized(request);
  }
  // Subscribed before the answer's head goes out: a client that has the head sees every event
  // emitted from then on.
  auto subscriber = hub_->subscribe(co_await asio::this_coro::executor);
  Response response;
  response.headers.push_back({"content-type", "text/event-stream"});
  response.headers.push_back({"cache-control", "no-cache"});
  // The stream takes over the only lasting reference to the subscriber. Events emitted before the
  // client starts reading wait in its queue, up to the backlog.
  response.stream = std::make_shared<EventStream>(std::move(subscriber));
  co_return response;
}

}  // namespace quilltap::commands::page_server
