// The Winsock form of UdpPeer (support/udp_peer.cpp is the POSIX one): the same socket options
// where Windows has them, the TTL through WSARecvMsg, the group joined by interface address.
#ifdef _WIN32
// The Win32 headers in the order they need each other.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <iphlpapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstring>

#include "platform/network.hpp"
#include "support/udp_peer.hpp"

namespace quilltap::testing_support {
namespace {

// Widens the int that the class stores on both platforms back to the handle type Winsock calls
// take.
SOCKET socket_of(int fd) { return static_cast<SOCKET>(fd); }

void start_winsock() {
  // A local static is initialised once, even with several threads, so Winsock starts with the
  // first UdpPeer and stays up. The result is not examined here: after a failed start the socket
  // call fails and is reported in the constructor.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// The first IPv4 address of the interface named `name`, as IP_ADD_MEMBERSHIP wants it.
std::optional<in_addr> address_of_interface(const std::string& name) {
  for (const auto& nic : platform::list_network_interfaces()) {
    // The name has to match exactly, and an interface without an IPv4 address is passed over. The
    // first address listed is taken.
    if (nic.name == name && !nic.ipv4.empty()) {
      in_addr out{};
      // The octets are copied in the order they stand, without a byte swap.
      std::memcpy(&out, nic.ipv4.front().address.octets.data(), sizeof(out));
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

UdpPeer::UdpPeer(const std::string& address, std::uint16_t port, const std::string& group_on) {
  start_winsock();
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket, as SOCK_CLOEXEC
  // does for programs started from the POSIX form.
  const SOCKET s =
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  const DWORD on = 1;
  const DWORD ttl = 255;
  // Winsock takes the option's value as a char pointer, so the cast is kept in one place. It
  // returns true on success, which lets the calls be chained in the condition below.
  const auto set = [s](int level, int name, const DWORD& value) {
    return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof(value)) == 0;
  };
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  // SO_REUSEADDR on Windows is what SO_REUSEADDR and SO_REUSEPORT are together elsewhere.
  if (s == INVALID_SOCKET || ::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
      !set(SOL_SOCKET, SO_REUSEADDR, on) || !set(IPPROTO_IP, IP_RECVTTL, on) ||
      !set(IPPROTO_IP, IP_MULTICAST_TTL, ttl) || !set(IPPROTO_IP, IP_MULTICAST_LOOP, on)) {
    // Winsock keeps its error apart from errno, and it is read before closesocket can change it.
    ADD_FAILURE() << "udp socket on " << address << ":" << port << ": " << ::WSAGetLastError();
    if (s != INVALID_SOCKET) {
      ::closesocket(s);
    }
    // fd_ has not been assigned yet and still holds -1, so valid returns false and the destructor
    // closes nothing.
    return;
  }
  // A group is received on a socket bound to any address and the group's port.
  sockaddr_in bound = local;
  if (!group_on.empty()) {
    // Changes the copy alone; local keeps the group's address for the join further down.
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  if (::bind(s, reinterpret_cast<const sockaddr*>(&bound), sizeof(bound)) != 0) {
    ADD_FAILURE() << "bind " << address << ":" << port << ": " << ::WSAGetLastError();
    ::closesocket(s);
    return;
  }
  // Ownership passes to the object here, once the socket is bound. The failures above close the
  // socket themselves, and from now on the destructor does it.
  fd_ = static_cast<int>(s);
  if (!group_on.empty()) {
    const auto via = address_of_interface(group_on);
    ip_mreq request{};
    request.imr_multiaddr = local.sin_addr;
    // The zero address is a filler that lets the request be built before via is tested; without an
    // interface the condition below fails before the request is used.
    request.imr_interface = via.value_or(in_addr{});
    // Testing via first matters, because the last call dereferences it. Joining affects what is
    // received, and IP_MULTICAST_IF chooses the interface for sending. A failure here fails the
    // test but leaves the bound socket open.
    if (!via ||
        ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&request),
                     sizeof(request)) != 0 ||
        ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&*via),
                     sizeof(*via)) != 0) {
      ADD_FAILURE() << "join " << address << " on " << group_on << ": " << ::WSAGetLastError();
    }
  }
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) {
    ::closesocket(socket_of(fd_));
  }
}

// Asks Winsock, because a socket opened with port 0 gets its real port from bind.
std::uint16_t UdpPeer::port() const {
  sockaddr_in local{};
  int length = sizeof(local);
  ::getsockname(socket_of(fd_), reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

bool UdpPeer::send_to(const std::string& address, std::uint16_t port, std::string_view bytes) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  // sendto takes and returns an int here, so the length is cast on both sides of the comparison.
  // True means the whole datagram was taken for sending, not that it arrived.
  return ::sendto(socket_of(fd_), bytes.data(), static_cast<int>(bytes.size()), 0,
                  reinterpret_cast<const sockaddr*>(&target),
                  sizeof(target)) == static_cast<int>(bytes.size());
}

std::optional<UdpPeer::Datagram> UdpPeer::receive(std::chrono::milliseconds timeout) {
  if (fd_ < 0) {
    return std::nullopt;
  }
  const SOCKET s = socket_of(fd_);
  WSAPOLLFD polled{s, POLLRDNORM, 0};
  // WSAPoll returns 0 on a time-out and a negative value on an error; both give an empty result.
  if (::WSAPoll(&polled, 1, static_cast<int>(timeout.count())) <= 0) {
    return std::nullopt;
  }
  // WSARecvMsg is an extension that is not linked like the other calls: its address is asked from
  // the socket's provider at run time. It is needed because recvfrom gives the sender but not the
  // TTL.
  GUID recvmsg_id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG recvmsg = nullptr;
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &recvmsg_id, sizeof(recvmsg_id), &recvmsg,
                 sizeof(recvmsg), &returned, nullptr, nullptr) != 0) {
    return std::nullopt;
  }
  char buffer[10000];
  sockaddr_in source{};
  WSABUF part{sizeof(buffer), buffer};
  // Room for one control message holding an int, the TTL, aligned because it is read as WSACMSGHDR
  // structures.
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(int))] = {};
  WSAMSG header{};
  header.name = reinterpret_cast<sockaddr*>(&source);
  header.namelen = sizeof(source);
  header.lpBuffers = &part;
  header.dwBufferCount = 1;
  header.Control = {sizeof(control), control};
  DWORD n = 0;
  // Windows reports a datagram larger than the buffer as an error, so one of 12000 bytes gives an
  // empty result here, where the POSIX form returns its first 10000 bytes.
  if (recvmsg(s, &header, &n, nullptr, nullptr) != 0) {
    return std::nullopt;
  }
  Datagram out;
  // A count of 0 is an empty datagram, which is returned with empty bytes and not treated as a
  // failure.
  out.bytes.assign(buffer, n);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof(text));
  out.source = text;
  out.source_port = ntohs(source.sin_port);
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&header); c != nullptr; c = WSA_CMSG_NXTHDR(&header, c)) {
    // Either message type is accepted as the TTL. If neither comes, ttl keeps its default of -1.
    if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TTL || c->cmsg_type == IP_RECVTTL)) {
      std::memcpy(&out.ttl, WSA_CMSG_DATA(c), sizeof(int));
    }
  }
  return out;
}

}  // namespace quilltap::testing_support
#endif
