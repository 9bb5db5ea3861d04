/*
 * Tests the responder in two layers. The first tests need no socket: make_service_info validates
 * the input, service_records turns it into a list in fixed order, select_answers picks indexes
 * into that list and build_reply makes a message of them, so a change in record order breaks the
 * later tables too. The last two start a real Responder on the loopback interface and follow it
 * from registration to shutdown, one through a peer on its own port, the other through a peer in
 * the multicast group. They poll with deadlines, as replies come from another thread.
 */
#include "presence/mdns/responder.hpp"

#include <gtest/gtest.h>

#include "support/loopback_interface.hpp"
#include "support/udp_peer.hpp"
#include "support/wait.hpp"

namespace quilltap::presence::mdns {
namespace {

using testing_support::UdpPeer;
using testing_support::wait_until;

const Name kServiceType = {"_quilltap", "_tcp", "local"};
const Name kTestInstance = {"Test PC", "_quilltap", "_tcp", "local"};
const Name kTestHost = {"Test PC", "local"};
const Name kListing = {"_services", "_dns-sd", "_udp", "local"};

// The TXT properties come out sorted by key, so agent precedes version in the records though it is
// given second. A failed build is reported here and gives an empty ServiceInfo, so the caller does
// not read a missing value.
ServiceInfo sample_info(const char* address = "192.0.2.1") {
  auto info = make_service_info("_quilltap._tcp.local.", "Test PC", "Test PC.local.",
                                boost::asio::ip::make_address(address), 8787,
                                {{"version", "0.1"}, {"agent", "opencode"}});
  EXPECT_TRUE(info.ok());
  return info.ok() ? info.value() : ServiceInfo{};
}

// klass may carry kClassTopBit, which in a question asks for a unicast reply (QU). The fixed id
// lets the loopback test tell replies to these queries from others.
Message query_for(const Name& name, std::uint16_t type, std::uint16_t klass = kClassIn) {
  Message m;
  m.id = 0xBEEF;
  m.questions.push_back(Question{name, type, klass});
  return m;
}

TEST(MdnsResponder, ServiceRecordsCarryTtlsAndCacheFlushBits) {
  const auto records = service_records(sample_info());
  ASSERT_EQ(records.size(), 5u);
  struct Expect {
    Name name;
    std::uint16_t type;
    std::uint16_t klass;
    std::uint32_t ttl;
  };
  // Other hosts may answer for the two PTR names as well, so those records lack the cache-flush
  // bit; the instance and host records belong to this responder alone and carry it. Records that
  // hold the host's name or address live 120 seconds, the rest 4500.
  const Expect expected[] = {
      {kServiceType, kTypePtr, kClassIn, 4500},
      {kListing, kTypePtr, kClassIn, 4500},
      {kTestInstance, kTypeSrv, kClassIn | kClassTopBit, 120},
      {kTestInstance, kTypeTxt, kClassIn | kClassTopBit, 4500},
      {kTestHost, kTypeA, kClassIn | kClassTopBit, 120},
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].name, expected[i].name);
    EXPECT_EQ(records[i].type, expected[i].type);
    EXPECT_EQ(records[i].klass, expected[i].klass);
    EXPECT_EQ(records[i].ttl, expected[i].ttl);
  }
  EXPECT_EQ(std::get<PtrData>(records[0].data).target, kTestInstance);
  EXPECT_EQ(std::get<SrvData>(records[2].data), (SrvData{0, 0, 8787, kTestHost}));
  EXPECT_EQ(std::get<TxtData>(records[3].data).entries,
            (std::vector<std::string>{"agent=opencode", "version=0.1"}));
  EXPECT_EQ(std::get<AData>(records[4].data).address, (std::array<std::uint8_t, 4>{192, 0, 2, 1}));

  // An IPv6 address changes the type of the last record but not its place, so index 4 is the
  // address record in both families.
  const auto v6 = service_records(sample_info("2001:db8::1"));
  EXPECT_EQ(v6[4].type, kTypeAaaa);
  EXPECT_EQ(std::get<AaaaData>(v6[4].data).address[15], 1);
}

TEST(MdnsResponder, SelectsAnswersAndAdditionalsTable) {
  const auto records = service_records(sample_info());
  struct Case {
    const char* what;
    Message query;
    std::vector<std::size_t> answers;
    std::vector<std::size_t> additionals;
    bool unicast;
  };
  Message two = query_for(kTestInstance, kTypeSrv);
  two.questions.push_back(Question{kTestInstance, kTypeTxt, kClassIn});
  // The numbers are positions in records: 0 type PTR, 1 listing PTR, 2 SRV, 3 TXT, 4 address. A
  // PTR answer for the type brings along what a client needs next (2, 3, 4), an SRV answer only
  // the address. With ANY on the instance, 2 and 3 are already answers and are not repeated as
  // additionals. A known name with an unfitting type or class selects nothing.
  const Case cases[] = {
      {"PTR of the type", query_for(kServiceType, kTypePtr), {0}, {2, 3, 4}, false},
      {"PTR, other case",
       query_for({"_QUILLTAP", "_TCP", "LOCAL"}, kTypePtr),
       {0},
       {2, 3, 4},
       false},
      {"PTR asked QU",
       query_for(kServiceType, kTypePtr, kClassIn | kClassTopBit),
       {0},
       {2, 3, 4},
       true},
      {"type listing", query_for(kListing, kTypePtr), {1}, {}, false},
      {"SRV", query_for(kTestInstance, kTypeSrv), {2}, {4}, false},
      {"TXT", query_for(kTestInstance, kTypeTxt), {3}, {}, false},
      {"ANY on the instance", query_for(kTestInstance, kTypeAny), {2, 3}, {4}, false},
      {"SRV and TXT in one query", two, {2, 3}, {4}, false},
      {"A of the host", query_for({"test pc", "local"}, kTypeA), {4}, {}, false},
      {"class ANY", query_for(kTestHost, kTypeA, kClassAny), {4}, {}, false},
      {"AAAA of an IPv4 host", query_for(kTestHost, kTypeAaaa), {}, {}, false},
      {"class CH", query_for(kTestHost, kTypeA, 3), {}, {}, false},
      {"other instance",
       query_for({"Other", "_quilltap", "_tcp", "local"}, kTypeSrv),
       {},
       {},
       false},
      {"other type", query_for({"_http", "_tcp", "local"}, kTypePtr), {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Selection s = select_answers(c.query, records);
    EXPECT_EQ(s.answers, c.answers);
    EXPECT_EQ(s.additionals, c.additionals);
    EXPECT_EQ(s.unicast_requested, c.unicast);
  }
}

TEST(MdnsResponder, LegacyReplyEchoesIdAndQuestionAndCapsTtls) {
  const auto records = service_records(sample_info());
  const Message query = query_for(kServiceType, kTypePtr);
  const Selection selection = select_answers(query, records);

  const Message legacy = build_reply(query, records, selection, true);
  EXPECT_EQ(legacy.id, 0xBEEF);
  EXPECT_EQ(legacy.flags, kFlagResponse | kFlagAuthoritative);
  EXPECT_EQ(legacy.questions, query.questions);
  ASSERT_EQ(legacy.answers.size(), 1u);
  ASSERT_EQ(legacy.additionals.size(), 3u);
  // Legacy clients are plain DNS resolvers: they get short TTLs, and no cache-flush bit, which
  // they would read as part of the class. Without the cap the PTR would keep its 4500 seconds.
  for (const auto* section : {&legacy.answers, &legacy.additionals}) {
    for (const auto& r : *section) {
      EXPECT_LE(r.ttl, 10u);
      EXPECT_EQ(r.klass, kClassIn);
    }
  }

  const Message multicast = build_reply(query, records, selection, false);
  EXPECT_EQ(multicast.id, 0);
  EXPECT_TRUE(multicast.questions.empty());
  EXPECT_EQ(multicast.additionals.at(0).klass, kClassIn | kClassTopBit);
  EXPECT_EQ(multicast.additionals.at(0).ttl, 120u);
}

TEST(MdnsResponder, ServiceInfoRefusalsTable) {
  const auto v4 = boost::asio::ip::make_address("192.0.2.1");
  struct Case {
    std::string instance;
    std::string host;
    std::map<std::string, std::string> txt;
    std::string message;
  };
  const std::string long63(63, 'a');
  const std::string long64(64, 'a');
  // An empty message marks a case that must be accepted. "deviceName=" counts towards the 255
  // bytes of an entry: 11 + 244 = 255 passes, 11 + 250 = 261 does not. In the second and third
  // rows the host name is bad as well, so they also fix that the instance name is checked first.
  const Case cases[] = {
      {long63, long63 + ".local.", {}, ""},
      {"", ".local.", {}, "instance name is empty"},
      {long64, long64 + ".local.", {}, "instance name '" + long64 + "' is longer than 63 bytes"},
      {"a", "a..local.", {}, "host name has an empty label"},
      {"a", ".", {}, "host name is empty"},
      {"a",
       "a.local.",
       {{"deviceName", std::string(250, 'x')}},
       "TXT entry 'deviceName' is longer than 255 bytes"},
      {"a", "a.local.", {{"deviceName", std::string(244, 'x')}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto info = make_service_info("_quilltap._tcp.local.", c.instance, c.host, v4, 1, c.txt);
    if (c.message.empty()) {
      EXPECT_TRUE(info.ok()) << info.error().message;
    } else {
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error().message, c.message);
    }
  }
  // The instance label may hold dots; the host name is split at them.
  const auto dotted = make_service_info("_quilltap._tcp.local", "a.b", "a.b.local.", v4, 1, {});
  ASSERT_TRUE(dotted.ok());
  EXPECT_EQ(dotted->instance.front(), "a.b");
  EXPECT_EQ(dotted->host, (Name{"a", "b", "local"}));
}

// The loopback cases bind a random port on lo, so they need neither root nor a free 5353.
platform::MulticastOptions loopback() {
  platform::MulticastOptions options;
  options.port = 0;
  options.interface_name = testing_support::loopback_interface();
  return options;
}

TEST(MdnsResponder, AnswersLegacyUnicastQueryOverLoopback) {
  auto started = Responder::start(loopback());
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto& responder = *started.value();
  ASSERT_TRUE(responder.register_service(sample_info()).ok());

  // The peer sends from a port of its own rather than the responder's, which makes its queries
  // legacy ones.
  UdpPeer peer;
  ASSERT_TRUE(peer.valid());
  const std::string query = build_message(query_for(kServiceType, kTypePtr));
  std::optional<Message> reply;
  UdpPeer::Datagram datagram;
  // The thread takes the service asynchronously, so the first queries may go unanswered.
  ASSERT_TRUE(wait_until(
      [&] {
        // Each round sends anew, so more replies may be on their way when the first is read; the
        // id check further down allows for them.
        peer.send_to("127.0.0.1", responder.port(), query);
        auto got = peer.receive(std::chrono::milliseconds(100));
        if (got) {
          datagram = *got;
          reply = parse_message(got->bytes);
        }
        return reply.has_value();
      },
      "a legacy unicast reply"));
  // The reply must leave from the port that was asked, or a plain resolver would not match it to
  // its query. mDNS sends with an IP TTL of 255.
  EXPECT_EQ(datagram.source_port, responder.port());
  EXPECT_EQ(datagram.ttl, 255);
  EXPECT_EQ(reply->id, 0xBEEF);
  EXPECT_TRUE(reply->is_response());
  ASSERT_EQ(reply->questions.size(), 1u);
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_EQ(std::get<PtrData>(reply->answers[0].data).target, kTestInstance);
  EXPECT_EQ(reply->answers[0].ttl, 10u);
  ASSERT_EQ(reply->additionals.size(), 3u);
  EXPECT_EQ(reply->additionals[0].type, kTypeSrv);
  EXPECT_EQ(reply->additionals[0].klass, kClassIn);

  // Malformed packets and responses are dropped; the responder still answers afterwards. It
  // handles datagrams in order, so the reply to the last query comes after any reply to the
  // two before it (and after late replies to the retries above, which carry 0xBEEF).
  peer.send_to("127.0.0.1", responder.port(), std::string("\x55\x01\x00", 3));
  // This message parses and asks a question the responder knows; its response flag is what must
  // keep it from being answered.
  Message response = query_for(kServiceType, kTypePtr);
  response.id = 0x5555;
  response.flags = kFlagResponse;
  peer.send_to("127.0.0.1", responder.port(), build_message(response));
  Message last = query_for(kServiceType, kTypePtr);
  last.id = 0x7777;
  peer.send_to("127.0.0.1", responder.port(), build_message(last));
  std::vector<std::uint16_t> ids;
  ASSERT_TRUE(wait_until(
      [&] {
        if (auto got = peer.receive(std::chrono::milliseconds(100))) {
          auto message = parse_message(got->bytes);
          // An unreadable reply is noted as id 0, which the loop below refuses.
          ids.push_back(message ? message->id : 0);
        }
        return !ids.empty() && ids.back() == 0x7777;
      },
      "the reply to the last query"));
  // Every id but the last must belong to a retry: 0xBEEF, 0xBEEF, 0x7777 passes, while 0x5555,
  // 0x7777 fails.
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
    EXPECT_EQ(ids[i], 0xBEEF);
  }

  EXPECT_TRUE(responder.shutdown().ok());
  EXPECT_FALSE(responder.register_service(sample_info()).ok());
}

TEST(MdnsResponder, AnnouncesAnswersByMulticastAndSaysGoodbyeOverLoopback) {
  auto started = Responder::start(loopback());
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto& responder = *started.value();
  // The peer joins before the service is registered, or it could miss the announcement. It uses
  // the responder's port, so its queries count as full mDNS and are answered on the group.
  UdpPeer group("224.0.0.251", responder.port(), testing_support::loopback_interface());
  ASSERT_TRUE(group.valid());
  ASSERT_TRUE(responder.register_service(sample_info()).ok());

  // Returns the next response from the group and passes over queries, such as the peer's own if
  // they come back. Port and TTL are checked on each datagram, queries included. The deadline is
  // looked at between receives, so a call may run about 100 ms over.
  auto next_response = [&](std::chrono::milliseconds timeout) -> std::optional<Message> {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto got = group.receive(std::chrono::milliseconds(100));
      if (!got) {
        continue;
      }
      EXPECT_EQ(got->source_port, responder.port());
      EXPECT_EQ(got->ttl, 255);
      auto message = parse_message(got->bytes);
      if (message && message->is_response()) {
        return message;
      }
    }
    return std::nullopt;
  };

  const auto announcement = next_response(std::chrono::seconds(5));
  ASSERT_TRUE(announcement.has_value());
  EXPECT_EQ(announcement->id, 0);
  EXPECT_EQ(announcement->answers, service_records(sample_info()));

  // A QM query from the mDNS port is answered on the group (after the once-a-second limit).
  const std::string srv_query = build_message(query_for(kTestInstance, kTypeSrv));
  std::optional<Message> answer;
  ASSERT_TRUE(wait_until(
      [&] {
        group.send_to("224.0.0.251", responder.port(), srv_query);
        auto got = next_response(std::chrono::milliseconds(200));
        // The announcement holds five answers; asking for exactly one keeps a repeat of it from
        // passing as the reply.
        if (got && got->answers.size() == 1) {
          answer = got;
        }
        return answer.has_value();
      },
      "a multicast SRV answer"));
  EXPECT_EQ(answer->answers[0].type, kTypeSrv);
  ASSERT_EQ(answer->additionals.size(), 1u);
  EXPECT_EQ(answer->additionals[0].type, kTypeA);

  ASSERT_TRUE(responder.shutdown().ok());
  std::optional<Message> goodbye;
  ASSERT_TRUE(wait_until(
      [&] {
        auto got = next_response(std::chrono::milliseconds(100));
        // Messages from before the shutdown may still be queued; a TTL of 0, which tells caches to
        // drop a record, singles out the goodbye.
        if (got && !got->answers.empty() && got->answers[0].ttl == 0) {
          goodbye = got;
        }
        return goodbye.has_value();
      },
      "the goodbye"));
  ASSERT_EQ(goodbye->answers.size(), 5u);
  for (const auto& record : goodbye->answers) {
    EXPECT_EQ(record.ttl, 0u);
  }
}

}  // namespace
}  // namespace quilltap::presence::mdns
