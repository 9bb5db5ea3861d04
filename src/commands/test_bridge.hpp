#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "commands/page_server.hpp"
#include "http/message.hpp"
#include "platform/environment.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

// The test bridge: the dispatcher, the UI events and the tray clicks on 127.0.0.1, so that
// process-level and browser tests drive the real core. Off unless QUILLTAP_TEST_BRIDGE_TOKEN is
// set. A page server (commands/page_server) with the tray route: every call but the public page
// needs the token (GET /events also takes it as ?token=); the Host must name the bridge itself
// and an Origin, when sent, must be the bridge's own. No CORS headers are ever sent.
namespace quilltap::commands::test_bridge {

inline constexpr std::string_view kTokenVariable = "QUILLTAP_TEST_BRIDGE_TOKEN";
inline constexpr std::string_view kPortVariable = "QUILLTAP_TEST_BRIDGE_PORT";
inline constexpr std::size_t kMinTokenLength = 32;

struct BridgeConfig {
  std::string token;
  std::uint16_t port = 0;  // 0: any free port
};

// Nothing when the token variable is unset. An error (the text for standard error) for a token
// shorter than 32 characters or a port that is not a number from 0 to 65535. Never logs the
// token.
Result<std::optional<BridgeConfig>> bridge_config(const platform::Environment& environment);

class TestBridge {
 public:
  // Binds 127.0.0.1 at the configured port, subscribes to `shell`'s events and serves on
  // `executor` until the process ends. Logs "test bridge listening on 127.0.0.1:<port>" under
  // quilltap_lib::test_bridge. Fails when the port cannot be bound. `shell` must outlive it.
  static Result<std::shared_ptr<TestBridge>> start(BridgeConfig config, shell::Shell& shell,
                                                   std::shared_ptr<const Dispatcher> dispatcher,
                                                   boost::asio::any_io_executor executor);

  std::uint16_t port() const { return server_->port(); }

  // The bridge's requests; public for tests that drive it without a socket.
  boost::asio::awaitable<http::Response> handle(http::Request& request) const {
    return server_->handle(request);
  }

  explicit TestBridge(std::shared_ptr<page_server::PageServer> server)
      : server_(std::move(server)) {}

 private:
  std::shared_ptr<page_server::PageServer> server_;
};

}  // namespace quilltap::commands::test_bridge
