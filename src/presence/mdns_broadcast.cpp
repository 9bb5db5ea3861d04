/*
 * Swaps the responder in a slot for one that announces the given device. The old responder is shut
 * down before the new one starts, then the address and names are checked and the service is
 * registered. The new responder reaches the slot only after all of that has succeeded.
 */
#include "presence/mdns_broadcast.hpp"

#include <boost/asio/ip/address.hpp>

#include "log/log.hpp"

namespace quilltap::presence::mdns_broadcast {
namespace {

constexpr log::Target kLog("quilltap_lib::services::mdns_broadcast");

Error failure(std::string message) { return make_error("mdns", std::move(message)); }

}  // namespace

std::map<std::string, std::string> txt_properties(std::string_view agent,
                                                  std::string_view device_id,
                                                  std::string_view device_name) {
  return {
      {"version", "0.1"},
      {"agent", std::string(agent)},
      {"platform", "windows"},
      {"protocolVersion", "1"},
      {"deviceId", std::string(device_id)},
      {"deviceName", std::string(device_name)},
  };
}

Result<void> broadcast_mdns(MdnsSlot& slot, std::uint16_t port, std::string_view device_id,
                            std::string_view device_name, std::string_view addr_text,
                            std::string_view agent, const platform::MulticastOptions& transport) {
  // Moving into `old` empties the slot before any step can fail, so the early returns below leave
  // it null. `old` dies with this block, before the new responder opens its socket.
  if (auto old = std::move(slot.responder)) {
    (void)old->shutdown();
    kLog.info("mDNS broadcasting stopped");
  }

  auto started = mdns::Responder::start(transport);
  if (!started) {
    return failure("mDNS daemon error: " + started.error().message);
  }
  std::unique_ptr<mdns::Responder> responder = std::move(*started);

  const auto properties = txt_properties(agent, device_id, device_name);

  // With an error_code, make_address reports bad text here instead of throwing.
  boost::system::error_code parse_error;
  const auto address = boost::asio::ip::make_address(std::string(addr_text), parse_error);
  if (parse_error) {
    return failure(fmt::format("Invalid LAN IP '{}': {}", addr_text, "invalid IP address syntax"));
  }

  const std::string host = std::string(device_name) + ".local.";

  // The device name serves as one instance label but is split at dots for the host: "my.pc" gives
  // the label "my.pc" and the host labels "my", "pc", "local".
  auto info = mdns::make_service_info(kServiceType, device_name, host, address, port, properties);
  if (!info) {
    return failure("ServiceInfo error: " + info.error().message);
  }

  // Success means the thread has accepted the service, not that an announcement has already gone
  // out.
  if (auto registered = responder->register_service(std::move(*info)); !registered) {
    return failure("mDNS register error: " + registered.error().message);
  }

  slot.responder = std::move(responder);
  kLog.info("mDNS broadcasting: {} on {}:{} ({})", device_name, addr_text, port, device_id);
  return {};
}

}  // namespace quilltap::presence::mdns_broadcast
