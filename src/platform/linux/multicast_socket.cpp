/*
 * Sends and receives IPv4 multicast datagrams on one UDP socket that has joined a group on several
 * network interfaces. Opening picks the interfaces, sets up and binds the socket, joins the group
 * and hands both descriptors to the object, which closes them. A wait polls the socket together
 * with an eventfd, so that wake can end it from another thread. Each accepted datagram is labelled
 * with its source, its arrival interface and whether the sender is on a directly attached network.
 */
#include "platform/multicast_socket.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quilltap::platform {
namespace {

in_addr to_in_addr(const Ipv4& address) {
  in_addr out{};
  // The octets already stand in network order, as s_addr does, so they are copied without a byte
  // swap.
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

class LinuxMulticastSocket final : public MulticastSocket {
 public:
  LinuxMulticastSocket(int fd, int wake_fd, std::uint16_t port, MulticastOptions options,
                       std::vector<NetworkInterface> joined)
      : fd_(fd),
        wake_fd_(wake_fd),
        port_(port),
        options_(std::move(options)),
        joined_(std::move(joined)) {}

  ~LinuxMulticastSocket() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  std::uint16_t port() const override { return port_; }

  std::vector<unsigned> interfaces() const override {
    std::vector<unsigned> out;
    for (const auto& interface : joined_) {
      out.push_back(interface.index);
    }
    return out;
  }

  Event wait(std::chrono::milliseconds timeout, std::size_t max_size,
             ReceivedDatagram& out) override {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Zero checks without waiting, and a negative timeout waits without limit.
    const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (ready < 0) {
      // A signal ends the wait early as a timeout, so a timeout does not prove that the full time
      // has passed.
      return errno == EINTR ? Event::timeout : Event::failed;
    }
    // A wake goes before a datagram that is ready too; the datagram stays queued in the socket for
    // the next wait.
    if ((fds[1].revents & POLLIN) != 0) {
      // Reading resets the counter, so several wakes before this point give one woken event.
      // Without it every later wait would return at once.
      eventfd_t ignored = 0;
      ::eventfd_read(wake_fd_, &ignored);
      return Event::woken;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      // Poll returned without readable data, which means an error state on a descriptor.
      return ready == 0 ? Event::timeout : Event::failed;
    }
    // A datagram that receive rejects is already taken off the queue and is reported as a timeout.
    return receive(max_size, out) ? Event::datagram : Event::timeout;
  }

  // The counter keeps its value, so a wake sent before the wait begins is not lost.
  void wake() override { ::eventfd_write(wake_fd_, 1); }

  bool send_to_group(unsigned interface_index, std::string_view bytes) override {
    ip_mreqn via{};
    // The outgoing interface is a setting of the socket, not of one datagram, so it is chosen anew
    // before each group send.
    via.imr_ifindex = static_cast<int>(interface_index);
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof(via)) != 0) {
      return false;
    }
    return send_to(options_.group, port_, bytes);
  }

  bool send_to(Ipv4 address, std::uint16_t port, std::string_view bytes) override {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr = to_in_addr(address);
    // A full send buffer makes this fail at once instead of blocking the caller.
    const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&target), sizeof(target));
    return sent == static_cast<ssize_t>(bytes.size());
  }

 private:
  bool receive(std::size_t max_size, ReceivedDatagram& out) {
    // One byte more than allowed tells an oversized datagram apart from one of exactly max_size.
    buffer_.resize(max_size + 1);
    sockaddr_in source{};
    iovec part{buffer_.data(), buffer_.size()};
    // The control buffer must be aligned as cmsghdr, because the macros below read headers in
    // place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr header{};
    header.msg_name = &source;
    header.msg_namelen = sizeof(source);
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(fd_, &header, MSG_DONTWAIT);
    // With max_size 1500 the buffer holds 1501 bytes, so a datagram of 1501 or more is rejected
    // and one of 1500 passes. The output is not touched before this check.
    if (n < 0 || static_cast<std::size_t>(n) > max_size || (header.msg_flags & MSG_TRUNC) != 0 ||
        source.sin_family != AF_INET) {
      return false;
    }
    out.bytes.assign(buffer_.data(), static_cast<std::size_t>(n));
    out.source = from_in_addr(source.sin_addr);
    out.source_port = ntohs(source.sin_port);
    out.interface_index = 0;
    out.to_group = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof(info));
        out.interface_index = static_cast<unsigned>(info.ipi_ifindex);
        const Ipv4 destination = from_in_addr(info.ipi_addr);
        // 224 to 239 is the first octet of the IPv4 multicast range; a datagram sent to this
        // machine's own address gives false.
        out.to_group = destination.octets[0] >= 224 && destination.octets[0] <= 239;
      }
    }
    // A loopback source counts as on link. Others must share a subnet with the interface the
    // datagram came in on; a match on another interface does not count.
    out.source_on_link = out.source.octets[0] == 127;
    for (const auto& interface : joined_) {
      if (interface.index != out.interface_index) {
        continue;
      }
      for (const auto& net : interface.ipv4) {
        out.source_on_link = out.source_on_link || in_subnet(out.source, net);
      }
    }
    return true;
  }

  int fd_;
  int wake_fd_;
  std::uint16_t port_;
  MulticastOptions options_;
  std::vector<NetworkInterface> joined_;
  std::vector<char> buffer_;
};

Error mdns_error(int code) { return make_error("mdns", std::strerror(code)); }

}  // namespace

Result<std::unique_ptr<MulticastSocket>> MulticastSocket::open(const MulticastOptions& options) {
  std::vector<NetworkInterface> candidates;
  for (auto& interface : list_network_interfaces()) {
    // An interface asked for by name is taken without the checks below, so even the loopback one
    // can be chosen.
    if (options.interface_name) {
      if (interface.name == *options.interface_name) {
        candidates.push_back(std::move(interface));
      }
    } else if (interface.up && interface.multicast && !interface.loopback &&
               !interface.ipv4.empty()) {
      candidates.push_back(std::move(interface));
    }
  }
  if (candidates.empty()) {
    return make_error("mdns",
                      options.interface_name
                          ? fmt::format("no network interface named {}", *options.interface_name)
                          : std::string("no multicast-capable network interface"));
  }

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return mdns_error(errno);
  }
  // The errno is passed in as an argument, so it is read before close can change it.
  auto fail = [fd](int code) {
    ::close(fd);
    return mdns_error(code);
  };
  const int on = 1;
  const int off = 0;
  const int ttl = 255;
  // The chain stops at the first failure, so errno belongs to that option. The reuse options let
  // other programs on this machine share the port, and IP_MULTICAST_ALL off keeps out groups that
  // only other sockets joined.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on)) != 0) {
    return fail(errno);
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(options.port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    return fail(errno);
  }
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  // With port 0 the OS picks a free port at bind, and this call tells which.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return fail(errno);
  }

  std::vector<NetworkInterface> joined;
  int last_error = 0;
  // The group is joined per interface. One that refuses is skipped, and opening fails with the
  // last error just when none accepts.
  for (auto& interface : candidates) {
    ip_mreqn request{};
    request.imr_multiaddr = to_in_addr(options.group);
    request.imr_ifindex = static_cast<int>(interface.index);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0) {
      joined.push_back(std::move(interface));
    } else {
      last_error = errno;
    }
  }
  if (joined.empty()) {
    return fail(last_error);
  }

  // Non-blocking, so that draining the counter in wait can never hang.
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    return fail(errno);
  }
  return std::unique_ptr<MulticastSocket>(std::make_unique<LinuxMulticastSocket>(
      fd, wake_fd, ntohs(bound.sin_port), options, std::move(joined)));
}

}  // namespace quilltap::platform
