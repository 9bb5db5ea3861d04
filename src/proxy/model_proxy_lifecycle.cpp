#include "proxy/model_proxy_lifecycle.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "http/listener.hpp"
#include "log/log.hpp"

namespace quilltap::proxy {
namespace {

namespace asio = boost::asio;

constexpr log::Target kLog("quilltap_lib::services::model_proxy");

// Requests (and the streams of their answers) still being served by one server.
class ActiveRequests {
 public:
  std::shared_ptr<void> enter() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    return std::shared_ptr<void>(nullptr, [this](void*) { leave(); });
  }

  // True when every request ended within the limit.
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return count_ == 0; });
  }

 private:
  void leave() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) {
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

// Keeps a request counted until its streamed answer has been sent or dropped.
class CountedSource final : public http::ChunkSource {
 public:
  CountedSource(std::shared_ptr<http::ChunkSource> inner, std::shared_ptr<void> guard)
      : inner_(std::move(inner)), guard_(std::move(guard)) {}
  asio::awaitable<std::optional<std::string>> next() override { return inner_->next(); }
  bool try_next(std::optional<std::string>& piece) override { return inner_->try_next(piece); }
  std::optional<Error> broken() const override { return inner_->broken(); }
  void on_disconnect() override { inner_->on_disconnect(); }

 private:
  std::shared_ptr<http::ChunkSource> inner_;
  std::shared_ptr<void> guard_;
};

// One io thread with an io_context of its own: a connection, its handler and the outbound
// transfers it sends (curl's pool of that context) stay on one thread, with no hand-off, lock
// contention or wake-up between threads.
struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

}  // namespace

struct ModelProxy::Running {
  // The first one accepts; connections are served on all of them in turn.
  std::vector<std::unique_ptr<IoThread>> io_threads;
  std::shared_ptr<ActiveRequests> active = std::make_shared<ActiveRequests>();
  std::uint16_t port = 0;
  // Bound and not yet served.
  std::optional<asio::ip::tcp::acceptor> listener;
  std::function<void()> close_acceptor;
};

ModelProxy::ModelProxy(std::shared_ptr<ProviderDirectory> store, ModelProxyOptions options)
    : store_(std::move(store)), options_(std::move(options)) {
  if (!options_.router_factory) {
    options_.router_factory = [](std::shared_ptr<ProviderDirectory> s,
                                 std::optional<shell::EventSink> sink) {
      return proxy_router(std::move(s), std::move(sink));
    };
  }
}

ModelProxy::~ModelProxy() {
  std::lock_guard lock(start_mutex_);
  stop_running();
}

void ModelProxy::set_proxy_event_sink(shell::EventSink sink) {
  sink_.with([&](auto& held) { held = std::move(sink); });
}

void ModelProxy::publish(ProxyStatus status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

void ModelProxy::stop_running() {
  if (!running_) {
    return;
  }
  std::unique_ptr<Running> running = std::move(running_);
  {
    std::lock_guard lock(status_mutex_);
    status_.running = false;
    status_.port.reset();
    serve_death_.reset();
  }
  stop_server(std::move(running));
}

void ModelProxy::stop_server(std::unique_ptr<Running> running) {
  // No new connections; then let in-flight requests and their streams finish. Idle keep-alive
  // connections are closed with the io_context below, so a pooled client cannot hold us.
  asio::post(running->io_threads.front()->io, running->close_acceptor);
  if (!running->active->wait_idle(options_.drain_limit)) {
    kLog.warn("[ModelProxy] stop: requests still running after {} ms, closing them",
              options_.drain_limit.count());
  }
  // A request still waiting for a provider's head or next chunk is parked in the shared
  // outbound client, which would complete it on its io_context after the context has gone.
  // End those transfers while the io threads still run their completions.
  for (auto& t : running->io_threads) {
    http::cancel_transfers_of(t->io);
  }
  for (auto& t : running->io_threads) {
    t->work.reset();
    t->io.stop();
  }
  for (auto& t : running->io_threads) {
    t->thread.join();
  }
}

ProxyStatus ModelProxy::start_model_proxy(bool enabled, std::uint16_t port) {
  std::lock_guard lock(start_mutex_);
  if (enabled && running_ && running_->port == port && !serve_died()) {
    return model_proxy_status();
  }
  const bool was_running = running_ != nullptr;
  stop_running();
  if (!enabled) {
    // Stopping a server clears its error; with nothing running an old bind error stays.
    if (was_running) {
      last_error_.with([](auto& e) { e.reset(); });
    }
    publish({});
    return model_proxy_status();
  }
  auto bound = bind_server(port);
  if (!bound.ok()) {
    publish({false, std::nullopt, bound.error().message});
    return model_proxy_status();
  }
  serve(std::move(*bound));
  return model_proxy_status();
}

Result<ProxyStatus> ModelProxy::move_model_proxy(
    std::uint16_t port, const std::function<Result<void>(std::uint16_t)>& commit) {
  std::lock_guard lock(start_mutex_);
  if (running_ && running_->port == port && !serve_died()) {
    if (auto committed = commit(port); !committed) {
      return committed.error();
    }
    return model_proxy_status();
  }
  auto bound = bind_server(port);
  if (!bound.ok()) {
    if (!running_) {
      publish({false, std::nullopt, bound.error().message});
    }
    return bound.error();
  }
  const std::uint16_t bound_port = (*bound)->port;
  if (auto committed = commit(bound_port); !committed) {
    // The new listener closes with the server that never served; the old one goes on.
    return committed.error();
  }
  std::unique_ptr<Running> old = std::move(running_);
  serve(std::move(*bound));
  if (old) {
    // Requests already on the old port finish there; new ones arrive at the new one.
    stop_server(std::move(old));
  }
  return model_proxy_status();
}

bool ModelProxy::serve_died() const {
  std::lock_guard lock(status_mutex_);
  return serve_death_ && serve_death_->with([](auto& d) { return d.has_value(); });
}

Result<std::unique_ptr<ModelProxy::Running>> ModelProxy::bind_server(std::uint16_t port) {
  auto running = std::make_unique<Running>();
  for (std::size_t i = 0; i < std::max<std::size_t>(1, options_.io_threads); ++i) {
    running->io_threads.push_back(std::make_unique<IoThread>());
  }
  asio::io_context& first = running->io_threads.front()->io;
  const std::uint16_t ports[] = {port};
  auto bound = http::bind_first_free(first.get_executor(), "127.0.0.1", ports);
  if (!bound.ok()) {
    std::string cause = bound.error().message;
    const std::string prefix = "127.0.0.1:" + std::to_string(port) + ": ";
    if (cause.starts_with(prefix)) {
      cause.erase(0, prefix.size());
    }
    std::string message = "bind 127.0.0.1:" + std::to_string(port) + " failed: " + cause;
    kLog.error("[ModelProxy] start failed: {}", message);
    last_error_.with([&](auto& e) { e = message; });
    return make_error("proxy", std::move(message));
  }
  running->port = bound->local_endpoint().port();
  running->listener.emplace(std::move(*bound));
  return running;
}

void ModelProxy::serve(std::unique_ptr<Running> running) {
  std::optional<shell::EventSink> sink = sink_.with([](const auto& held) { return held; });
  asio::io_context& first = running->io_threads.front()->io;
  http::Handler inner = options_.router_factory(store_, std::move(sink));
  auto active = running->active;
  auto handler = std::make_shared<const http::Handler>(
      [inner = std::move(inner),
       active](http::Request& request) -> asio::awaitable<http::Response> {
        auto guard = active->enter();
        http::Response response = co_await inner(request);
        if (response.stream) {
          response.stream = std::make_shared<CountedSource>(std::move(response.stream), guard);
        }
        co_return response;
      });

  auto death = std::make_shared<util::Locked<std::optional<std::string>>>("proxy error poisoned");
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto closing = std::make_shared<std::atomic<bool>>(false);
  running->close_acceptor = [signal, closing] {
    closing->store(true);
    signal->emit(asio::cancellation_type::all);
  };
  // Agents on loopback: the LAN API's short first-head timeout is not needed here.
  http::ServeOptions options;
  options.limits.header_timeout = std::chrono::seconds(30);
  for (const auto& t : running->io_threads) {
    options.connection_executors.push_back(t->io.get_executor());
  }
  asio::co_spawn(
      first, http::serve(std::move(*running->listener), handler, options),
      asio::bind_cancellation_slot(
          signal->slot(), [death, signal, closing](std::exception_ptr e, Result<void> served) {
            std::optional<std::string> cause;
            if (e && closing->load()) {
              // Closed before the loop began to wait: an ordinary stop.
            } else if (e) {
              cause = "accept loop failed";
            } else if (!served.ok()) {
              cause = served.error().message;
            }
            if (cause) {
              kLog.error("[ModelProxy] server error: {}", *cause);
              death->with([&](auto& d) { d = cause; });
            }
          }));
  running->listener.reset();
  for (auto& t : running->io_threads) {
    t->thread = std::thread([io = &t->io] { io->run(); });
  }
  const std::uint16_t bound_port = running->port;
  running_ = std::move(running);
  kLog.info("[ModelProxy] listening on 127.0.0.1:{}", bound_port);
  last_error_.with([](auto& e) { e.reset(); });
  {
    std::lock_guard status_lock(status_mutex_);
    status_ = ProxyStatus{true, bound_port, std::nullopt};
    serve_death_ = death;
  }
}

ProxyStatus ModelProxy::model_proxy_status() const {
  std::lock_guard lock(status_mutex_);
  ProxyStatus status = status_;
  if (status.running && serve_death_) {
    if (auto died = serve_death_->with([](const auto& d) { return d; })) {
      return ProxyStatus{false, std::nullopt, "proxy server stopped: " + *died};
    }
  }
  if (!status.running) {
    status.error = last_error_.with([](const auto& e) { return e; });
  }
  return status;
}

std::uint16_t effective_proxy_port(std::uint16_t stored_port) {
  return stored_port == 0 ? kDefaultModelProxyPort : stored_port;
}

ProxyStatus auto_start_model_proxy(ModelProxy& proxy, bool enabled, std::uint16_t stored_port) {
  ProxyStatus status = proxy.start_model_proxy(enabled, effective_proxy_port(stored_port));
  if (status.error) {
    kLog.warn("[ModelProxy] auto-start issue: {}", *status.error);
  }
  return status;
}

}  // namespace quilltap::proxy
