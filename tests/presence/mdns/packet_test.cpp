/*
 * Checks the DNS message codec from both ends. One test writes a Message with build_message and
 * expects parse_message to give the same fields back; the others that parse assemble wire bytes
 * with bytes, header and label, which lets them state wrong lengths, counts and pointers. Those
 * packets share one layout: a 12-byte header, then names at offsets counted from the packet's
 * first byte. The label, name and hop limits are checked on both sides, the last accepted value
 * and the first refused one.
 */
#include "presence/mdns/packet.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quilltap::presence::mdns {
namespace {

// Builds raw packets byte by byte for the malformed cases.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// Only the low byte of each count is written, so counts must stay below 256. The authority and
// additional counts are 0. The first name lands at offset 12, which the pointer cases below rely
// on.
std::string header(int questions, int answers = 0, int flags = 0) {
  return bytes({0x12, 0x34, flags >> 8, flags & 0xFF, 0, questions, 0, answers, 0, 0, 0, 0});
}

// The length byte is not checked: 64 characters yield 0x40, whose top two bits no longer mark a
// plain label.
std::string label(const std::string& text) {
  return std::string(1, static_cast<char>(text.size())) + text;
}

const Name kType = {"_quilltap", "_tcp", "local"};
const Name kInstance = {"Büro PC", "_quilltap", "_tcp", "local"};
const Name kHost = {"Büro PC", "local"};

Message sample_message() {
  Message m;
  m.id = 0x1234;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions.push_back(Question{kType, kTypePtr, kClassIn | kClassTopBit});
  m.answers.push_back(Record{kType, kTypePtr, kClassIn, 4500, PtrData{kInstance}});
  m.answers.push_back(
      Record{kInstance, kTypeSrv, kClassIn | kClassTopBit, 120, SrvData{0, 0, 8787, kHost}});
  m.answers.push_back(Record{kInstance, kTypeTxt, kClassIn | kClassTopBit, 4500,
                             TxtData{{"version=0.1", "deviceName=Büro PC"}}});
  m.additionals.push_back(
      Record{kHost, kTypeA, kClassIn | kClassTopBit, 120, AData{{192, 0, 2, 1}}});
  m.additionals.push_back(
      Record{kHost, kTypeAaaa, kClassIn, 120,
             AaaaData{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}});
  // An OPT record has the root, an empty Name, as its owner and a UDP payload size where others
  // have a class; both must come back unchanged.
  m.additionals.push_back(Record{{}, 41, 1232, 0, OpaqueData{"\x00\x0a\x00\x00"}});
  return m;
}

TEST(MdnsPacket, BuildThenParseKeepsEveryRecordAndCompressesNames) {
  const Message original = sample_message();
  const std::string wire = build_message(original);
  const auto parsed = parse_message(wire);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->id, original.id);
  EXPECT_EQ(parsed->flags, original.flags);
  EXPECT_EQ(parsed->questions, original.questions);
  EXPECT_EQ(parsed->answers, original.answers);
  EXPECT_EQ(parsed->additionals, original.additionals);
  // "_quilltap._tcp.local" is written once; every later use is a 2-byte pointer.
  std::size_t copies = 0;
  for (std::size_t at = wire.find("_quilltap"); at != std::string::npos;
       at = wire.find("_quilltap", at + 1)) {
    ++copies;
  }
  EXPECT_EQ(copies, 1u);
}

TEST(MdnsPacket, NamesCompareCaseInsensitivelyForAsciiOnly) {
  EXPECT_TRUE(names_equal({"_QuillTap", "_TCP", "Local"}, kType));
  EXPECT_FALSE(names_equal({"_quilltap", "_tcp"}, kType));
  // The ASCII letters differ only in case, so it is Ü against ü that makes the names unequal.
  EXPECT_FALSE(names_equal({"BÜRO PC", "local"}, kHost));
  EXPECT_EQ(name_text(kHost), "Büro PC.local.");
  EXPECT_EQ(name_text({}), ".");
}

TEST(MdnsPacket, AcceptsBackwardPointerChains) {
  // Question 1: "local"; question 2: "_tcp" + pointer to 1; question 3: "x" + pointer to 2.
  std::string packet = header(3);
  const std::size_t first = packet.size();
  packet += label("local") + bytes({0, 0, 12, 0, 1});
  const std::size_t second = packet.size();
  // first is 12 and second is 23 (12 + 6 for the label + 5 for root, type and class), so 0xC0
  // alone can serve as the pointer's high byte.
  packet += label("_tcp") + bytes({0xC0, static_cast<int>(first), 0, 12, 0, 1});
  packet += label("x") + bytes({0xC0, static_cast<int>(second), 0, 12, 0, 1});
  const auto parsed = parse_message(packet);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->questions.size(), 3u);
  EXPECT_EQ(parsed->questions[2].name, (Name{"x", "_tcp", "local"}));
}

std::string pointer_chain(int hops) {
  // Name k (k >= 1) is a pointer to name k-1; name 0 is the root. Each is a question.
  std::string packet = header(hops + 1);
  std::vector<std::size_t> starts;
  starts.push_back(packet.size());
  packet += bytes({0, 0, 1, 0, 1});
  // Name i takes i hops to resolve, so the last question is the one that tests the limit. The
  // starts run 12, 17, 23, 29 and so on.
  for (int i = 1; i <= hops; ++i) {
    const std::size_t previous = starts.back();
    starts.push_back(packet.size());
    packet += bytes(
        {0xC0 | static_cast<int>(previous >> 8), static_cast<int>(previous & 0xFF), 0, 1, 0, 1});
  }
  return packet;
}

TEST(MdnsPacket, MalformedPacketsAreRefusedTable) {
  struct Case {
    const char* what;
    std::string packet;
  };
  const std::string question_tail = bytes({0, 12, 0, 1});
  // Each label is legal at 50 bytes; only the total is over the limit: 5 * 51 + 1 = 256.
  std::string long_name = header(1);
  for (int i = 0; i < 5; ++i) {
    long_name += label(std::string(50, 'a'));
  }
  long_name += bytes({0}) + question_tail;
  // Root name, type 1, class 1, TTL 120, then a length of 5 where an IPv4 address takes 4. All 5
  // bytes are present, so it is the length itself that must be refused.
  std::string a_record = header(0, 1) + bytes({0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 5, 1, 2, 3, 4, 5});
  // Some lengths are wrong although the packet has the bytes, so a check against the packet's end
  // alone would miss them: the SRV data claims 7 bytes, 6 for priority, weight and port and 1 for
  // the name's length byte, while 'a' and the root follow outside it. The pointer at offset 15 to
  // "ab" at 12 goes backwards and would still loop. The last packet is wrong only in its size, as
  // trailing bytes are accepted below.
  const Case cases[] = {
      {"empty", ""},
      {"short header", header(0).substr(0, 11)},
      {"question cut short", header(1) + label("local")},
      {"question without type", header(1) + label("local") + bytes({0})},
      {"label of 64 bytes", header(1) + label(std::string(64, 'a')) + bytes({0}) + question_tail},
      {"extended label type 0x40", header(1) + bytes({0x41, 'a', 0}) + question_tail},
      {"name over 255 bytes", long_name},
      {"forward pointer", header(1) + bytes({0xC0, 20, 0}) + question_tail},
      {"pointer to itself", header(1) + bytes({0xC0, 12}) + question_tail},
      {"pointer into its own labels", header(1) + label("ab") + bytes({0xC0, 12}) + question_tail},
      {"pointer cut in half", header(1) + bytes({0xC0})},
      {"counts the bytes cannot hold", header(200) + label("local") + bytes({0}) + question_tail},
      {"answer count with no records", header(0, 1)},
      {"A record of 5 bytes", a_record},
      {"rdata longer than the packet",
       header(0, 1) + bytes({0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 1, 2})},
      {"TXT entry past its rdata",
       header(0, 1) + bytes({0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 3, 5, 'a', 'b'})},
      {"SRV name past its rdata",
       header(0, 1) + bytes({0, 0, 33, 0, 1, 0, 0, 0, 120, 0, 7, 0, 0, 0, 0, 0, 80, 1, 'a', 0})},
      {"PTR data shorter than its name",
       header(0, 1) + bytes({0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 2}) + label("abc") + bytes({0})},
      {"33 pointer hops", pointer_chain(33)},
      {"over 9000 bytes",
       header(1) + label("local") + bytes({0}) + question_tail + std::string(9000, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parse_message(c.packet).has_value());
  }
  // The limits themselves still parse: 32 hops.
  EXPECT_TRUE(parse_message(pointer_chain(32)).has_value());
  // Trailing bytes after the last section do no harm.
  EXPECT_TRUE(parse_message(header(1) + label("local") + bytes({0}) + question_tail + "xyz"));
}

TEST(MdnsPacket, LabelOf63BytesAndNameOf255BytesParse) {
  std::string packet = header(1);
  // 3 labels of 63 plus one of 61: 3*64 + 62 + 1 = 255 bytes.
  for (int i = 0; i < 3; ++i) {
    packet += label(std::string(63, 'a'));
  }
  packet += label(std::string(61, 'b')) + bytes({0, 0, 1, 0, 1});
  const auto parsed = parse_message(packet);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->questions.at(0).name.size(), 4u);
  EXPECT_EQ(parsed->questions.at(0).klass, kClassIn);
}

TEST(MdnsPacket, OpcodeAndFlagsAreReported) {
  // 0x8400 | 0x2800 gives 0xAC00: the response bit, opcode 5 in the four bits below it, then the
  // authoritative bit. A bare header with zero counts is a whole message.
  const auto parsed = parse_message(header(0, 0, 0x8400 | (5 << 11)));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->is_response());
  EXPECT_EQ(parsed->opcode(), 5u);
}

}  // namespace
}  // namespace quilltap::presence::mdns
