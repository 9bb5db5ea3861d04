#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The DNS message codec of the mDNS responder (RFC 1035 wire form as RFC 6762 uses it). The
// parser faces any host of the LAN: every read is bounds-checked, compression pointers may only
// point backwards, and anything malformed is refused as a whole.
namespace quilltap::presence::mdns {

// Larger datagrams are dropped unread (RFC 6762 allows up to 9000 bytes).
inline constexpr std::size_t kMaxPacketSize = 9000;
inline constexpr std::size_t kMaxLabelLength = 63;
// Wire length of a name, its length bytes and the final zero byte included.
inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr int kMaxPointerHops = 32;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;

inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;
// The top bit of a question's class asks for a unicast reply (QU); of a record's class it is
// the cache-flush bit.
inline constexpr std::uint16_t kClassTopBit = 0x8000;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;

// A domain name as its labels (raw bytes; a label may hold dots, spaces or UTF-8).
using Name = std::vector<std::string>;

// ASCII case-insensitive comparison label by label.
bool names_equal(const Name& a, const Name& b);
// "label.label.local." for messages and tests; dots inside a label are not escaped.
std::string name_text(const Name& name);

struct Question {
  Name name;
  std::uint16_t type = 0;
  // With the QU bit as received.
  std::uint16_t klass = kClassIn;

  bool operator==(const Question&) const = default;
};

struct PtrData {
  Name target;
  bool operator==(const PtrData&) const = default;
};
struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  bool operator==(const SrvData&) const = default;
};
struct TxtData {
  std::vector<std::string> entries;
  bool operator==(const TxtData&) const = default;
};
struct AData {
  std::array<std::uint8_t, 4> address{};
  bool operator==(const AData&) const = default;
};
struct AaaaData {
  std::array<std::uint8_t, 16> address{};
  bool operator==(const AaaaData&) const = default;
};
// Record data of any other type, kept as bytes.
struct OpaqueData {
  std::string bytes;
  bool operator==(const OpaqueData&) const = default;
};
using RecordData = std::variant<PtrData, SrvData, TxtData, AData, AaaaData, OpaqueData>;

struct Record {
  Name name;
  std::uint16_t type = 0;
  // With the cache-flush bit.
  std::uint16_t klass = kClassIn;
  std::uint32_t ttl = 0;
  RecordData data;

  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
  // Bits 11-14 of the flags.
  unsigned opcode() const { return (flags >> 11) & 0x0F; }
};

// Parses a whole message. Nothing when it is larger than kMaxPacketSize, cut short, has a
// label over 63 bytes or a name over 255, a compression pointer that does not point before
// the current name part, more than kMaxPointerHops pointers in one name, section counts that
// the remaining bytes cannot hold, or record data that does not fill its length exactly. Bytes
// after the last record are ignored. Pure; any thread.
std::optional<Message> parse_message(std::string_view bytes);

// Writes a message, compressing repeated names (in owner names and in PTR and SRV data).
// Names and TXT entries must already respect the limits above. Pure; any thread.
std::string build_message(const Message& message);

}  // namespace quilltap::presence::mdns
