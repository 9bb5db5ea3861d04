/*
 * Checks the route table parser on a fixed text, then the interface listing on the machine running
 * the test, where a loopback interface must exist.
 */
#include "platform/network.hpp"

#include <gtest/gtest.h>

namespace quilltap::platform {
namespace {

TEST(PlatformNetwork, DefaultRouteNamesFromProcNetRoute) {
  // Only rows whose destination is 00000000 are taken, so the first eth0 row is skipped. Table
  // order is kept and repeats are not merged: wlan0 appears twice, the second time despite its
  // different mask.
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0   \n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0   \n"
      "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0   \n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t700\t80000000\t0\t0\t0   \n"
      "\n";
  EXPECT_EQ(default_route_interface_names(table),
            (std::vector<std::string>{"wlan0", "eth0", "wlan0"}));
  EXPECT_TRUE(default_route_interface_names("").empty());
  EXPECT_TRUE(default_route_interface_names("Iface\tDestination\n").empty());
  // Without the header line the first row is still taken as the header.
  EXPECT_TRUE(default_route_interface_names("eth0\t00000000\n").empty());
}

TEST(PlatformNetwork, LoopbackIsListedWithItsAddress) {
  bool found = false;
  for (const auto& interface : list_network_interfaces()) {
    if (interface.loopback) {
      found = true;
      EXPECT_TRUE(interface.index != 0);
      // Stops here on an empty list, because front() below needs an element.
      ASSERT_FALSE(interface.ipv4.empty());
      EXPECT_EQ(interface.ipv4.front().address.text(), "127.0.0.1");
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quilltap::platform
