/*
 * Advertises one service over multicast DNS from a thread of its own. register_service and
 * shutdown only leave a request under the mutex and wake the socket; run() picks it up, turns the
 * service into records, sends the announcements and answers queries between them. The records, the
 * announcement times and the multicast times are used by that thread alone and so need no lock.
 * Queries and replies refer to records by their index in the list, which therefore has to stay
 * unchanged while a Selection is in use.
 */
#include "presence/mdns/responder.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quilltap::presence::mdns {
namespace {

using std::chrono::steady_clock;

// The shortest gap between two multicast replies with the same record on the same interface.
constexpr auto kMulticastInterval = std::chrono::seconds(1);
// After the first announcement, again after these delays (RFC 6762 section 8.3).
constexpr std::chrono::milliseconds kAnnounceDelays[] = {
    std::chrono::milliseconds(0), std::chrono::seconds(1), std::chrono::seconds(3)};
constexpr auto kIdleWait = std::chrono::seconds(60);

// The DNS-SD name that browsers query to learn which service types exist on the network.
const Name kServicesListing = {"_services", "_dns-sd", "_udp", "local"};

// One length byte per label and the final zero byte: {"ab", "local"} takes 3 + 6 + 1 = 10.
std::size_t wire_length(const Name& name) {
  std::size_t length = 1;
  for (const auto& label : name) {
    length += 1 + label.size();
  }
  return length;
}

// Splits a dotted name; a single final dot is allowed.
Result<Name> split_name(std::string_view text, std::string_view what) {
  if (text.empty() || text == ".") {
    return make_error("mdns", fmt::format("{} is empty", what));
  }
  // Only one dot is dropped, so "a.." becomes "a." and is refused for its empty label.
  if (text.back() == '.') {
    text.remove_suffix(1);
  }
  Name name;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    if (label.empty()) {
      return make_error("mdns", fmt::format("{} has an empty label", what));
    }
    if (label.size() > kMaxLabelLength) {
      return make_error("mdns", fmt::format("label '{}' of the {} is longer than {} bytes", label,
                                            what, kMaxLabelLength));
    }
    name.emplace_back(label);
    if (dot == std::string_view::npos) {
      break;
    }
    text.remove_prefix(dot + 1);
  }
  // Labels can each be valid and still be too long together: four of 63 bytes need 4 * 64 + 1 =
  // 257.
  if (wire_length(name) > kMaxNameLength) {
    return make_error("mdns", fmt::format("{} is longer than {} bytes", what, kMaxNameLength));
  }
  return name;
}

void add_unique(std::vector<std::size_t>& list, std::size_t index) {
  if (std::find(list.begin(), list.end(), index) == list.end()) {
    list.push_back(index);
  }
}

}  // namespace

// Checks the limits that build_message takes for granted, so names and TXT entries in the result
// fit their length bytes. The first violation is returned as an error.
Result<ServiceInfo> make_service_info(std::string_view service_type, std::string_view instance_name,
                                      std::string_view host_name,
                                      const boost::asio::ip::address& address, std::uint16_t port,
                                      const std::map<std::string, std::string>& properties) {
  ServiceInfo info;
  auto type = split_name(service_type, "service type");
  if (!type) {
    return type.error();
  }
  info.service_type = std::move(*type);
  if (instance_name.empty()) {
    return make_error("mdns", "instance name is empty");
  }
  if (instance_name.size() > kMaxLabelLength) {
    return make_error("mdns", fmt::format("instance name '{}' is longer than {} bytes",
                                          instance_name, kMaxLabelLength));
  }
  // The instance name stays one label and is not split, so it may contain dots and spaces.
  info.instance.emplace_back(instance_name);
  info.instance.insert(info.instance.end(), info.service_type.begin(), info.service_type.end());
  if (wire_length(info.instance) > kMaxNameLength) {
    return make_error("mdns", fmt::format("instance name is longer than {} bytes", kMaxNameLength));
  }
  auto host = split_name(host_name, "host name");
  if (!host) {
    return host.error();
  }
  info.host = std::move(*host);
  info.address = address;
  info.port = port;
  for (const auto& [key, value] : properties) {
    std::string entry = key + "=" + value;
    if (key.empty()) {
      return make_error("mdns", "TXT key is empty");
    }
    // A TXT entry is preceded by a single length byte, and the "=" counts towards the 255.
    if (entry.size() > 255) {
      return make_error("mdns", fmt::format("TXT entry '{}' is longer than 255 bytes", key));
    }
    info.txt.push_back(std::move(entry));
  }
  return info;
}

// The two PTR records carry no cache-flush bit because other hosts may offer the same service
// type, and flushing would remove their entries from listeners' caches. The SRV, TXT and address
// records belong to this host alone and carry it.
std::vector<Record> service_records(const ServiceInfo& info) {
  std::vector<Record> records;
  records.push_back(
      Record{info.service_type, kTypePtr, kClassIn, kServiceRecordTtl, PtrData{info.instance}});
  records.push_back(
      Record{kServicesListing, kTypePtr, kClassIn, kServiceRecordTtl, PtrData{info.service_type}});
  records.push_back(Record{info.instance, kTypeSrv, kClassIn | kClassTopBit, kHostRecordTtl,
                           SrvData{0, 0, info.port, info.host}});
  records.push_back(Record{info.instance, kTypeTxt, kClassIn | kClassTopBit, kServiceRecordTtl,
                           TxtData{info.txt}});
  if (info.address.is_v4()) {
    records.push_back(Record{info.host, kTypeA, kClassIn | kClassTopBit, kHostRecordTtl,
                             AData{info.address.to_v4().to_bytes()}});
  } else {
    records.push_back(Record{info.host, kTypeAaaa, kClassIn | kClassTopBit, kHostRecordTtl,
                             AaaaData{info.address.to_v6().to_bytes()}});
  }
  return records;
}

// Collects indices into `records`, without duplicates. For the list from service_records, a PTR
// question for the service type selects answer 0 and adds SRV, TXT and address (2, 3, 4) as
// additionals, which saves the asker further queries.
Selection select_answers(const Message& query, const std::vector<Record>& records) {
  Selection selection;
  for (const auto& question : query.questions) {
    // The top bit is the unicast request and not part of the class, so it is masked off before
    // comparing.
    const std::uint16_t klass = question.klass & static_cast<std::uint16_t>(~kClassTopBit);
    if (klass != kClassIn && klass != kClassAny) {
      continue;
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Record& record = records[i];
      if ((question.type == record.type || question.type == kTypeAny) &&
          names_equal(question.name, record.name)) {
        add_unique(selection.answers, i);
        // One matching question with the bit set is enough to turn the whole reply into unicast;
        // questions that match nothing have no say.
        selection.unicast_requested =
            selection.unicast_requested || (question.klass & kClassTopBit) != 0;
      }
    }
  }
  auto add_extra = [&](std::size_t j) {
    // A record already given as an answer is not repeated as an additional.
    if (std::find(selection.answers.begin(), selection.answers.end(), j) ==
        selection.answers.end()) {
      add_unique(selection.additionals, j);
    }
  };
  auto add_addresses_of = [&](const Name& host) {
    for (std::size_t j = 0; j < records.size(); ++j) {
      if ((records[j].type == kTypeA || records[j].type == kTypeAaaa) &&
          names_equal(records[j].name, host)) {
        add_extra(j);
      }
    }
  };
  for (std::size_t i : std::vector<std::size_t>(selection.answers)) {
    if (const auto* ptr = std::get_if<PtrData>(&records[i].data)) {
      std::vector<const Name*> hosts;
      for (std::size_t j = 0; j < records.size(); ++j) {
        const Record& extra = records[j];
        if ((extra.type == kTypeSrv || extra.type == kTypeTxt) &&
            names_equal(extra.name, ptr->target)) {
          add_extra(j);
          if (const auto* srv = std::get_if<SrvData>(&extra.data)) {
            hosts.push_back(&srv->target);
          }
        }
      }
      // Addresses are added after the loop, so SRV and TXT records come before them in the reply.
      for (const Name* host : hosts) {
        add_addresses_of(*host);
      }
    } else if (const auto* srv = std::get_if<SrvData>(&records[i].data)) {
      add_addresses_of(srv->target);
    }
  }
  return selection;
}

Message build_reply(const Message& query, const std::vector<Record>& records,
                    const Selection& selection, bool legacy) {
  Message reply;
  reply.flags = kFlagResponse | kFlagAuthoritative;
  // A plain resolver matches a reply to its query by id and question, so both are echoed. Other
  // replies keep id 0 and no questions.
  if (legacy) {
    reply.id = query.id;
    reply.questions = query.questions;
  }
  auto take = [&](std::size_t i) {
    Record record = records[i];
    if (legacy) {
      // A plain resolver gets no later announcements or goodbyes, so its copy must expire soon. It
      // would also read the cache-flush bit as part of an unknown class.
      record.ttl = std::min(record.ttl, kLegacyUnicastMaxTtl);
      record.klass &= static_cast<std::uint16_t>(~kClassTopBit);
    }
    return record;
  };
  for (std::size_t i : selection.answers) {
    reply.answers.push_back(take(i));
  }
  for (std::size_t i : selection.additionals) {
    reply.additionals.push_back(take(i));
  }
  return reply;
}

Message build_announcement(const std::vector<Record>& records, bool goodbye) {
  Message message;
  message.flags = kFlagResponse | kFlagAuthoritative;
  message.answers = records;
  if (goodbye) {
    for (auto& record : message.answers) {
      // A TTL of zero tells listeners that the record is going away.
      record.ttl = 0;
    }
  }
  return message;
}

// Opens the socket before the object exists, so a failure comes back as an error and no thread has
// been started.
Result<std::unique_ptr<Responder>> Responder::start(const platform::MulticastOptions& options) {
  auto socket = platform::MulticastSocket::open(options);
  if (!socket) {
    return socket.error();
  }
  return std::unique_ptr<Responder>(new Responder(std::move(*socket)));
}

// port_ is read through socket_, which must therefore be initialised first. The thread starts in
// the body, after these initialisers, because run() uses the socket at once.
Responder::Responder(std::unique_ptr<platform::MulticastSocket> socket)
    : socket_(std::move(socket)), port_(socket_->port()) {
  thread_ = std::thread([this] { run(); });
}

// The thread has to be joined before its std::thread is destroyed, which would otherwise end the
// process.
Responder::~Responder() { (void)shutdown(); }

// Success means the service was handed over, not that it has been announced. registered_ is not
// cleared afterwards, so a responder takes one service in its lifetime.
Result<void> Responder::register_service(ServiceInfo info) {
  {
    std::lock_guard lock(mutex_);
    if (!running_ || stop_requested_) {
      return make_error("mdns", "the responder thread has stopped");
    }
    if (registered_) {
      return make_error("mdns", "a service is already registered");
    }
    registered_ = true;
    pending_ = std::move(info);
  }
  // The thread may be in a wait of up to 60 seconds; waking it gets the first announcement out
  // promptly.
  socket_->wake();
  return {};
}

Result<void> Responder::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  socket_->wake();
  // A thread cannot join itself, and after an earlier join there is nothing left to wait for, so a
  // repeated call returns at once.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
  return {};
}

void Responder::run() {
  platform::ReceivedDatagram datagram;
  while (true) {
    std::optional<ServiceInfo> fresh;
    bool stop = false;
    {
      std::lock_guard lock(mutex_);
      fresh = std::move(pending_);
      // A moved-from optional still holds a value; without the reset, the next pass would take an
      // emptied service as a new one.
      pending_.reset();
      stop = stop_requested_;
    }
    auto now = steady_clock::now();
    if (fresh) {
      records_ = service_records(*fresh);
      announce_at_.clear();
      for (auto delay : kAnnounceDelays) {
        announce_at_.push_back(now + delay);
      }
    }
    // Looked at after the new service is taken over, so one registered just before the stop still
    // gets its goodbye.
    if (stop) {
      if (!records_.empty()) {
        announce(true);
      }
      break;
    }
    if (!announce_at_.empty() && announce_at_.front() <= now) {
      // Times that passed while the thread was busy are merged: if the entries for 1 and 3 seconds
      // are both due, one announcement goes out.
      while (!announce_at_.empty() && announce_at_.front() <= now) {
        announce_at_.erase(announce_at_.begin());
      }
      announce(false);
    }
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleWait);
    if (!announce_at_.empty()) {
      // Rounded up, since rounding the last fraction of a millisecond down to 0 would make the
      // loop spin until the announcement is due.
      timeout = std::chrono::ceil<std::chrono::milliseconds>(announce_at_.front() - now);
    }
    const auto event = socket_->wait(timeout, kMaxPacketSize, datagram);
    if (event == platform::MulticastSocket::Event::datagram) {
      handle_datagram(datagram);
    } else if (event == platform::MulticastSocket::Event::failed) {
      // A failed socket ends the loop without a goodbye; clearing running_ below makes
      // register_service refuse from then on.
      break;
    }
  }
  std::lock_guard lock(mutex_);
  running_ = false;
}

void Responder::announce(bool goodbye) {
  const std::string bytes = build_message(build_announcement(records_, goodbye));
  const auto now = steady_clock::now();
  for (unsigned interface_index : socket_->interfaces()) {
    socket_->send_to_group(interface_index, bytes);
    for (std::size_t i = 0; i < records_.size(); ++i) {
      // Announcements count as multicasts too, so a query arriving within the next second does not
      // send the same records again.
      last_multicast_[{interface_index, i}] = now;
    }
  }
}

std::vector<std::size_t> Responder::rate_limited(unsigned interface_index,
                                                 const std::vector<std::size_t>& indices,
                                                 steady_clock::time_point now) {
  std::vector<std::size_t> kept;
  for (std::size_t i : indices) {
    // A missing entry is created with the zero time point, which stands for never sent. After a
    // multicast at 10.0 s, a query at 10.4 s is held back and one at 11.0 s passes. Kept records
    // are stamped here, before the caller sends them.
    auto& last = last_multicast_[{interface_index, i}];
    if (last == steady_clock::time_point{} || now - last >= kMulticastInterval) {
      last = now;
      kept.push_back(i);
    }
  }
  return kept;
}

void Responder::handle_datagram(const platform::ReceivedDatagram& datagram) {
  if (records_.empty()) {
    return;
  }
  // Only queries are answered; responses, other opcodes and error codes are dropped silently.
  const auto query = parse_message(datagram.bytes);
  if (!query || query->is_response() || query->opcode() != 0 || (query->flags & 0x000F) != 0) {
    return;
  }
  // A query sent straight to one of our addresses must come from the local link.
  if (!datagram.to_group && !datagram.source_on_link) {
    return;
  }
  Selection selection = select_answers(*query, records_);
  if (selection.answers.empty()) {
    return;
  }
  // Only mDNS responders send from the mDNS port; anything else is a plain DNS resolver.
  const bool legacy = datagram.source_port != port_;
  // Unicast replies bypass the rate limit and leave its times alone, as they do not reach the
  // group.
  if (legacy || selection.unicast_requested || !datagram.to_group) {
    const Message reply = build_reply(*query, records_, selection, legacy);
    socket_->send_to(datagram.source, datagram.source_port, build_message(reply));
    return;
  }
  const auto now = steady_clock::now();
  selection.answers = rate_limited(datagram.interface_index, selection.answers, now);
  // Leaving before the additionals are filtered keeps them from being stamped as sent when no
  // reply goes out.
  if (selection.answers.empty()) {
    return;
  }
  selection.additionals = rate_limited(datagram.interface_index, selection.additionals, now);
  const Message reply = build_reply(*query, records_, selection, false);
  socket_->send_to_group(datagram.interface_index, build_message(reply));
}

}  // namespace quilltap::presence::mdns
