#pragma once

// The model proxy holder: starts, moves and stops the loopback server of the proxy router.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/router.hpp"
#include "proxy/model_proxy.hpp"
#include "shell/event_sink.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace quilltap::proxy {

inline constexpr std::uint16_t kDefaultModelProxyPort = 15721;

struct ProxyStatus {
  bool running = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> error;
  bool operator==(const ProxyStatus&) const = default;
};

// Builds the handler of one start (the real one is proxy_router).
using ProxyRouterFactory = std::function<http::Handler(std::shared_ptr<ProviderDirectory>,
                                                       std::optional<shell::EventSink>)>;

struct ModelProxyOptions {
  ProxyRouterFactory router_factory;  // proxy_router when empty
  // How long a stop waits for in-flight requests and streams before it closes them.
  std::chrono::milliseconds drain_limit{10'000};
  std::size_t io_threads = 2;
};

class ModelProxy {
 public:
  explicit ModelProxy(std::shared_ptr<ProviderDirectory> store, ModelProxyOptions options = {});
  ~ModelProxy();
  ModelProxy(const ModelProxy&) = delete;
  ModelProxy& operator=(const ModelProxy&) = delete;

  // Replaces the sink that the next start hands to its router.
  void set_proxy_event_sink(shell::EventSink sink);

  // Applies the settings: enabled on the port it runs on changes nothing; otherwise a running
  // server is stopped (in-flight requests drained first, for at most the drain limit; then
  // the provider transfers of those still running are cancelled, their upstream connections
  // closed, before the server's io_context goes) and, when enabled, 127.0.0.1:port is
  // bound (0 picks a free port) and served by a fresh router. Blocks while it stops a server:
  // call it from a blocking job, never from an io thread of a proxy. Starts are serialised.
  ProxyStatus start_model_proxy(bool enabled, std::uint16_t port);

  // Moves the server to `port` all or nothing: 127.0.0.1:port is bound while the running server
  // (if any) goes on serving, then `commit` is called with the bound port; only when it succeeds
  // does a fresh router serve the new port, after which the old server is stopped (drained as
  // above). A bind failure ("bind 127.0.0.1:{port} failed: ...", also kept as the last error
  // when nothing runs) or a failed commit is returned and leaves the old server running as it
  // was. On the port the server runs on, nothing is bound: only `commit` is called. Blocks like
  // start_model_proxy; starts and moves are serialised.
  Result<ProxyStatus> move_model_proxy(std::uint16_t port,
                                       const std::function<Result<void>(std::uint16_t)>& commit);

  // Running with its port, or stopped with the last error. Never waits for a start or a stream.
  ProxyStatus model_proxy_status() const;

  struct Running;

 private:
  void stop_running();
  void stop_server(std::unique_ptr<Running> running);
  bool serve_died() const;
  Result<std::unique_ptr<Running>> bind_server(std::uint16_t port);
  void serve(std::unique_ptr<Running> running);
  void publish(ProxyStatus status);

  std::shared_ptr<ProviderDirectory> store_;
  ModelProxyOptions options_;
  std::mutex start_mutex_;  // serialises starts; guards running_
  std::unique_ptr<Running> running_;
  util::Locked<std::optional<std::string>> last_error_{"proxy error poisoned"};
  util::Locked<std::optional<shell::EventSink>> sink_{"sink poisoned"};
  mutable std::mutex status_mutex_;
  ProxyStatus status_;  // guarded by status_mutex_
  // Set by the current server's accept loop when it ended on an error (guarded by status_mutex_).
  std::shared_ptr<util::Locked<std::optional<std::string>>> serve_death_;
};

// The port a stored setting means: 0 stands for the default port.
std::uint16_t effective_proxy_port(std::uint16_t stored_port);

// The start-up form: applies the stored settings and logs a problem at warn level.
ProxyStatus auto_start_model_proxy(ModelProxy& proxy, bool enabled, std::uint16_t stored_port);

}  // namespace quilltap::proxy
