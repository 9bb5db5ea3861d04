/*
 * Gathers the pairing answer from live detection, the shared cells and the pairing store, then
 * builds the link last, because it needs the host, port, identity and code filled in before it.
 */
#include "app/pairing_info.hpp"

#include "util/times.hpp"

namespace quilltap::app {

using lan::pairing_store::percent_encode;

std::optional<std::string> pairing_deep_link(std::string_view host, std::uint16_t port,
                                             std::string_view device_id,
                                             std::string_view device_name,
                                             const std::optional<std::string>& code) {
  if (host.empty() || host == "0.0.0.0" || port == 0) {
    return std::nullopt;
  }
  std::string link = "quilltap://pair?host=" + percent_encode(host);
  link += "&port=" + std::to_string(port);
  link += "&deviceId=" + percent_encode(device_id);
  // Encoded because an "&" in a device name would otherwise start a new key.
  link += "&name=" + percent_encode(device_name);
  link += "&osType=windows";
  if (code && !code->empty()) {
    link += "&code=" + percent_encode(*code);
  }
  return link;
}

lan::pairing_store::PairingInfo build_pairing_info(const CoreState& core,
                                                   const Presence& presence) {
  lan::pairing_store::PairingInfo info;
  info.port = core.port.get();

  if (const auto found = presence.lan_ip()) {
    info.host = found->text();
    // `core` is const, but a copy of the value shares its cell, so the update reaches the
    // application state.
    auto lan_ip = core.lan_ip;
    lan_ip.update([&](std::string& stored) {
      if (stored != info.host) {
        stored = info.host;
      }
    });
  } else {
    info.host = core.lan_ip.get();
  }

  info.device_name = presence.device_name();
  info.device_id = core.api.device.device_id;

  if (auto valid = lan::pairing_store::valid_pairing_code_with_expiry(*core.api.pairing)) {
    info.code = std::move(valid->code);
    info.expires_at = util::rfc3339_seconds(valid->expires_at);
  }

  if (core.runtime_state.get() == records::RuntimeState::kOnline) {
    info.url = pairing_deep_link(info.host, info.port, info.device_id, info.device_name, info.code);
  }
  return info;
}

}  // namespace quilltap::app
