/*
 * Answers questions about the machine's IPv4 networking with Linux calls and the kernel's route
 * table: interfaces with their addresses, the interfaces behind the default route, the local
 * address used towards a peer, and the host name. Route lookup runs in two steps, a text parser
 * that yields names and a wrapper that reads the table and turns the names into indexes. Failures
 * come back as empty results rather than errors. No state is kept between calls.
 */
#include "platform/network.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/files.hpp"

namespace quilltap::platform {
namespace {

Ipv4 ipv4_of(const in_addr& a) {
  Ipv4 out;
  std::memcpy(out.octets.data(), &a.s_addr, 4);
  return out;
}

// Splits one line of /proc/net/route into its whitespace-separated fields.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      ++i;
    }
    // Trailing blanks bring start to the end of the line; without this test they would add an
    // empty field.
    if (i > start) {
      out.push_back(line.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

std::string Ipv4::text() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::vector<NetworkInterface> list_network_interfaces() {
  std::vector<NetworkInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return out;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) {
      continue;
    }
    // getifaddrs reports one entry per address, so an interface with several addresses turns up
    // repeatedly and is merged by name. The pointer is looked up afresh for each entry because
    // push_back may move the elements.
    NetworkInterface* found = nullptr;
    for (auto& known : out) {
      if (known.name == entry->ifa_name) {
        found = &known;
        break;
      }
    }
    if (found == nullptr) {
      NetworkInterface fresh;
      fresh.name = entry->ifa_name;
      fresh.index = ::if_nametoindex(entry->ifa_name);
      fresh.up = (entry->ifa_flags & IFF_UP) != 0;
      fresh.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      fresh.multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
      out.push_back(std::move(fresh));
      found = &out.back();
    }
    // ifa_addr may be null, and other families are skipped; such an interface still stays in the
    // list, with no IPv4 address.
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
      NetworkInterface::Address address;
      address.address = ipv4_of(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
      if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
        address.netmask =
            ipv4_of(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr);
      }
      found->ipv4.push_back(address);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> default_route_interface_names(std::string_view proc_net_route) {
  std::vector<std::string> out;
  bool header = true;
  while (!proc_net_route.empty()) {
    const std::size_t end = proc_net_route.find('\n');
    const std::string_view line = proc_net_route.substr(0, end);
    // The last line may lack a newline. Then end is npos, and end + 1 would wrap to 0 and leave
    // the loop on the same line forever.
    proc_net_route.remove_prefix(end == std::string_view::npos ? proc_net_route.size() : end + 1);
    if (header) {
      header = false;
      continue;
    }
    const auto fields = fields_of(line);
    // The second field is the destination in hex, all zeros for a default route: "eth0 00000000
    // ..." yields "eth0". An interface with two such routes is listed twice.
    if (fields.size() >= 2 && fields[1] == "00000000") {
      out.emplace_back(fields[0]);
    }
  }
  return out;
}

std::vector<unsigned> default_route_interfaces() {
  std::vector<unsigned> out;
  // The calling thread's own view: /proc/net follows the process's first thread, which can sit
  // in another network namespace than this one.
  auto text = read_file("/proc/thread-self/net/route");
  if (!text || !text->has_value()) {
    text = read_file("/proc/net/route");
  }
  if (!text || !text->has_value()) {
    return out;
  }
  for (const auto& name : default_route_interface_names(**text)) {
    // Index 0 means the name is unknown, for example because the interface vanished after the
    // table was read; it is left out.
    if (const unsigned index = ::if_nametoindex(name.c_str()); index != 0) {
      out.push_back(index);
    }
  }
  return out;
}

// Connecting a UDP socket sends no packet; it only makes the kernel choose a route and source
// address, which getsockname then reads back. Without a route to the peer connect fails and the
// result is empty.
std::optional<Ipv4> udp_probe_local_ipv4(Ipv4 peer, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::nullopt;
  }
  std::optional<Ipv4> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  std::memcpy(&target.sin_addr.s_addr, peer.octets.data(), 4);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      local.sin_family == AF_INET) {
    out = ipv4_of(local.sin_addr);
  }
  ::close(fd);
  return out;
}

std::optional<std::string> host_name() {
  char buffer[HOST_NAME_MAX + 2] = {};
  // The last byte is withheld from the call and stays zero, so the text is terminated even if the
  // name was cut.
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) {
    return std::nullopt;
  }
  return std::string(buffer, ::strnlen(buffer, sizeof(buffer) - 1));
}

int close_socket(SocketHandle socket) { return ::close(static_cast<int>(socket)) == 0 ? 0 : 1; }

// Ends both directions but keeps the descriptor, so close_socket is still needed to release it.
void shutdown_socket(SocketHandle socket) { (void)::shutdown(static_cast<int>(socket), SHUT_RDWR); }

}  // namespace quilltap::platform
