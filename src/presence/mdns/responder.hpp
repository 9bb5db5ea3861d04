#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/multicast_socket.hpp"
#include "presence/mdns/packet.hpp"
#include "util/result.hpp"

// A small mDNS responder (RFC 6762 / RFC 6763 subset) for one DNS-SD service: it announces the
// service, answers PTR, SRV, TXT and A/AAAA questions by multicast, by unicast (QU) and to legacy
// unicast resolvers, and says goodbye when it shuts down.
namespace quilltap::presence::mdns {

inline constexpr std::uint32_t kHostRecordTtl = 120;
inline constexpr std::uint32_t kServiceRecordTtl = 4500;
inline constexpr std::uint32_t kLegacyUnicastMaxTtl = 10;

// One service as it is announced.
struct ServiceInfo {
  Name service_type;  // "_quilltap._tcp.local."
  Name instance;      // the instance label followed by the service type
  Name host;          // "<name>.local." split at dots
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value"
};

// Builds a service from its texts. `service_type` and `host_name` are split at dots (a final
// dot is optional); `instance_name` is one label whatever it holds. Errors (message only, no
// prefix): an empty name or label, a label over 63 bytes, a name over 255 bytes, a TXT entry
// over 255 bytes. Pure.
Result<ServiceInfo> make_service_info(std::string_view service_type, std::string_view instance_name,
                                      std::string_view host_name,
                                      const boost::asio::ip::address& address, std::uint16_t port,
                                      const std::map<std::string, std::string>& properties);

// The records of a service: the PTR of the type, the PTR of the DNS-SD type listing, SRV, TXT
// and A (or AAAA), in this order, with their TTLs and the cache-flush bit on the unique ones.
std::vector<Record> service_records(const ServiceInfo& info);

// Which records answer a query, by index into `service_records`.
struct Selection {
  std::vector<std::size_t> answers;
  std::vector<std::size_t> additionals;
  // Some answered question asked for a unicast reply (QU).
  bool unicast_requested = false;
};

// The records that answer the questions of `query` (class IN or ANY, QU bit masked; type or
// ANY), with SRV, TXT and the address after a PTR answer and the address after an SRV answer as
// additionals. Pure.
Selection select_answers(const Message& query, const std::vector<Record>& records);

// The reply holding the selected records. A legacy reply (the query came from a port other
// than 5353) copies the ID and the questions, caps the TTLs at 10 s and clears the cache-flush
// bits. Pure.
Message build_reply(const Message& query, const std::vector<Record>& records,
                    const Selection& selection, bool legacy);

// The unsolicited announcement (all records) or, with `goodbye`, the same with TTL 0.
Message build_announcement(const std::vector<Record>& records, bool goodbye);

// The responder: a thread of its own around one multicast socket. Public methods: any thread.
class Responder {
 public:
  // Opens the socket and starts the thread. On failure the error's message is the cause.
  static Result<std::unique_ptr<Responder>> start(const platform::MulticastOptions& options = {});

  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Hands the service to the thread, which announces it at once and twice more (after 1 s and
  // 3 s) and answers for it from then on. Fails when the thread has stopped or a service is
  // already registered.
  Result<void> register_service(ServiceInfo info);

  // Sends the goodbye for the registered service and stops the thread. Idempotent.
  Result<void> shutdown();

  // The port the socket is bound to.
  std::uint16_t port() const { return port_; }

 private:
  explicit Responder(std::unique_ptr<platform::MulticastSocket> socket);

  void run();
  void handle_datagram(const platform::ReceivedDatagram& datagram);
  void announce(bool goodbye);
  // Drops the records multicast on `interface_index` less than a second ago; stamps the rest.
  std::vector<std::size_t> rate_limited(unsigned interface_index,
                                        const std::vector<std::size_t>& indices,
                                        std::chrono::steady_clock::time_point now);

  std::unique_ptr<platform::MulticastSocket> socket_;
  const std::uint16_t port_;
  std::thread thread_;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::optional<ServiceInfo> pending_;
  bool registered_ = false;
  bool stop_requested_ = false;
  bool running_ = true;

  // Owned by the thread.
  std::vector<Record> records_;
  std::vector<std::chrono::steady_clock::time_point> announce_at_;
  // When each record was last multicast on each interface (RFC 6762 section 6: at most once a
  // second), by interface index and record index.
  std::map<std::pair<unsigned, std::size_t>, std::chrono::steady_clock::time_point> last_multicast_;
};

}  // namespace quilltap::presence::mdns
