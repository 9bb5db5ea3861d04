#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/multicast_socket.hpp"
#include "presence/mdns/responder.hpp"
#include "util/result.hpp"

namespace quilltap::presence::mdns_broadcast {

inline constexpr std::string_view kServiceType = "_quilltap._tcp.local.";

// Holds the running responder, or nothing. Whoever owns the slot keeps the announcement alive.
struct MdnsSlot {
  std::unique_ptr<mdns::Responder> responder;
};

// The six TXT properties of the announcement.
std::map<std::string, std::string> txt_properties(std::string_view agent,
                                                  std::string_view device_id,
                                                  std::string_view device_name);

// Replaces what the slot holds by a new responder announcing "<device_name>._quilltap._tcp.local."
// on host "<device_name>.local." with `addr_text` (IPv4 or IPv6) and `port`. On failure the slot is
// empty and the error's message is one of "mDNS daemon error: …", "Invalid LAN IP '…': …",
// "ServiceInfo error: …", "mDNS register error: …". `transport` says where the responder listens
// (UDP 5353 on every multicast interface unless a test says otherwise). Needs exclusive use of
// the slot; blocks while an old responder says goodbye.
Result<void> broadcast_mdns(MdnsSlot& slot, std::uint16_t port, std::string_view device_id,
                            std::string_view device_name, std::string_view addr_text,
                            std::string_view agent,
                            const platform::MulticastOptions& transport = {});

}  // namespace quilltap::presence::mdns_broadcast
