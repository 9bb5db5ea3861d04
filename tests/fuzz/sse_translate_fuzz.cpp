// Feeds arbitrary bytes to the stream translator as a provider's event stream. The first two bytes
// choose where the body is cut into three chunks and how it ends; the rest is the body. The
// output must be a well-formed Anthropic event sequence and must not depend on the cuts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/model_transform.hpp"
#include "sse_event_check.hpp"

namespace {

using quilltap::proxy::StreamTranslator;

std::string run(std::string_view body, std::size_t cut1, std::size_t cut2, bool read_error) {
  StreamTranslator translator;
  std::string out;
  const auto drain = [&] {
    while (auto event = translator.pop_event()) {
      out += *event;
    }
  };
  translator.feed(body.substr(0, cut1));
  drain();
  translator.feed(body.substr(cut1, cut2 - cut1));
  drain();
  translator.feed(body.substr(cut2));
  if (read_error) {
    translator.fail("upstream stream error: connection reset");
  } else {
    translator.finish();
  }
  drain();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const bool read_error = (data[0] & 1) != 0;
  std::size_t cut1 = body.size() * (data[0] >> 1) / 128;
  std::size_t cut2 = body.size() * data[1] / 256;
  if (cut1 > cut2) {
    std::swap(cut1, cut2);
  }

  const std::string whole = run(body, body.size(), body.size(), read_error);
  const std::string problem = quilltap::fuzz_support::check_anthropic_events(whole);
  if (!problem.empty()) {
    std::fprintf(stderr, "malformed output: %s\n%s\n", problem.c_str(), whole.c_str());
    std::abort();
  }
  if (run(body, cut1, cut2, read_error) != whole) {
    std::fprintf(stderr, "output depends on the cuts %zu and %zu\n", cut1, cut2);
    std::abort();
  }
  return 0;
}
