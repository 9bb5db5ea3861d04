#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilltap::platform {

// An IPv4 address as four octets in network order.
struct Ipv4 {
  std::array<std::uint8_t, 4> octets{};

  // Dotted-decimal text ("192.168.1.20").
  std::string text() const;
  bool operator==(const Ipv4&) const = default;
};

// One network interface as the OS lists it, with its IPv4 unicast addresses in list order.
struct NetworkInterface {
  unsigned index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  struct Address {
    Ipv4 address;
    Ipv4 netmask;
    bool operator==(const Address&) const = default;
  };
  std::vector<Address> ipv4;
};

// The interfaces with their IPv4 addresses, grouped by interface in the order in which each
// interface first appears in the OS list. Interfaces without an IPv4 address are listed too.
// Any thread; empty when the list cannot be read.
std::vector<NetworkInterface> list_network_interfaces();

// The interface names of the IPv4 routes whose destination is 0.0.0.0 (any mask), in table
// order, repeats kept, from the text of /proc/net/route. Pure.
std::vector<std::string> default_route_interface_names(std::string_view proc_net_route);

// The interface indices of the IPv4 default routes of the running system, in table order.
// Any thread; empty when the table cannot be read or has no default route.
std::vector<unsigned> default_route_interfaces();

// The local IPv4 address that the OS would use to reach `peer`:`port`: a UDP socket bound to
// 0.0.0.0:0 is connected (no datagram is sent) and its local address read. Nothing on any
// failure (no route, no socket). Any thread.
std::optional<Ipv4> udp_probe_local_ipv4(Ipv4 peer, std::uint16_t port);

// The host name of the machine (gethostname), raw bytes; nothing when it cannot be read.
// Any thread.
std::optional<std::string> host_name();

// A socket handle as the OS gives it (a descriptor here, a SOCKET on Windows).
using SocketHandle = std::int64_t;

// Closes a socket; 0 on success, else non-zero. Any thread.
int close_socket(SocketHandle socket);

// Shuts both directions of an open socket down without closing it: whoever holds it finds the
// connection ended at its next read or write. Failures are ignored. Any thread.
void shutdown_socket(SocketHandle socket);

}  // namespace quilltap::platform
