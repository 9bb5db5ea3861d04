/*
 * Answers questions about the machine's IPv4 network: its interfaces and their addresses, which of
 * them hold a default route, the local address used towards a peer, and the host name. The queries
 * keep nothing between calls, and a failed one gives an empty result instead of an error. Winsock
 * start-up, shared with the other socket code, and the closing of socket handles are here too.
 */
#include "platform/network.hpp"

// The Win32 headers in the order they need each other.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "platform/win32/win32.hpp"

namespace quilltap::platform {
namespace {

Ipv4 ipv4_of(const in_addr& a) {
  Ipv4 out;
  std::memcpy(out.octets.data(), &a.s_addr, 4);
  return out;
}

// For a prefix of 20, the first two octets get 8 bits each, the third gets 4, giving
// 255.255.240.0. The comparison keeps the unsigned subtraction from wrapping once the prefix is
// used up.
Ipv4 netmask_of(unsigned prefix_length) {
  Ipv4 out;
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned bits = prefix_length > 8 * i ? std::min(8u, prefix_length - 8 * i) : 0;
    out.octets[i] = static_cast<std::uint8_t>(bits == 0 ? 0 : 0xFFu << (8 - bits));
  }
  return out;
}

// The views point into the caller's text, which must outlive them. Runs of spaces and tabs leave
// no empty fields.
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
    if (i > start) {
      out.push_back(line.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

namespace win32 {

// Winsock wants one start-up per process before any socket call; Asio's own comes only with an
// io_context, which some callers here never make.
void ensure_winsock() {
  // A local static is set once even when several threads arrive together. A failed start-up is not
  // reported here; the socket calls that follow fail instead.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace win32

std::string Ipv4::text() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::vector<NetworkInterface> list_network_interfaces() {
  std::vector<NetworkInterface> out;
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16384;
  std::string buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // A buffer that is too small makes the call store the needed length in size. Adapters may appear
  // before the next try, so there are up to four.
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign(size, '\0');
    status = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status != NO_ERROR) {
    return out;
  }
  // The entries and their strings lie inside buffer, so what is kept is copied into nic.
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
       adapter != nullptr; adapter = adapter->Next) {
    NetworkInterface nic;
    nic.index = adapter->IfIndex;
    // MulticastSocket::open compares its interface_name with this text.
    nic.name = adapter->FriendlyName != nullptr ? win32::narrow(adapter->FriendlyName)
                                                : std::string(adapter->AdapterName);
    nic.up = adapter->OperStatus == IfOperStatusUp;
    nic.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    nic.multicast = (adapter->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) {
        continue;
      }
      NetworkInterface::Address entry;
      entry.address = ipv4_of(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
      entry.netmask = netmask_of(unicast->OnLinkPrefixLength);
      nic.ipv4.push_back(entry);
    }
    out.push_back(std::move(nic));
  }
  return out;
}

// Takes text laid out like Linux's /proc/net/route: a header line, then the interface and the
// destination in hex as the first two fields. A line starting "eth0 00000000" yields eth0; one
// starting "eth0 0002A8C0" yields nothing.
std::vector<std::string> default_route_interface_names(std::string_view proc_net_route) {
  std::vector<std::string> out;
  bool header = true;
  while (!proc_net_route.empty()) {
    const std::size_t end = proc_net_route.find('\n');
    const std::string_view line = proc_net_route.substr(0, end);
    // A last line without a newline is still read, and the loop then ends.
    proc_net_route.remove_prefix(end == std::string_view::npos ? proc_net_route.size() : end + 1);
    if (header) {
      header = false;
      continue;
    }
    const auto fields = fields_of(line);
    if (fields.size() >= 2 && fields[1] == "00000000") {
      out.emplace_back(fields[0]);
    }
  }
  return out;
}

std::vector<unsigned> default_route_interfaces() {
  std::vector<unsigned> out;
  ULONG size = 0;
  // This call only asks for the size. If the table outgrows it before the second call, that call
  // fails and the result is empty.
  if (::GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) {
    return out;
  }
  std::string buffer(size, '\0');
  auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
  if (::GetIpForwardTable(table, &size, FALSE) != NO_ERROR) {
    return out;
  }
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    if (table->table[i].dwForwardDest == 0) {
      // An interface with two default routes is listed twice.
      out.push_back(table->table[i].dwForwardIfIndex);
    }
  }
  return out;
}

// Connecting a UDP socket sends nothing. It makes the system choose a route, and with it the local
// address that getsockname then reads, so the peer need not answer.
std::optional<Ipv4> udp_probe_local_ipv4(Ipv4 peer, std::uint16_t port) {
  win32::ensure_winsock();
  const SOCKET fd =
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) {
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
  int length = sizeof(local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      local.sin_family == AF_INET && local.sin_addr.s_addr != 0) {
    out = ipv4_of(local.sin_addr);
  }
  ::closesocket(fd);
  return out;
}

std::optional<std::string> host_name() {
  wchar_t buffer[256] = {};
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) {
    return std::nullopt;
  }
  // On success size is the length without the closing null.
  return win32::narrow(std::wstring_view(buffer, size));
}

// Gives 1 for any failure, not the Winsock error code.
int close_socket(SocketHandle socket) {
  return ::closesocket(static_cast<SOCKET>(socket)) == 0 ? 0 : 1;
}

// Ends both directions but keeps the handle, which still needs close_socket.
void shutdown_socket(SocketHandle socket) {
  (void)::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

}  // namespace quilltap::platform
