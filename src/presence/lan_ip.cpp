/*
 * Finds the machine's LAN IPv4 address in two stages: it matches the default-route interfaces
 * against the interface list, and failing that asks for the local address of a UDP probe. Both
 * answers pass the same filter, and one that fails it counts as no answer.
 */
#include "presence/lan_ip.hpp"

#include <algorithm>

namespace quilltap::presence {
namespace {

// The probe only asks the OS for its routing decision; TEST-NET-3 names no real host and follows
// the default route like any public address.
constexpr platform::Ipv4 kProbePeer{{203, 0, 113, 1}};
constexpr std::uint16_t kProbePort = 80;

}  // namespace

bool is_usable_lan_ip(const platform::Ipv4& address) {
  return address.octets[0] != 127 && address != platform::Ipv4{};
}

std::optional<platform::Ipv4> default_route_ipv4(
    const std::vector<unsigned>& route_interfaces,
    const std::vector<platform::NetworkInterface>& interfaces) {
  for (const auto& interface : interfaces) {
    if (std::find(route_interfaces.begin(), route_interfaces.end(), interface.index) ==
        route_interfaces.end()) {
      continue;
    }
    // An interface without IPv4 is passed over, so a later default-route interface can still
    // answer.
    if (!interface.ipv4.empty()) {
      return interface.ipv4.front().address;
    }
  }
  return std::nullopt;
}

std::optional<platform::Ipv4> default_route_ipv4() {
  const auto routes = platform::default_route_interfaces();
  if (routes.empty()) {
    return std::nullopt;
  }
  return default_route_ipv4(routes, platform::list_network_interfaces());
}

std::optional<platform::Ipv4> detect_lan_ip() {
  // A routed 127.x.x.x address does not end the search; the probe gets its turn.
  if (auto routed = default_route_ipv4(); routed && is_usable_lan_ip(*routed)) {
    return routed;
  }
  if (auto probed = platform::udp_probe_local_ipv4(kProbePeer, kProbePort);
      probed && is_usable_lan_ip(*probed)) {
    return probed;
  }
  return std::nullopt;
}

}  // namespace quilltap::presence
