/*
 * Makes the identifiers from random bytes and checks the form of conversation ids. The makers all
 * go through new_uuid_v4: the approval id keeps the whole UUID, the others its first eight
 * characters behind a prefix.
 */
#include "records/ids.hpp"

#include <algorithm>
#include <array>

#include "platform/random.hpp"

namespace quilltap::records {
namespace {

// The first hyphen stands at index 8, so the cut holds hex digits only. That leaves 32 random
// bits, and no check for duplicates happens here.
std::string short_id(const char* prefix) { return prefix + new_uuid_v4().substr(0, 8); }

}  // namespace

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  platform::fill_random(bytes);
  // Version 4 goes in the high half of byte 6, the low half stays random: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, the UUID variant: 0xFF becomes 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::string new_conversation_id() { return short_id("conv_"); }
bool is_conversation_id(std::string_view id) {
  constexpr std::string_view kPrefix = "conv_";
  constexpr std::size_t kMaxDigits = 32;
  if (!id.starts_with(kPrefix)) {
    return false;
  }
  const std::string_view digits = id.substr(kPrefix.size());
  if (digits.empty() || digits.size() > kMaxDigits) {
    return false;
  }
  // Upper-case digits, dots and slashes fail here, so an accepted id cannot act as a path.
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string new_message_id() { return short_id("msg_"); }
std::string new_command_id() { return short_id("cmd_"); }
std::string new_approval_id() { return "apv_" + new_uuid_v4(); }
std::string new_device_id() { return short_id("qt_win_"); }

}  // namespace quilltap::records
