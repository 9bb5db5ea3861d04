#pragma once

#include <optional>
#include <vector>

#include "platform/network.hpp"

namespace quilltap::presence {

// True unless the first octet is 127 or the address is 0.0.0.0; link-local and every private
// or public range count as usable. Pure.
bool is_usable_lan_ip(const platform::Ipv4& address);

// The first IPv4 address of the first interface (in interface-list order) whose index is among
// `route_interfaces` (the interfaces of the default routes). Nothing when none qualifies. Pure.
std::optional<platform::Ipv4> default_route_ipv4(
    const std::vector<unsigned>& route_interfaces,
    const std::vector<platform::NetworkInterface>& interfaces);

// The same over the running system's routing table and interface list. Any thread.
std::optional<platform::Ipv4> default_route_ipv4();

// The desktop's LAN IPv4 address: the default-route answer when usable, else the local address
// of a UDP socket connected towards a public address (no datagram is sent) when usable, else
// nothing. Never fails, never logs. Any thread.
std::optional<platform::Ipv4> detect_lan_ip();

}  // namespace quilltap::presence
