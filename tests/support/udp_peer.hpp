#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilltap::testing_support {

// A plain IPv4 UDP socket for tests that talk to a UDP service on loopback.
class UdpPeer {
 public:
  struct Datagram {
    std::string bytes;
    std::string source;  // dotted IPv4
    std::uint16_t source_port = 0;
    int ttl = -1;  // IP TTL of the datagram
  };

  // Bound to `address`:`port` (port 0: any). With `group_on` set, the socket also joins
  // `address` (a multicast group) on that interface and sends to the group out of it.
  // Aborts the test (ADD_FAILURE + invalid socket) on failure.
  explicit UdpPeer(const std::string& address = "127.0.0.1", std::uint16_t port = 0,
                   const std::string& group_on = "");
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool valid() const { return fd_ >= 0; }
  std::uint16_t port() const;
  bool send_to(const std::string& address, std::uint16_t port, std::string_view bytes);
  // Waits up to `timeout` for one datagram.
  std::optional<Datagram> receive(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

}  // namespace quilltap::testing_support
