#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quilltap::testing_support {

// A tiny HTTP CONNECT proxy on 127.0.0.1 at a free port, on its own thread (so it belongs to the
// network namespace of the thread that makes it). Each CONNECT to a loopback address is answered
// "HTTP/1.1 200 Connection established" and then relayed both ways until either side closes;
// anything else is answered 405 and closed. It records the request line of every CONNECT.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  // "CONNECT host:port HTTP/1.1" of every tunnel asked for so far, in order.
  std::vector<std::string> tunnels() const;
  // Requests that were not CONNECT (their request lines).
  std::vector<std::string> refused() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quilltap::testing_support
