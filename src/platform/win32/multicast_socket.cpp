/*
 * Sends and receives IPv4 multicast datagrams over one UDP socket that has joined a group on one
 * or more interfaces. The open call picks the interfaces, binds the socket, joins the group and
 * hands the socket and two events to a Win32MulticastSocket, which closes them at its end. Its
 * wait reads a queued datagram, or sleeps until data, a wake or the timeout. The interface list
 * taken at open decides where group sends may go and which sources count as on-link.
 */
#include "platform/multicast_socket.hpp"

// The Win32 headers in the order they need each other.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mswsock.h>
// clang-format on

#include <fmt/format.h>

#include <cstring>

#include "platform/win32/win32.hpp"

namespace quilltap::platform {
namespace {

// The octets are in network byte order, as s_addr is, so they are copied without swapping.
in_addr to_in_addr(const Ipv4& address) {
  in_addr out{};
  std::memcpy(&out.s_addr, address.octets.data(), 4);
  return out;
}

Ipv4 from_in_addr(const in_addr& address) {
  Ipv4 out;
  std::memcpy(out.octets.data(), &address.s_addr, 4);
  return out;
}

bool in_subnet(const Ipv4& a, const NetworkInterface::Address& net) {
  for (std::size_t i = 0; i < 4; ++i) {
    if ((a.octets[i] & net.netmask.octets[i]) != (net.address.octets[i] & net.netmask.octets[i])) {
      return false;
    }
  }
  return true;
}

// An interface as the IPv4 socket options name it: its first address, else its index in the
// 0.0.0.x form (which not every stack takes).
in_addr interface_address(const NetworkInterface& nic) {
  if (!nic.ipv4.empty()) {
    return to_in_addr(nic.ipv4.front().address);
  }
  in_addr out{};
  // Index 7 becomes 0.0.0.7.
  out.s_addr = htonl(nic.index);
  return out;
}

Error socket_error(int code) { return make_error("mdns", win32::error_text(code)); }

// The socket's readiness and the wake-up are two events, waited for together.
class Win32MulticastSocket final : public MulticastSocket {
 public:
  Win32MulticastSocket(SOCKET socket, WSAEVENT readable, WSAEVENT woken, LPFN_WSARECVMSG recvmsg,
                       std::uint16_t port, MulticastOptions options,
                       std::vector<NetworkInterface> joined)
      : socket_(socket),
        readable_(readable),
        woken_(woken),
        recvmsg_(recvmsg),
        port_(port),
        options_(std::move(options)),
        joined_(std::move(joined)) {}

  ~Win32MulticastSocket() override {
    ::closesocket(socket_);
    ::WSACloseEvent(readable_);
    ::WSACloseEvent(woken_);
  }

  std::uint16_t port() const override { return port_; }

  std::vector<unsigned> interfaces() const override {
    std::vector<unsigned> out;
    for (const auto& nic : joined_) {
      out.push_back(nic.index);
    }
    return out;
  }

  // One thread at a time may wait, since receive reuses buffer_; wake touches only the woken_
  // event.
  Event wait(std::chrono::milliseconds timeout, std::size_t max_size,
             ReceivedDatagram& out) override {
    // A datagram already waiting is read first, so no event is needed for it.
    if (receive(max_size, out)) {
      return Event::datagram;
    }
    // WSAEWOULDBLOCK stands for an empty queue and also for a datagram that receive dropped. Any
    // other error ends the call at once as a timeout, without sleeping.
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      return Event::timeout;
    }
    // The lowest signalled index is returned, so with woken_ first a wake wins over data that
    // arrives during the sleep.
    WSAEVENT events[2] = {woken_, readable_};
    const DWORD which =
        ::WSAWaitForMultipleEvents(2, events, FALSE, static_cast<DWORD>(timeout.count()), FALSE);
    if (which == WSA_WAIT_TIMEOUT) {
      return Event::timeout;
    }
    if (which == WSA_WAIT_EVENT_0) {
      ::WSAResetEvent(woken_);
      return Event::woken;
    }
    if (which != WSA_WAIT_EVENT_0 + 1) {
      return Event::failed;
    }
    // Resets readable_ and clears the socket's recorded events; without it the next sleep would
    // end at once. It comes before the read, so that a later datagram signals the event again. If
    // the read yields nothing, the answer is a timeout, perhaps an early one.
    WSANETWORKEVENTS happened{};
    ::WSAEnumNetworkEvents(socket_, readable_, &happened);
    return receive(max_size, out) ? Event::datagram : Event::timeout;
  }

  // The event stays set until wait resets it, so a wake sent before the sleep is not lost, and
  // several in a row count as one.
  void wake() override { ::WSASetEvent(woken_); }

  bool send_to_group(unsigned interface_index, std::string_view bytes) override {
    const NetworkInterface* chosen = nullptr;
    for (const auto& nic : joined_) {
      if (nic.index == interface_index) {
        chosen = &nic;
      }
    }
    // An interface that refused the group at open is not in joined_, so nothing is sent through
    // it.
    if (chosen == nullptr) {
      return false;
    }
    const in_addr via = interface_address(*chosen);
    // The outgoing interface is a setting of the whole socket, so it is set anew for each group
    // send and must not change before the datagram is handed over.
    if (::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&via),
                     sizeof(via)) != 0) {
      return false;
    }
    return send_to(options_.group, port_, bytes);
  }

  bool send_to(Ipv4 address, std::uint16_t port, std::string_view bytes) override {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr = to_in_addr(address);
    const int sent = ::sendto(socket_, bytes.data(), static_cast<int>(bytes.size()), 0,
                              reinterpret_cast<const sockaddr*>(&target), sizeof(target));
    // The socket is non-blocking: a datagram that cannot be taken at once gives SOCKET_ERROR, and
    // so false.
    return sent == static_cast<int>(bytes.size());
  }

 private:
  bool receive(std::size_t max_size, ReceivedDatagram& out) {
    // The spare byte shows up oversized datagrams. With max_size 1500, one of 1501 bytes fits the
    // buffer and fails the length check below, and one of 1502 is reported as WSAEMSGSIZE.
    buffer_.resize(max_size + 1);
    sockaddr_in source{};
    WSABUF part{static_cast<ULONG>(buffer_.size()), buffer_.data()};
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
    WSAMSG header{};
    header.name = reinterpret_cast<sockaddr*>(&source);
    header.namelen = sizeof(source);
    header.lpBuffers = &part;
    header.dwBufferCount = 1;
    header.Control.buf = control;
    header.Control.len = sizeof(control);
    DWORD n = 0;
    if (recvmsg_(socket_, &header, &n, nullptr, nullptr) != 0) {
      // A datagram larger than the buffer is cut and reported as such; it is dropped.
      if (::WSAGetLastError() == WSAEMSGSIZE) {
        ::WSASetLastError(WSAEWOULDBLOCK);
      }
      return false;
    }
    if (n > max_size || (header.dwFlags & MSG_TRUNC) != 0 || source.sin_family != AF_INET) {
      ::WSASetLastError(WSAEWOULDBLOCK);
      return false;
    }
    // Nothing is written to out before this point, so a failed receive leaves it as it was.
    out.bytes.assign(buffer_.data(), n);
    out.source = from_in_addr(source.sin_addr);
    out.source_port = ntohs(source.sin_port);
    // These values stand when no packet-info record came with the datagram.
    out.interface_index = 0;
    out.to_group = false;
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&header); c != nullptr;
         c = WSA_CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        IN_PKTINFO info{};
        std::memcpy(&info, WSA_CMSG_DATA(c), sizeof(info));
        out.interface_index = info.ipi_ifindex;
        const Ipv4 destination = from_in_addr(info.ipi_addr);
        out.to_group = destination.octets[0] >= 224 && destination.octets[0] <= 239;
      }
    }
    // A loopback source is on-link whatever the interface; another must share a subnet with an
    // address of the interface the datagram came in on.
    out.source_on_link = out.source.octets[0] == 127;
    for (const auto& nic : joined_) {
      if (nic.index != out.interface_index) {
        continue;
      }
      for (const auto& net : nic.ipv4) {
        out.source_on_link = out.source_on_link || in_subnet(out.source, net);
      }
    }
    return true;
  }

  SOCKET socket_;
  WSAEVENT readable_;
  WSAEVENT woken_;
  LPFN_WSARECVMSG recvmsg_;
  std::uint16_t port_;
  MulticastOptions options_;
  std::vector<NetworkInterface> joined_;
  std::vector<char> buffer_;
};

}  // namespace

Result<std::unique_ptr<MulticastSocket>> MulticastSocket::open(const MulticastOptions& options) {
  std::vector<NetworkInterface> candidates;
  for (auto& nic : list_network_interfaces()) {
    if (options.interface_name) {
      // A named interface is taken even if it is down or has no IPv4 address; those checks apply
      // only to the automatic choice.
      if (nic.name == *options.interface_name) {
        candidates.push_back(std::move(nic));
      }
    } else if (nic.up && nic.multicast && !nic.loopback && !nic.ipv4.empty()) {
      candidates.push_back(std::move(nic));
    }
  }
  if (candidates.empty()) {
    return make_error("mdns",
                      options.interface_name
                          ? fmt::format("no network interface named {}", *options.interface_name)
                          : std::string("no multicast-capable network interface"));
  }

  win32::ensure_winsock();
  const SOCKET fd =
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) {
    return socket_error(::WSAGetLastError());
  }
  // The code is passed in, so it is read before closesocket can replace it.
  auto fail = [fd](int code) {
    ::closesocket(fd);
    return socket_error(code);
  };
  const DWORD on = 1;
  // The highest TTL there is, used for group and unicast sends alike.
  const DWORD ttl = 255;
  const auto set = [fd](int level, int name, const DWORD& value) {
    return ::setsockopt(fd, level, name, reinterpret_cast<const char*>(&value), sizeof(value)) == 0;
  };
  // SO_REUSEADDR on Windows is what SO_REUSEADDR and SO_REUSEPORT are together elsewhere.
  if (!set(SOL_SOCKET, SO_REUSEADDR, on) || !set(IPPROTO_IP, IP_PKTINFO, on) ||
      !set(IPPROTO_IP, IP_MULTICAST_TTL, ttl) || !set(IPPROTO_IP, IP_TTL, ttl) ||
      !set(IPPROTO_IP, IP_MULTICAST_LOOP, on)) {
    return fail(::WSAGetLastError());
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(options.port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    return fail(::WSAGetLastError());
  }
  // With options.port 0 the system picks the port, so the real one is read back; group sends go to
  // it too.
  sockaddr_in bound{};
  int length = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return fail(::WSAGetLastError());
  }

  std::vector<NetworkInterface> joined;
  int last_error = 0;
  // One refused interface does not stop the others. The open fails only if none joins, and then
  // with the last refusal's error.
  for (auto& nic : candidates) {
    ip_mreq request{};
    request.imr_multiaddr = to_in_addr(options.group);
    request.imr_interface = interface_address(nic);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&request),
                     sizeof(request)) == 0) {
      joined.push_back(std::move(nic));
    } else {
      last_error = ::WSAGetLastError();
    }
  }
  if (joined.empty()) {
    return fail(last_error);
  }

  // WSARecvMsg is reached through a pointer asked of the socket's provider at run time.
  GUID recvmsg_id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG recvmsg = nullptr;
  DWORD returned = 0;
  if (::WSAIoctl(fd, SIO_GET_EXTENSION_FUNCTION_POINTER, &recvmsg_id, sizeof(recvmsg_id), &recvmsg,
                 sizeof(recvmsg), &returned, nullptr, nullptr) != 0) {
    return fail(::WSAGetLastError());
  }
  WSAEVENT readable = ::WSACreateEvent();
  WSAEVENT woken = ::WSACreateEvent();
  // WSAEventSelect also makes the socket non-blocking, which wait needs for its first read.
  if (readable == WSA_INVALID_EVENT || woken == WSA_INVALID_EVENT ||
      ::WSAEventSelect(fd, readable, FD_READ) != 0) {
    // Saved before the closes below, which may change the last error.
    const int code = ::WSAGetLastError();
    if (readable != WSA_INVALID_EVENT) ::WSACloseEvent(readable);
    if (woken != WSA_INVALID_EVENT) ::WSACloseEvent(woken);
    return fail(code);
  }
  return std::unique_ptr<MulticastSocket>(std::make_unique<Win32MulticastSocket>(
      fd, readable, woken, recvmsg, ntohs(bound.sin_port), options, std::move(joined)));
}

}  // namespace quilltap::platform
