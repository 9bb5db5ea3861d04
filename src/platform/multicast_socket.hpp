#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network.hpp"
#include "util/result.hpp"

namespace quilltap::platform {

// Where a multicast UDP socket listens.
struct MulticastOptions {
  Ipv4 group{{224, 0, 0, 251}};
  std::uint16_t port = 5353;
  // Only this interface (a loopback interface is allowed here). Without it: every interface
  // that is up, multicast-capable, not loopback and holds an IPv4 address.
  std::optional<std::string> interface_name;
};

struct ReceivedDatagram {
  std::string bytes;
  Ipv4 source;
  std::uint16_t source_port = 0;
  unsigned interface_index = 0;
  // The datagram was sent to the group (not to one of our unicast addresses).
  bool to_group = false;
  // The source lies in a subnet of the arrival interface (or is a loopback address).
  bool source_on_link = false;
};

// A UDP socket bound to 0.0.0.0:port with SO_REUSEADDR and SO_REUSEPORT (so it shares the port
// with other responders of the host), joined to the group on each chosen interface, sending
// with TTL 255. Owned by one thread, except `wake`, which any thread may call.
class MulticastSocket {
 public:
  // Opens the socket. On failure the error's message is the cause ("Address already in use",
  // "no multicast-capable network interface").
  static Result<std::unique_ptr<MulticastSocket>> open(const MulticastOptions& options);

  virtual ~MulticastSocket() = default;

  // The bound port (the chosen one when the options asked for 0).
  virtual std::uint16_t port() const = 0;
  // The interfaces joined to the group.
  virtual std::vector<unsigned> interfaces() const = 0;

  enum class Event { datagram, woken, timeout, failed };
  // Waits up to `timeout` for one datagram (stored in `out`) or a wake-up. Datagrams larger
  // than `max_size` are read and dropped, as if they never came.
  virtual Event wait(std::chrono::milliseconds timeout, std::size_t max_size,
                     ReceivedDatagram& out) = 0;
  // Makes a pending or the next `wait` return `woken`. Any thread.
  virtual void wake() = 0;

  // Sends to the group out of one interface. False when the OS refused it.
  virtual bool send_to_group(unsigned interface_index, std::string_view bytes) = 0;
  // Sends to one host. False when the OS refused it.
  virtual bool send_to(Ipv4 address, std::uint16_t port, std::string_view bytes) = 0;
};

}  // namespace quilltap::platform
