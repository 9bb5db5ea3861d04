#pragma once

#include <string>

#include "platform/network.hpp"

namespace quilltap::testing_support {

// The loopback interface by name: "lo" on Linux; on Windows the adapter of the software
// loopback type, whose name the system gives it.
inline std::string loopback_interface() {
#ifdef _WIN32
  for (const auto& nic : platform::list_network_interfaces()) {
    if (nic.loopback) {
      return nic.name;
    }
  }
#endif
  return "lo";
}

}  // namespace quilltap::testing_support
