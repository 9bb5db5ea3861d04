/*
 * Serves a handler over HTTP for as long as the object lives. The constructor binds, records the
 * port and starts the accept loop on the runtime's threads; the destructor stops that runtime. A
 * failed bind throws, so a constructed server has a port to connect to.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "http/listener.hpp"
#include "http/runtime.hpp"

namespace quilltap::testing_support {

// An HTTP server on 127.0.0.1 at a free port, served by its own runtime until destruction.
class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::ServeOptions options = {},
                      std::size_t io_threads = 2)
      : runtime_(io_threads, 2) {
    const std::uint16_t any[] = {0};
    // Port 0 asks the system for a free port, so tests running in parallel do not collide.
    auto acceptor = http::bind_first_free(runtime_.executor(), "127.0.0.1", any);
    if (!acceptor.ok()) {
      throw std::runtime_error(acceptor.error().message);
    }
    // Read before the acceptor is moved into the serve call below.
    port_ = acceptor->local_endpoint().port();
    // Serving goes on after the constructor returns, so the handler is moved to shared ownership
    // and does not refer to the parameter.
    auto shared = std::make_shared<const http::Handler>(std::move(handler));
    boost::asio::co_spawn(runtime_.executor(),
                          http::serve(std::move(*acceptor), std::move(shared), options),
                          boost::asio::detached);
  }
  ~TestServer() { runtime_.stop(); }

  std::uint16_t port() const { return port_; }
  http::Runtime& runtime() { return runtime_; }

 private:
  http::Runtime runtime_;
  std::uint16_t port_ = 0;
};

}  // namespace quilltap::testing_support
