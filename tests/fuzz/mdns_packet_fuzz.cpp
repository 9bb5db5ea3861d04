// libFuzzer target: the mDNS packet parser on arbitrary datagrams. Whatever parses must build
// again, and the built form must parse to a message that builds to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "presence/mdns/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilltap::presence::mdns;
  const auto parsed = parse_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) {
    return 0;
  }
  const std::string built = build_message(*parsed);
  const auto again = parse_message(built);
  if (built.size() <= kMaxPacketSize && (!again || build_message(*again) != built)) {
    std::abort();
  }
  return 0;
}
