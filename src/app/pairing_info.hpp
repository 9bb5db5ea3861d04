#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core_state.hpp"
#include "lan/pairing_store.hpp"

namespace quilltap::app {

// quilltap://pair?host=H&port=P&deviceId=D&name=N&osType=windows[&code=C], every value but the
// port percent-encoded, the code key only for a non-empty code. Nothing when the host is empty
// or "0.0.0.0", or the port is 0. Pure.
std::optional<std::string> pairing_deep_link(std::string_view host, std::uint16_t port,
                                             std::string_view device_id,
                                             std::string_view device_name,
                                             const std::optional<std::string>& code);

// What the remote client needs to pair: the current LAN address (detected anew; a found address
// replaces the stored one), the bound port, the device id and name, and the valid pairing code
// with its expiry, both read at once. The link is left out while the LAN API is not online, so
// a code is never offered for a port that another program may hold. Never fails; any thread.
lan::pairing_store::PairingInfo build_pairing_info(const CoreState& core,
                                                   const Presence& presence = real_presence());

}  // namespace quilltap::app
