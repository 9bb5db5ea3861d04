/*
 * Sends and receives single IPv4 datagrams over POSIX sockets, with the sender's address and the
 * TTL of what arrives. The constructor does all the setup, and a setup that fails leaves fd_ at
 * -1, which valid reports and which receive and the destructor test for. The TTL depends on both
 * ends of the class: the constructor turns on its delivery, and receive picks it out of the
 * control data.
 */
#include "support/udp_peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace quilltap::testing_support {

UdpPeer::UdpPeer(const std::string& address, std::uint16_t port, const std::string& group_on) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  const int ttl = 255;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  // The chain stops at the first step that fails, so the socket has to be tested first. The reuse
  // options have to be set before bind to let several sockets share the address and port, as
  // multicast listeners do.
  if (fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    ADD_FAILURE() << "udp socket on " << address << ":" << port << ": " << std::strerror(errno);
    if (fd_ >= 0) {
      ::close(fd_);
    }
    // ADD_FAILURE marks the test as failed but does not leave it. The -1 makes valid return false
    // and keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
    return;
  }
  // Here the address plays two parts: the socket is bound to the group's address and then joins
  // that group. Joining affects what is received, and IP_MULTICAST_IF chooses the interface for
  // sending. A failed join fails the test but leaves the bound socket open.
  if (!group_on.empty()) {
    ip_mreqn request{};
    request.imr_multiaddr = local.sin_addr;
    request.imr_ifindex = static_cast<int>(::if_nametoindex(group_on.c_str()));
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0 ||
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof(request)) != 0) {
      ADD_FAILURE() << "join " << address << " on " << group_on << ": " << std::strerror(errno);
    }
  }
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Asks the system, because a socket opened with port 0 gets its real port from bind.
std::uint16_t UdpPeer::port() const {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

bool UdpPeer::send_to(const std::string& address, std::uint16_t port, std::string_view bytes) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  // True when the system took the whole datagram, which does not mean that it arrived.
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                  sizeof(target)) == static_cast<ssize_t>(bytes.size());
}

std::optional<UdpPeer::Datagram> UdpPeer::receive(std::chrono::milliseconds timeout) {
  pollfd fd{fd_, POLLIN, 0};
  // poll returns 0 on a time-out and -1 on an error; both give an empty result.
  if (fd_ < 0 || ::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) {
    return std::nullopt;
  }
  // A datagram longer than this is cut: of 12000 bytes, the first 10000 are returned.
  char buffer[10000];
  sockaddr_in source{};
  iovec part{buffer, sizeof(buffer)};
  // Room for one control message holding an int, the TTL. The alignment is needed because the
  // buffer is read as cmsghdr structures.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_name = &source;
  header.msg_namelen = sizeof(source);
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  const ssize_t n = ::recvmsg(fd_, &header, 0);
  // Zero is not a failure: an empty datagram is returned with empty bytes.
  if (n < 0) {
    return std::nullopt;
  }
  Datagram out;
  out.bytes.assign(buffer, static_cast<std::size_t>(n));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof(text));
  out.source = text;
  out.source_port = ntohs(source.sin_port);
  // The TTL is delivered here as an IP_TTL message. If none comes, ttl keeps its default of -1.
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
      std::memcpy(&out.ttl, CMSG_DATA(c), sizeof(int));
    }
  }
  return out;
}

}  // namespace quilltap::testing_support
