// The LAN address and the host name as the real system gives them, each case inside network
// or UTS namespaces made by the test.
#include <gtest/gtest.h>

#include "support/app_process.hpp"
#include "support/netns.hpp"

namespace quilltap {
namespace {

using testing_support::NetnsLab;
using testing_support::run_command;

// A veth pair; both ends stay in `ns` and are up. Returns the first end.
std::string add_veth(NetnsLab& lab, const std::string& ns) {
  const std::string a = lab.interface_name();
  const std::string b = lab.interface_name();
  lab.ip(ns, {"link", "add", a, "type", "veth", "peer", "name", b});
  // A veth end has carrier only while its peer is up too, and the kernel refuses a route through a
  // device that is down, so both ends come up before a caller adds routes.
  lab.ip(ns, {"link", "set", a, "up"});
  lab.ip(ns, {"link", "set", b, "up"});
  return a;
}

TEST(LanIpNetns, DetectsTheAddressOfTheDefaultRouteTable) {
  QUILLTAP_REQUIRE_NETNS();
  struct Case {
    const char* what;
    // Builds the namespace's interfaces and routes.
    std::function<void(NetnsLab&, const std::string&)> setup;
    std::string expected;
  };
  const Case cases[] = {
      {"one default route",
       [](NetnsLab& lab, const std::string& ns) {
         const auto v = add_veth(lab, ns);
         // The address comes before the route: its /24 makes the gateway reachable, and without it
         // the kernel rejects the via.
         lab.ip(ns, {"addr", "add", "192.0.2.10/24", "dev", v});
         lab.ip(ns, {"route", "add", "default", "via", "192.0.2.1", "dev", v});
       },
       "192.0.2.10"},
      {"two default routes: the first interface wins over the better metric",
       [](NetnsLab& lab, const std::string& ns) {
         // Creation order matters, since the first interface is expected to win. The kernel
         // prefers metric 100 over 200 and would send through the second, so getting the first
         // one's address shows that the metric does not decide.
         const auto first = add_veth(lab, ns);
         const auto second = add_veth(lab, ns);
         lab.ip(ns, {"addr", "add", "198.51.100.10/24", "dev", first});
         lab.ip(ns, {"addr", "add", "192.0.2.10/24", "dev", second});
         lab.ip(ns,
                {"route", "add", "default", "via", "198.51.100.1", "dev", first, "metric", "200"});
         lab.ip(ns,
                {"route", "add", "default", "via", "192.0.2.1", "dev", second, "metric", "100"});
       },
       "198.51.100.10"},
      {"no default route",
       [](NetnsLab& lab, const std::string& ns) {
         const auto v = add_veth(lab, ns);
         lab.ip(ns, {"addr", "add", "192.0.2.10/24", "dev", v});
       },
       "none"},
      {"link-local address only",
       [](NetnsLab& lab, const std::string& ns) {
         const auto v = add_veth(lab, ns);
         lab.ip(ns, {"addr", "add", "169.254.7.7/16", "dev", v});
         // With no via the route needs no gateway; the link-local address is expected as the
         // answer, not filtered out.
         lab.ip(ns, {"route", "add", "default", "dev", v});
       },
       "169.254.7.7"},
      {"default route via lo: the probe decides",
       [](NetnsLab& lab, const std::string& ns) {
         const auto v = add_veth(lab, ns);
         lab.ip(ns, {"addr", "add", "192.0.2.10/24", "dev", v});
         lab.ip(ns, {"route", "add", "default", "dev", "lo"});
       },
       "192.0.2.10"},
      {"nothing but lo", [](NetnsLab&, const std::string&) {}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new lab and namespace per case keep one case's routes out of the next.
    NetnsLab lab;
    const std::string ns = lab.add_namespace();
    c.setup(lab, ns);
    const auto result = lab.exec(ns, {testing_support::presence_tool_binary(), "lan-ip"});
    ASSERT_TRUE(result.ok) << result.err;
    EXPECT_EQ(result.out, c.expected + "\n");
  }
}

// The name is cut at its first dot. The byte 0xFF is not valid UTF-8 and comes out as EF BF BD,
// and .hidden has an empty first label, for which QuillTap stands in.
TEST(HostNameUts, DisplayNameIsTheFirstLabelOfTheHostNameTable) {
  // Making a UTS namespace takes privileges, so a trial run turns their lack into a skip.
  if (run_command({"unshare", "--uts", "true"}).ok == false) {
    GTEST_SKIP() << "UTS namespaces unavailable";
  }
  const std::pair<std::string, std::string> cases[] = {
      {"Büro PC", "Büro PC"},
      {"host.example.org", "host"},
      {"ab\xff", "ab\xEF\xBF\xBD"},
      {".hidden", "QuillTap"},
  };
  // Linux takes any bytes up to 64 as a host name; Python sets them without checks.
  const std::string set_and_exec =
      "import os, socket, sys\n"
      "socket.sethostname(os.fsencode(sys.argv[1]))\n"
      "os.execv(sys.argv[2], sys.argv[2:])\n";
  for (const auto& [host, expected] : cases) {
    SCOPED_TRACE(host);
    // After -c, sys.argv[1] is the host name and sys.argv[2:] the tool with its argument. fsencode
    // restores the raw bytes, and execv stays in the new UTS namespace, so the machine's own host
    // name is untouched.
    const auto result = run_command({"unshare", "--uts", "/usr/bin/python3", "-c", set_and_exec,
                                     host, testing_support::presence_tool_binary(), "host-name"});
    ASSERT_TRUE(result.ok) << result.err;
    EXPECT_EQ(result.out, expected + "\n");
  }
}

}  // namespace
}  // namespace quilltap
