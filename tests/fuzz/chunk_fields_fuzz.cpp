// Feeds arbitrary text to the chunk reader and to the value path as one chunk's payload. The
// first byte chooses whether the id and model are wanted; the rest, made valid UTF-8 as the event
// stream makes it, is the payload. The two must agree on every field the translation uses.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chunk_fields_check.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const bool want_names = (data[0] & 1) != 0;
  const std::string payload = quilltap::util::lossy_utf8(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const std::string problem = quilltap::fuzz_support::check_chunk_readers(payload, want_names);
  if (!problem.empty()) {
    std::fprintf(stderr, "the chunk readers disagree on %s\n%s\n", payload.c_str(),
                 problem.c_str());
    std::abort();
  }
  return 0;
}
