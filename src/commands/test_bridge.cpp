#include "commands/test_bridge.hpp"

#include <openssl/crypto.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <mutex>

#include "commands/page_calls.hpp"
#include "http/json_body.hpp"
#include "http/listener.hpp"
#include "http/query.hpp"
#include "http/replies.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "shell/assets.hpp"
#include "util/text.hpp"

namespace quilltap::commands::test_bridge {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

constexpr log::Target kLog("quilltap_lib::test_bridge");

constexpr std::array<std::string_view, 4> kTrayItems = {"show", "show_pairing", "refresh_agents",
                                                        "quit"};
bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Response envelope(const Reply& reply) {
  return http::json_text_reply(200, page_calls::reply_envelope(reply));
}

// One reply handed from any thread to the coroutine that waits for it. The coroutine checks for
// the reply before each wait on its own executor, and the hand-over wakes it on that executor,
// so a reply can never fall between the check and the wait.
struct Handoff {
  explicit Handoff(asio::any_io_executor e)
      : executor(std::move(e)), timer(executor, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;  // touched only on `executor`
  std::mutex mutex;
  std::optional<Reply> reply;  // guarded by mutex
};

std::function<void(Reply)> deliver_to(std::shared_ptr<Handoff> handoff) {
  return [handoff](Reply reply) {
    {
      std::lock_guard lock(handoff->mutex);
      handoff->reply = std::move(reply);
    }
    asio::post(handoff->executor, [handoff] { handoff->timer.cancel(); });
  };
}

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
  ~EventStream() override { subscriber_->close(); }
  asio::awaitable<std::optional<std::string>> next() override { return subscriber_->next(); }
  void on_disconnect() override { subscriber_->close(); }

 private:
  std::shared_ptr<Subscriber> subscriber_;
};

asio::awaitable<void> serve_bridge(asio::ip::tcp::acceptor acceptor,
                                   std::shared_ptr<const http::Handler> handler) {
  auto served = co_await http::serve(std::move(acceptor), std::move(handler), http::ServeOptions{});
  if (!served) {
    kLog.error("test bridge stopped: {}", served.error().message);
  }
}

}  // namespace

// ---- configuration ---------------------------------------------------------------------------

Result<std::optional<BridgeConfig>> bridge_config(const platform::Environment& environment) {
  const auto token = environment.get(kTokenVariable);
  if (!token) {
    return std::optional<BridgeConfig>();
  }
  if (token->size() < kMinTokenLength) {
    return make_error("test_bridge", std::string(kTokenVariable) + " must be at least " +
                                         std::to_string(kMinTokenLength) + " characters long");
  }
  BridgeConfig config;
  config.token = *token;
  if (const auto port = environment.get(kPortVariable); port && !port->empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (error != std::errc() || end != port->data() + port->size() || value > 65535) {
      return make_error("test_bridge",
                        std::string(kPortVariable) + " is not a port number: " + *port);
    }
    config.port = static_cast<std::uint16_t>(value);
  }
  return std::optional<BridgeConfig>(std::move(config));
}

std::string event_frame(std::string_view name, const json::Value& payload) {
  std::string frame = "event: ";
  frame += name;
  frame += "\ndata: ";
  frame += json::write_compact(payload);
  frame += "\n\n";
  return frame;
}

// ---- subscribers -----------------------------------------------------------------------------

struct Subscriber::Waker {
  explicit Waker(asio::any_io_executor executor)
      : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

Subscriber::Subscriber(asio::any_io_executor executor)
    : executor_(std::move(executor)), waker_(std::make_shared<Waker>(executor_)) {}

void Subscriber::push(std::shared_ptr<const std::string> frame) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    if (frames_.size() >= kSubscriberBacklog) {
      closed_ = true;
      frames_.clear();
    } else {
      frames_.push_back(std::move(frame));
    }
  }
  wake();
}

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
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return std::nullopt;
    }
  }
}

void EventHub::publish(std::string_view name, const json::Value& payload) {
  auto frame = std::make_shared<const std::string>(event_frame(name, payload));
  std::vector<std::shared_ptr<Subscriber>> live;
  {
    std::lock_guard lock(mutex_);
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
    if (auto subscriber = weak.lock(); subscriber && !subscriber->closed()) {
      ++live;
    }
  }
  return live;
}

// ---- the bridge ------------------------------------------------------------------------------

TestBridge::TestBridge(BridgeConfig config, shell::Shell& shell,
                       std::shared_ptr<const Dispatcher> dispatcher, std::uint16_t port)
    : config_(std::move(config)), shell_(shell), dispatcher_(std::move(dispatcher)), port_(port) {
  router_ = std::make_shared<const http::Router>(make_router());
  shell_.listen([hub = hub_](std::string_view name, const json::Value& payload) {
    hub->publish(name, payload);
  });
}

Result<std::shared_ptr<TestBridge>> TestBridge::start(BridgeConfig config, shell::Shell& shell,
                                                      std::shared_ptr<const Dispatcher> dispatcher,
                                                      asio::any_io_executor executor) {
  const std::uint16_t ports[] = {config.port};
  auto acceptor = http::bind_first_free(executor, "127.0.0.1", ports);
  if (!acceptor) {
    return make_error("test_bridge",
                      "test bridge cannot listen on 127.0.0.1:" + std::to_string(config.port) +
                          ": " + acceptor.error().message);
  }
  const std::uint16_t port = acceptor->local_endpoint().port();
  auto bridge = std::make_shared<TestBridge>(std::move(config), shell, std::move(dispatcher), port);
  auto handler = std::make_shared<const http::Handler>(
      [bridge](Request& request) { return bridge->handle(request); });
  asio::co_spawn(executor, serve_bridge(std::move(acceptor).value(), std::move(handler)),
                 asio::detached);
  kLog.info("test bridge listening on 127.0.0.1:{}", port);
  return bridge;
}

http::Router TestBridge::make_router() {
  http::Router router;
  router.add("POST", "/invoke/{command}", [this](Request& request) { return invoke(request); });
  router.add("GET", "/events", [this](Request& request) { return events(request); });
  router.add("POST", "/tray/{id}", [this](Request& request) { return tray(request); });
  // Every other GET is the embedded page (public bytes, no token), under the window's policy.
  router.set_fallback([](Request& request) -> asio::awaitable<Response> {
    if (request.method == "GET" || request.method == "HEAD") {
      if (const auto asset = shell::find_asset(request.target)) {
        Response response;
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

asio::awaitable<Response> TestBridge::handle(Request& request) const {
  const std::string port = std::to_string(port_);
  const std::string* host = request.header("host");
  if (host == nullptr || (*host != "127.0.0.1:" + port && *host != "localhost:" + port)) {
    kLog.info("refused {} {} from {}: foreign Host", request.method, request.path(), request.peer);
    co_return http::text_reply(421, "misdirected request");
  }
  if (const std::string* origin = request.header("origin"); origin != nullptr &&
                                                            *origin != "http://127.0.0.1:" + port &&
                                                            *origin != "http://localhost:" + port) {
    kLog.info("refused {} {} from {}: foreign Origin", request.method, request.path(),
              request.peer);
    co_return http::text_reply(403, "forbidden origin");
  }
  co_return co_await router_->handle(request);
}

bool TestBridge::authorized(const Request& request, bool query_token) const {
  if (const std::string* value = request.header("authorization")) {
    constexpr std::string_view kScheme = "bearer ";
    if (value->size() > kScheme.size() &&
        util::ascii_lower(std::string_view(*value).substr(0, kScheme.size())) == kScheme &&
        constant_time_equal(std::string_view(*value).substr(kScheme.size()), config_.token)) {
      return true;
    }
  }
  if (query_token) {
    constexpr std::string_view kKeys[] = {"token"};
    auto query = http::read_query(request.query(), kKeys);
    if (query && query->contains("token") &&
        constant_time_equal(query->at("token"), config_.token)) {
      return true;
    }
  }
  return false;
}

asio::awaitable<Response> TestBridge::invoke(Request& request) const {
  if (!authorized(request, false)) {
    kLog.info("refused {} {} from {}: no valid token", request.method, request.path(),
              request.peer);
    co_return http::text_reply(401, "unauthorized");
  }
  auto body = co_await request.read_body(http::kLanBodyLimit);
  if (!body) {
    co_return http::text_reply(body.error().code == http::kBodyTooLarge ? 413 : 400,
                               body.error().message);
  }
  const std::string* param = request.param("command");
  std::string name = param ? *param : std::string();
  auto handoff = std::make_shared<Handoff>(co_await asio::this_coro::executor);
  // The page's own door, as in the window: the main window's permissions, then the dispatcher.
  page_calls::call(shell_, *dispatcher_, "main", std::move(name), std::move(body).value(),
                   deliver_to(handoff));
  const Reply reply = co_await receive(handoff);
  co_return envelope(reply);
}

asio::awaitable<Response> TestBridge::events(Request& request) const {
  if (!authorized(request, true)) {
    kLog.info("refused {} {} from {}: no valid token", request.method, request.path(),
              request.peer);
    co_return http::text_reply(401, "unauthorized");
  }
  // Subscribed before the answer's head goes out: a client that has the head sees every event
  // emitted from then on.
  auto subscriber = hub_->subscribe(co_await asio::this_coro::executor);
  Response response;
  response.headers.push_back({"content-type", "text/event-stream"});
  response.headers.push_back({"cache-control", "no-cache"});
  response.stream = std::make_shared<EventStream>(std::move(subscriber));
  co_return response;
}

asio::awaitable<Response> TestBridge::tray(Request& request) const {
  if (!authorized(request, false)) {
    kLog.info("refused {} {} from {}: no valid token", request.method, request.path(),
              request.peer);
    co_return http::text_reply(401, "unauthorized");
  }
  const std::string* param = request.param("id");
  const std::string id = param ? *param : std::string();
  bool known = false;
  for (const auto item : kTrayItems) {
    known = known || id == item;
  }
  if (!known) {
    co_return http::text_reply(404, "no such tray item");
  }
  auto handoff = std::make_shared<Handoff>(co_await asio::this_coro::executor);
  shell_.click_tray_item(id, [answer = deliver_to(handoff)](bool clicked) {
    answer(clicked ? ok_null() : fail("not clicked"));
  });
  const bool clicked = (co_await receive(handoff)).ok;
  if (!clicked) {
    co_return http::text_reply(404, "no such tray item");
  }
  co_return envelope(ok_null());
}

}  // namespace quilltap::commands::test_bridge
