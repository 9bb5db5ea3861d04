/*
 * These tables pin how the machine's LAN address is chosen: which IPv4 addresses are usable at
 * all, and which interface's address goes with the default route. Interfaces are built by hand, so
 * the results do not depend on the network of the test machine.
 */
#include "presence/lan_ip.hpp"

#include <gtest/gtest.h>

namespace quilltap::presence {
namespace {

using platform::Ipv4;
using platform::NetworkInterface;

NetworkInterface interface(unsigned index, std::vector<Ipv4> addresses) {
  NetworkInterface out;
  out.index = index;
  out.name = "if" + std::to_string(index);
  for (const auto& a : addresses) {
    out.ipv4.push_back({a, Ipv4{{255, 255, 255, 0}}});
  }
  return out;
}

TEST(LanIp, UsableRuleTable) {
  const std::pair<Ipv4, bool> cases[] = {
      {Ipv4{{192, 168, 1, 20}}, true}, {Ipv4{{169, 254, 3, 4}}, true},
      {Ipv4{{8, 8, 8, 8}}, true},      {Ipv4{{10, 0, 0, 1}}, true},
      {Ipv4{{127, 0, 0, 1}}, false},   {Ipv4{{127, 9, 9, 9}}, false},
      {Ipv4{{0, 0, 0, 0}}, false},     {Ipv4{{0, 0, 0, 1}}, true},
  };
  for (const auto& [address, usable] : cases) {
    SCOPED_TRACE(address.text());
    EXPECT_EQ(is_usable_lan_ip(address), usable);
  }
}

// The interface list is walked in its own order, and the first interface that has a default route
// and an IPv4 address gives its first address. With routes {3, 2} and interfaces 2 then 3,
// interface 2 wins.
TEST(LanIp, DefaultRouteAddressTable) {
  const Ipv4 a{{192, 0, 2, 10}};
  const Ipv4 b{{198, 51, 100, 10}};
  const Ipv4 c{{203, 0, 113, 7}};
  struct Case {
    const char* what;
    std::vector<unsigned> routes;
    std::vector<NetworkInterface> interfaces;
    std::optional<Ipv4> expected;
  };
  const Case cases[] = {
      {"one routed interface", {2}, {interface(1, {c}), interface(2, {a})}, a},
      {"interface order wins over route order", {3, 2}, {interface(2, {a}), interface(3, {b})}, a},
      {"repeats in the table", {2, 2}, {interface(2, {b, a})}, b},
      {"first routed interface without IPv4 is passed over",
       {2, 3},
       {interface(2, {}), interface(3, {b})},
       b},
      {"no default route", {}, {interface(2, {a})}, std::nullopt},
      {"route to an unknown interface", {9}, {interface(2, {a})}, std::nullopt},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.what);
    EXPECT_EQ(default_route_ipv4(c2.routes, c2.interfaces), c2.expected);
  }
}

}  // namespace
}  // namespace quilltap::presence
